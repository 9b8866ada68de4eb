#!/bin/sh
# Installs, from Debian's packages, what building and testing Quarn needs and
# the machine lacks. Needs root only when something is missing.
set -eu

# package:command-or-file that shows it is there
wanted="libpoco-dev:/usr/include/Poco/Foundation.h
cmake:cmake
g++:g++
make:make
libgtest-dev:/usr/include/gtest/gtest.h
libasio-dev:/usr/include/asio.hpp
libmosquitto-dev:/usr/include/mosquitto.h
mosquitto:/usr/sbin/mosquitto
mosquitto-clients:mosquitto_pub
libtomlplusplus-dev:/usr/include/toml++/toml.h
$*"

missing=""
for entry in $wanted; do
    pkg=${entry%%:*}
    probe=${entry#*:}
    case $probe in
        /*) [ -e "$probe" ] && continue ;;
        *) command -v "$probe" >/dev/null 2>&1 && continue ;;
    esac
    missing="$missing $pkg"
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "quarn: missing packages:$missing" >&2
    echo "quarn: install them as root: apt-get install -y$missing" >&2
    exit 1
fi

echo "quarn: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $missing >/dev/null
