#!/usr/bin/env bash
# Cross-builds Eclipse Mosquitto's client library (libmosquitto.dll) for
# Windows into the per-user cache, from Debian's source package, once per
# recipe. Needs what prepare.sh installs. The last stdout line is the
# install prefix.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=tools/windows/versions.sh
. "$here/versions.sh"
# shellcheck source=tools/windows/debian-source.sh
. "$here/debian-source.sh"
prefix=$mosquitto_prefix
stamp=$prefix/.quarn-install-complete
jobs=$(nproc)
log() { echo "mosquitto.sh: $*" >&2; }

# The client library alone, threads from MinGW's winpthreads; no TLS, as
# the host offers none.
opts=(-DCMAKE_BUILD_TYPE=Release -DWITH_TLS=OFF -DWITH_TLS_PSK=OFF -DWITH_EC=OFF -DWITH_SOCKS=OFF
    -DWITH_SRV=OFF -DWITH_CJSON=OFF -DWITH_THREADING=ON -DWITH_STATIC_LIBRARIES=OFF -DWITH_LIB_CPP=OFF
    -DWITH_CLIENTS=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF)
recipe="mosquitto $MOSQUITTO_VERSION ${opts[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    log "libmosquitto $MOSQUITTO_VERSION already installed"
    echo "$prefix"
    exit 0
fi

src=$(debian_source mosquitto "$MOSQUITTO_VERSION")
work=$cache/build/mosquitto-$MOSQUITTO_VERSION

# Its CMake names a pthreads-win32 install at C:\pthreads for every Windows
# build; MinGW's own winpthreads serves instead.
sed -i -e 's|set (PTHREAD_LIBRARIES C:.*pthreadVC2\.lib)|set (PTHREAD_LIBRARIES pthread)|' \
    -e 's|set (PTHREAD_INCLUDE_DIR C:.*include)|set (PTHREAD_INCLUDE_DIR "")|' "$src/CMakeLists.txt"
grep -q 'pthreadVC2' "$src/CMakeLists.txt" && { log "pthread fix did not apply"; exit 1; }

rm -rf "$prefix" "$work/build"
cmake -S "$src" -B "$work/build" "${opts[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" >&2
cmake --build "$work/build" --parallel "$jobs" >&2
cmake --install "$work/build" >&2
# The install leaves out the import library that MinGW links against.
mkdir -p "$prefix/lib"
cp "$work/build/lib/libmosquitto.dll.a" "$prefix/lib/"
echo "$recipe" > "$stamp"
rm -rf "$work/build"
log "libmosquitto $MOSQUITTO_VERSION installed"
echo "$prefix"
