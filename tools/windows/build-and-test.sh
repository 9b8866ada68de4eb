#!/usr/bin/env bash
# The Windows side in one command, from a fresh machine: MinGW-w64 + Wine and
# POCO (prepare.sh, cached per user outside the clone), GoogleTest
# cross-built once and Asio's and toml++'s headers copied once into the same
# cache, then the cross build of the project and its whole test suite under
# Wine through CTest, with a persistent wineserver. Prints the time of each stage.
#
# Environment: BUILD (default build-win), JOBS (default nproc),
# BUILD_TYPE (default RelWithDebInfo), CTEST_ARGS (extra ctest arguments),
# QUARN_WERROR (ON: warnings are errors, as in CI; default OFF),
# WINEPREFIX (default the one in the cache).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build-win}
jobs=${JOBS:-$(nproc)}
build_type=${BUILD_TYPE:-RelWithDebInfo}
# shellcheck source=tools/windows/versions.sh
. "$here/versions.sh"
toolchain=$root/cmake/toolchain-mingw-w64-x86_64.cmake

stage_start=$(date +%s)
stage() {
    local now
    now=$(date +%s)
    echo "build-and-test.sh: $1 took $((now - stage_start)) s" >&2
    stage_start=$now
}

# 1. Toolchain, Wine, POCO.
poco=$("$here/prepare.sh" | tail -n1)
stage "prepare (toolchain, Wine, POCO)"
mosquitto=$("$here/mosquitto.sh" | tail -n1)
stage "libmosquitto for Windows"

# 2. GoogleTest for Windows, from Debian's googletest source package
#    (/usr/src/googletest), once per version.
if ! dpkg-query -W -f='${Status}' googletest 2>/dev/null | grep -q 'install ok installed'; then
    [ "$(id -u)" = 0 ] || { echo "run as root: apt-get install -y googletest" >&2; exit 1; }
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends googletest >&2
fi
gtest_version=$(dpkg-query -W -f='${Version}' googletest | sed 's/-.*//')
gtest=$cache/googletest-$gtest_version-mingw64
if [ ! -f "$gtest/.quarn-install-complete" ]; then
    rm -rf "$gtest" "$cache/build/googletest"
    cmake -S /usr/src/googletest -B "$cache/build/googletest" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest" >&2
    cmake --build "$cache/build/googletest" --parallel "$jobs" >&2
    cmake --install "$cache/build/googletest" >&2
    touch "$gtest/.quarn-install-complete"
    rm -rf "$cache/build/googletest"
fi
stage "GoogleTest for Windows"

# 3. Asio's headers for MinGW. They are Debian's libasio-dev (header-only,
#    nothing to cross-build), but MinGW must never search /usr/include, where
#    the Linux system headers would shadow its own; so only asio.hpp and
#    asio/ are copied into a folder of their own, once per package version.
if ! dpkg-query -W -f='${Status}' libasio-dev 2>/dev/null | grep -q 'install ok installed'; then
    [ "$(id -u)" = 0 ] || { echo "run as root: apt-get install -y libasio-dev" >&2; exit 1; }
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libasio-dev >&2
fi
# The Debian revision is kept (a patched package refreshes the copy); the
# epoch only adds a colon to the folder name.
asio_version=$(dpkg-query -W -f='${Version}' libasio-dev | sed 's/^[0-9]*://')
asio=$cache/asio-$asio_version
if [ ! -f "$asio/.quarn-install-complete" ]; then
    # Copied under a temporary name and renamed, so an interrupted copy is
    # never taken for a complete one.
    rm -rf "$asio" "$asio.tmp"
    mkdir -p "$asio.tmp/include"
    cp -R /usr/include/asio.hpp /usr/include/asio "$asio.tmp/include/"
    touch "$asio.tmp/.quarn-install-complete"
    mv "$asio.tmp" "$asio"
fi
stage "Asio headers for Windows"

# 3b. toml++'s headers, the same way: the settings files' parser is compiled
#     from them (header-only), so Debian's libtomlplusplus-dev is all it
#     takes, copied without the rest of /usr/include.
if ! dpkg-query -W -f='${Status}' libtomlplusplus-dev 2>/dev/null | grep -q 'install ok installed'; then
    [ "$(id -u)" = 0 ] || { echo "run as root: apt-get install -y libtomlplusplus-dev" >&2; exit 1; }
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libtomlplusplus-dev >&2
fi
toml_version=$(dpkg-query -W -f='${Version}' libtomlplusplus-dev | sed 's/^[0-9]*://')
toml=$cache/tomlplusplus-$toml_version
if [ ! -f "$toml/.quarn-install-complete" ]; then
    rm -rf "$toml" "$toml.tmp"
    mkdir -p "$toml.tmp/include"
    cp -R /usr/include/toml++ "$toml.tmp/include/"
    touch "$toml.tmp/.quarn-install-complete"
    mv "$toml.tmp" "$toml"
fi
stage "toml++ headers for Windows"

# 4. The project.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQUARN_POCO_WIN_PREFIX="$poco" -DQUARN_GTEST_WIN_PREFIX="$gtest" -DQUARN_MOSQUITTO_WIN_PREFIX="$mosquitto" \
    -DQUARN_ASIO_INCLUDE_DIR="$asio/include" -DQUARN_TOMLPLUSPLUS_INCLUDE_DIR="$toml/include" -DQUARN_BUILD_BENCH=OFF -DQUARN_WERROR="${QUARN_WERROR:-OFF}" >&2
cmake --build "$build" --parallel "$jobs" >&2
stage "cross build"

# 5. The suite under Wine. A new prefix takes tens of seconds to create on a
#    small machine, and the processes its boot starts go on for a while after
#    wineboot returns: that time must not come out of the first test's
#    deadline. So the prefix is booted here and every process of that boot
#    waited for (the server then exits by itself) before the persistent
#    server starts. The wait is bounded: a server that another run keeps
#    alive on the same prefix never exits.
export WINEPREFIX=${WINEPREFIX:-$wine_prefix}
echo "build-and-test.sh: booting Wine's prefix $WINEPREFIX before the first test" >&2
mkdir -p "$WINEPREFIX"
WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= flock "$WINEPREFIX.lock" wineboot --init </dev/null >/dev/null 2>&1
timeout 120 wineserver --wait </dev/null >/dev/null 2>&1 ||
    echo "build-and-test.sh: Wine's server for $WINEPREFIX still runs (another run's?); going on" >&2
stage "Wine prefix boot"
# The server is stopped however the tests end.
"$here/wineserver.sh" start
trap '"$here/wineserver.sh" stop' EXIT
stage "wineserver"
# The first Windows processes of a new server stall now and then: in one CI
# run in two, the first test to start a thread waited over 30 s for it while
# the tests started after it ran at once. One process that starts threads
# runs here first, by itself, bounded, its result not counted, so that no
# test's deadline pays for the stall.
echo "build-and-test.sh: warming Wine up with one threaded test before the suite" >&2
timeout 180 "$here/wine-run.sh" "$build/bin/test_common.exe" --gtest_filter='ThreadPool.*' \
    </dev/null >/dev/null 2>&1 ||
    echo "build-and-test.sh: the warm-up run did not pass; going on" >&2
stage "Wine warm-up"
# shellcheck disable=SC2086 # CTEST_ARGS is a list of arguments
ctest --test-dir "$build" --output-on-failure -j"$jobs" ${CTEST_ARGS:-}
stage "tests under Wine"
