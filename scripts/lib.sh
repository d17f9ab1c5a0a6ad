# Shared by scripts/run and scripts/test: Debian packages and the build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
    qt6-base-dev qt6-svg-dev libsqlite3-dev
)
TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev clang clang-format libclang-rt-14-dev
    chromium xvfb xauth openssl ca-certificates
)

# Installs the listed packages that are missing; without root prints the one line needed.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Run as root:" >&2
        echo "apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

jobs_count() {
    nproc 2>/dev/null || echo 2
}

# Starts Xvfb on a display it picks itself (a fixed number fails silently when another server has it),
# waits until it is ready, exports DISPLAY and sets XVFB_PID. $1: the screen, such as 1280x800x24.
start_xvfb() {
    local ready
    ready=$(mktemp)
    Xvfb -displayfd 3 -screen 0 "${1:-1280x800x24}" -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
    XVFB_PID=$!
    local tries=0
    until grep -q '[0-9]' "$ready" 2>/dev/null; do
        if ! kill -0 "$XVFB_PID" 2>/dev/null || [ $tries -ge 200 ]; then
            rm -f "$ready"
            echo "Xvfb did not start" >&2
            return 1
        fi
        tries=$((tries + 1))
        sleep 0.05
    done
    export DISPLAY=":$(tr -dc '0-9' <"$ready")"
    rm -f "$ready"
}
