/* A helper of scripts/windows/test-installer, cross-built and run under Wine.
   lock FILE READY: holds FILE open, shared for reading only (so it can be neither renamed nor
   written), then creates READY. mutex NAME READY: holds the named mutex, then creates READY.
   run ARGS...: runs the command line made of ARGS joined with single spaces, exactly as typed (no
   quoting added), and exits with its exit code. Started any other way, it stands in for the program:
   it appends its command line to started.txt beside itself. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static void ready(const char* path) {
    FILE* f = fopen(path, "w");
    if (f) fclose(f);
}
int main(int argc, char** argv) {
    if (argc == 4 && !strcmp(argv[1], "lock")) {
        HANDLE h = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (h == INVALID_HANDLE_VALUE) return 2;
        ready(argv[3]);
        Sleep(INFINITE);
    }
    if (argc == 4 && !strcmp(argv[1], "mutex")) {
        if (!CreateMutexA(NULL, TRUE, argv[2])) return 2;
        ready(argv[3]);
        Sleep(INFINITE);
    }
    if (argc >= 3 && !strcmp(argv[1], "run")) {
        char line[4096] = "";
        for (int i = 2; i < argc; i++) {
            if (i > 2) strcat(line, " ");
            strcat(line, argv[i]);
        }
        STARTUPINFOA si = {sizeof si};
        PROCESS_INFORMATION pi;
        if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 125;
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 126;
        GetExitCodeProcess(pi.hProcess, &code);
        return (int)code;
    }
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    while (n > 0 && path[n - 1] != '\\') n--;
    strcpy(path + n, "started.txt");
    FILE* f = fopen(path, "a");
    if (f) {
        fprintf(f, "%s\n", GetCommandLineA());
        fclose(f);
    }
    return 0;
}
