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

# Installs the listed packages that are missing, and with WANT_DEB_SRC=1 Debian's source entries
# (apt-get source needs them) when there are none; without root prints the one command that does it all.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    local add_sources=false
    if [ "${WANT_DEB_SRC:-0}" = 1 ] && ! has_deb_src; then
        add_sources=true
    fi
    if [ ${#missing[@]} -eq 0 ] && ! $add_sources; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        local command=""
        [ ${#missing[@]} -eq 0 ] || command="apt-get update && apt-get install -y ${missing[*]}"
        if $add_sources; then
            command="${command:+$command && }$(deb_src_command)"
        fi
        local what="packages"
        if $add_sources; then
            what="Debian source entries"
            [ ${#missing[@]} -eq 0 ] || what="packages and Debian source entries"
        fi
        echo "Missing $what. Run as root:" >&2
        echo "$command" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get update -qq >/dev/null
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    if $add_sources; then
        echo "Adding Debian source entries (for apt-get source): $(deb_src_command)"
        bash -c "$(deb_src_command)" >/dev/null
    fi
}

has_deb_src() {
    apt-cache showsrc curl 2>/dev/null | grep -q '^Version:'
}

# The command that adds deb-src entries mirroring the binary ones, and reads them.
deb_src_command() {
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        echo "sed 's/^Types: deb\$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources" \
            ">/etc/apt/sources.list.d/velmora-deb-src.sources && apt-get update"
    else
        echo "grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /'" \
            ">/etc/apt/sources.list.d/velmora-deb-src.list && apt-get update"
    fi
}

jobs_count() {
    nproc 2>/dev/null || echo 2
}

# The one optimised Linux build (build-release) that every step running a Linux program shares: the
# core alone, the dev league, the program the endurance run measures. $1: ON builds the window too;
# the rest are targets (none: all). Switching the window off and on again recompiles nothing.
release_build() {
    local ui=$1
    shift
    cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_UI="$ui" \
        -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_WERROR=ON >/dev/null
    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    cmake --build "$ROOT/build-release" "${targets[@]}" -j "$(jobs_count)"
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
