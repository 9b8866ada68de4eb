#!/usr/bin/env bash
# Makes a machine ready for the Windows cross build: MinGW-w64 + Wine from
# Debian, and POCO cross-built as DLLs into a per-user cache outside the clone
# (so fresh clones and CI runs reuse it). Safe to run again: finished steps are
# skipped. The last stdout line is the POCO install prefix.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=tools/windows/versions.sh
. "$here/versions.sh"
# shellcheck source=tools/windows/debian-source.sh
. "$here/debian-source.sh"
prefix=$poco_prefix
stamp=$prefix/.quarn-install-complete
jobs=$(nproc)

# Only what the libraries and programs link: Foundation, Net, JSON.
# Everything else off keeps the build short.
poco_opts=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DENABLE_TESTS=OFF
    -DENABLE_FOUNDATION=ON -DENABLE_NET=ON -DENABLE_JSON=ON -DENABLE_UTIL=OFF
    -DENABLE_XML=OFF -DENABLE_ENCODINGS=OFF -DENABLE_ENCODINGS_COMPILER=OFF
    -DENABLE_MONGODB=OFF -DENABLE_REDIS=OFF -DENABLE_PDF=OFF -DENABLE_NETSSL=OFF
    -DENABLE_NETSSL_WIN=OFF -DENABLE_CRYPTO=OFF -DENABLE_JWT=OFF -DENABLE_DATA=OFF
    -DENABLE_DATA_SQLITE=OFF -DENABLE_DATA_MYSQL=OFF -DENABLE_DATA_POSTGRESQL=OFF
    -DENABLE_DATA_ODBC=OFF -DENABLE_SEVENZIP=OFF -DENABLE_ZIP=OFF
    -DENABLE_APACHECONNECTOR=OFF -DENABLE_CPPPARSER=OFF -DENABLE_POCODOC=OFF
    -DENABLE_PAGECOMPILER=OFF -DENABLE_PAGECOMPILER_FILE2PAGE=OFF
    -DENABLE_ACTIVERECORD=OFF -DENABLE_ACTIVERECORD_COMPILER=OFF)
# The stamp records what was built, so changing the options above rebuilds.
recipe="poco $POCO_VERSION ${poco_opts[*]}"

# Whether an install whose stamp reads $1 serves $recipe: built the same way,
# give or take modules it has on top, whose DLLs nothing loads. Installs made
# while Util and XML were still built are kept that way: a cold build costs
# many minutes and would buy nothing.
serves() {
    local built=" $1 " wanted=" $recipe " opt
    for opt in $recipe; do
        case $opt in
        -DENABLE_*=OFF) [[ $built == *" $opt "* || $built == *" ${opt%=OFF}=ON "* ]] || return 1 ;;
        *) [[ $built == *" $opt "* ]] || return 1 ;;
        esac
    done
    for opt in $1; do
        case $opt in
        -DENABLE_*=ON) [[ $wanted == *" $opt "* || $wanted == *" ${opt%=ON}=OFF "* ]] || return 1 ;;
        *) [[ $wanted == *" $opt "* ]] || return 1 ;;
        esac
    done
}

log() { echo "prepare.sh: $*" >&2; }

# --- (a) host packages -------------------------------------------------------
# Checked every time (cheap): a cached POCO is useless without the toolchain,
# and a new machine may come with the cache folder but not the packages.
want="g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 wine dpkg-dev xz-utils cmake make"
missing=()
for p in $want; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
        || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        log "missing packages: ${missing[*]}"
        log "run as root: apt-get install -y ${missing[*]}"
        exit 1
    fi
    log "installing: ${missing[*]}"
    # The machine's lists may be absent or stale; refresh before installing.
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

if [ -f "$stamp" ] && serves "$(cat "$stamp")"; then
    log "POCO $POCO_VERSION already installed"
    echo "$prefix"
    exit 0
fi

# --- (b) POCO source package -------------------------------------------------
src=$(debian_source poco "$POCO_VERSION")
work=$cache/build/poco-$POCO_VERSION

# --- (c) header fixes for MinGW ----------------------------------------------
# MinGW's headers are lower-case and the file system is case-sensitive.
sed -i -e 's/<winsock2\.h>/<winsock2.h>/I' -e 's/<iphlpapi\.h>/<iphlpapi.h>/I' \
    "$src/Foundation/include/Poco/UnWindows.h"
# wincrypt.h (pulled in by windows.h) #defines TIMESTAMP_REQUEST, which breaks
# the enumerator of the same name.
icmp=$src/Net/include/Poco/Net/ICMPv4PacketImpl.h
if ! grep -q '#undef TIMESTAMP_REQUEST' "$icmp"; then
    sed -i '0,/^[[:space:]]*enum MessageType/s//#undef TIMESTAMP_REQUEST\n&/' "$icmp"
    grep -q '#undef TIMESTAMP_REQUEST' "$icmp" || { log "ICMPv4 fix did not apply"; exit 1; }
fi

# --- (d) cross-build and install -----------------------------------------------
# The prefix is wiped first so a retried or changed install starts clean.
rm -rf "$prefix" "$work/build"
cmake -S "$src" -B "$work/build" "${poco_opts[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-x86_64.cmake" \
    -DQUARN_POCO_WIN_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" >&2
cmake --build "$work/build" --parallel "$jobs" >&2
cmake --install "$work/build" >&2
# Written last: only a finished install has it.
echo "$recipe" > "$stamp"
rm -rf "$work/build"
log "POCO $POCO_VERSION installed"
echo "$prefix"
