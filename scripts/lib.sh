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
