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
    WANT_DEB_SRC=1 ensure_packages dpkg-dev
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

# The version of dependency $1 that its build script would build now (empty when unknown).
wanted_version() {
    case $1 in
        curl | cpp-httplib | qt6-base) debian_source_version "$1" ;;
        googletest) dpkg-query -W -f='${Version}' googletest 2>/dev/null | sed 's/^[0-9]*://' ;;
        nlohmann-json) dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null | sed 's/^[0-9]*://' ;;
    esac
}

# The cached prefix of one dependency (empty when there is none), and the list CMake takes. The wanted
# version comes first; else the newest one in the cache, which an archive of another version may have left.
dependency_prefix() {
    local name=$1 version prefix
    version=$(wanted_version "$name")
    prefix="$WINDOWS_CACHE/$name-$version"
    if [ -n "$version" ] && [ -f "$prefix/.complete" ]; then
        echo "$prefix"
        return 0
    fi
    find "$WINDOWS_CACHE" -mindepth 2 -maxdepth 2 -name .complete -path "$WINDOWS_CACHE/$name-[0-9]*" 2>/dev/null |
        sed 's|/.complete$||' | sort -V | tail -n 1
    return 0
}

# The archive of dependency $1 in $VELMORA_WINDOWS_ARCHIVES (empty when there is none).
dependency_archive() {
    local dir=${VELMORA_WINDOWS_ARCHIVES:-}
    [ -n "$dir" ] && [ -d "$dir" ] || return 0
    find "$dir" -maxdepth 1 -name "$1-[0-9]*.tar.xz" | sort -V | tail -n 1
}

# Rewrites, in the text files of the prefix $1, the path it was made at into the one it now has: pkg-config
# and Qt's build-internal files name it (Qt's CMake packages are relocatable anyway).
relocate_prefix() {
    local prefix=$1 old
    old=$(sed -n 's/^prefix=//p' "$prefix"/lib/pkgconfig/*.pc 2>/dev/null | head -n 1 || true)
    [ -n "$old" ] && [ "$old" != "$prefix" ] || return 0
    local from to
    from=$(printf '%s' "$old" | sed 's/[][\\.*^$|]/\\&/g')
    to=$(printf '%s' "$prefix" | sed 's/[\\&|]/\\&/g')
    { grep -rlIF -- "$old" "$prefix" || true; } | while IFS= read -r file; do
        sed -i "s|$from|$to|g" "$file"
    done
}

# Takes dependency $1 from the cache, or unpacks it from its checked archive into the cache; says which and
# returns 0. Returns 1 when the build script must build it. An archive of another version than $2, the one
# Debian offers now, is used all the same: a 40-minute build must never start just because Debian moved on.
use_prebuilt() {
    local name=$1 wanted=$2
    if [ -n "$wanted" ] && [ -f "$WINDOWS_CACHE/$name-$wanted/.complete" ]; then
        echo "$name $wanted: cached in $WINDOWS_CACHE/$name-$wanted"
        return 0
    fi
    local archive
    archive=$(dependency_archive "$name")
    [ -n "$archive" ] || return 1
    local file version prefix
    file=$(basename "$archive")
    version=${file#"$name-"}
    version=${version%.tar.xz}
    prefix="$WINDOWS_CACHE/$name-$version"
    if [ -f "$prefix/.complete" ]; then
        echo "$name $version: cached in $prefix (from an archive)"
    else
        local sums expected actual
        sums="$(dirname "$archive")/SHA256SUMS"
        expected=$(awk -v f="$file" '$2 == f || $2 == "*" f {print $1}' "$sums" 2>/dev/null | head -n 1)
        actual=$(sha256sum "$archive" | cut -d' ' -f1)
        if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
            echo "$archive: its SHA-256 ($actual) is not the one in $sums (${expected:-none}); not used" >&2
            exit 1
        fi
        mkdir -p "$WINDOWS_CACHE"
        local unpack
        unpack=$(mktemp -d "$WINDOWS_CACHE/.unpack.XXXXXX")
        tar -xJf "$archive" -C "$unpack"
        [ -f "$unpack/$name-$version/.complete" ] || {
            rm -rf "$unpack"
            echo "$archive: holds no finished $name-$version folder" >&2
            exit 1
        }
        rm -rf "$prefix"
        mv "$unpack/$name-$version" "$prefix"
        rm -rf "$unpack"
        relocate_prefix "$prefix"
        echo "$name $version: unpacked from $archive (SHA-256 checked) into $prefix"
    fi
    if [ -n "$wanted" ] && [ "$wanted" != "$version" ]; then
        echo "$name: the archive holds version $version; Debian now offers $wanted, which is not built"
    fi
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
