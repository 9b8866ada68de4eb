#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine; CMAKE_CROSSCOMPILING_EMULATOR
# for CTest. Sets up the DLL search path (POCO, MinGW runtime, extra folders)
# and passes the program's exit code through. Start tools/windows/wineserver.sh
# first when running many programs: without a persistent server each run
# costs ~0.5 s to boot one, and CTest waits ~2.5 s more for the server that
# was spawned with the test's output pipe to exit.
set -eu

# shellcheck source=tools/windows/versions.sh
. "$(dirname "$0")/versions.sh"
poco=${QUARN_POCO_WIN_PREFIX:-$poco_prefix}
mosquitto=${QUARN_MOSQUITTO_WIN_PREFIX:-$mosquitto_prefix}
export WINEPREFIX=${WINEPREFIX:-$wine_prefix}
# Wine's fixme/err chatter would drown test output; a missing DLL then shows
# only as exit code 53, so debug with WINEDEBUG=-all,err+module.
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono/Gecko download prompts when a prefix gets created (no network).
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Debian keeps libstdc++-6/libgcc_s_seh-1 per thread model; the -posix ones
# match our compilers. libwinpthread-1 sits in the target's lib folder.
dirs="$poco/bin;$mosquitto/bin"
for d in /usr/lib/gcc/x86_64-w64-mingw32/*-posix; do dirs="$dirs;$d"; done
dirs="$dirs;/usr/x86_64-w64-mingw32/lib${QUARN_WINEPATH_EXTRA:+;$QUARN_WINEPATH_EXTRA}"

# QUARN_WINEPATH_EXTRA is ';'-separated, Unix or Windows paths. Wine maps Z:
# to /, so a Unix path becomes Z: plus backslashes; winepath(1) would do the
# same but costs a Wine start per call.
winpath=
IFS=';'
for d in $dirs; do
    case $d in
    '') continue ;;
    /*) d="Z:${d//\//\\}" ;;
    esac
    winpath="$winpath${winpath:+;}$d"
done
unset IFS
export WINEPATH="$winpath${WINEPATH:+;$WINEPATH}"

# Creating the prefix takes seconds; parallel tests must not all try at once.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # shellcheck disable=SC2016 # expanded by the inner sh, after the lock
    flock "$WINEPREFIX.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1'
fi

exec wine "$@"
