# Shared by the Windows dependency scripts: packages, the cache folder, the source fetch and the timer.
set -euo pipefail

WIN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../lib.sh
source "$WIN_ROOT/scripts/lib.sh"

WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
    libz-mingw-w64-dev wine wine64 dpkg-dev xz-utils googletest nlohmann-json3-dev
)

MINGW_TRIPLE=x86_64-w64-mingw32
MINGW_SYSROOT=/usr/$MINGW_TRIPLE
# Prebuilt dependencies live outside the work tree so that a clean checkout reuses them.
WINDOWS_CACHE="${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}"

# Version of a Debian source package as apt would fetch it, without the epoch.
debian_source_version() {
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1 | sed 's/^[0-9]*://'
}

# Adds deb-src entries mirroring the binary ones, once; apt-get source needs them.
ensure_deb_src() {
    if apt-cache showsrc curl >/dev/null 2>&1 && [ -n "$(debian_source_version curl)" ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Debian source entries are missing: add a deb-src entry as root, then run this again." >&2
        exit 1
    fi
    local src=/etc/apt/sources.list.d/debian.sources
    local out=/etc/apt/sources.list.d/velmora-deb-src.sources
    if [ -f "$src" ]; then
        sed 's/^Types: deb$/Types: deb-src/' "$src" >"$out"
    else
        grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' >"${out%.sources}.list"
    fi
    apt-get update -qq >/dev/null
}

# Unpacks Debian's source package $1 into folder $2 (patches applied) and prints the source tree's path.
fetch_debian_source() {
    local package=$1 dest=$2
    mkdir -p "$dest"
    (cd "$dest" && apt-get source -qq "$package" >/dev/null 2>&1) || {
        echo "apt-get source $package failed" >&2
        exit 1
    }
    find "$dest" -mindepth 1 -maxdepth 1 -type d -name "${package}-*" | head -n 1
}

# Runs a build step and prints how long it took.
timed() {
    local what=$1
    shift
    local start end
    start=$(date +%s)
    "$@"
    end=$(date +%s)
    echo "$what built in $((end - start)) s"
}

mingw_toolchain() {
    echo "$WIN_ROOT/cmake/mingw-w64.cmake"
}

# The cached prefix of one dependency (empty when it was not built), and the list CMake takes.
dependency_prefix() {
    local name=$1 version
    case $name in
        curl | cpp-httplib | qt6-base) version=$(debian_source_version "$name") ;;
        googletest) version=$(dpkg-query -W -f='${Version}' googletest | sed 's/^[0-9]*://') ;;
        nlohmann-json) version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/^[0-9]*://') ;;
    esac
    local prefix="$WINDOWS_CACHE/$name-$version"
    [ -f "$prefix/.complete" ] && echo "$prefix"
    return 0
}

windows_prefixes() {
    local list="" name prefix
    for name in "$@"; do
        prefix=$(dependency_prefix "$name")
        [ -n "$prefix" ] && list="${list:+$list;}$prefix"
    done
    echo "$list"
}
