// A stand-in for the installer in the update checks' tests: only its signature and its version
// resource are ever looked at.
int main() {
    return 0;
}
