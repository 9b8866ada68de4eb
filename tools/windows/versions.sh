# shellcheck shell=bash disable=SC2034 # the scripts that source this read them
# What the Windows scripts share, sourced by each of them: the POCO version
# cross-built and the per-user cache outside the clone where it, GoogleTest,
# a copy of Asio's headers and the Wine prefix live. A new POCO version gets
# a folder of its own and is built into it once. QUARN_CACHE_DIR moves the
# whole cache.
POCO_VERSION=1.11.0
cache=${QUARN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quarn}
poco_prefix=$cache/poco-$POCO_VERSION-mingw64
wine_prefix=$cache/wine-prefix
# libmosquitto (the MQTT client library) cross-built the same way, from the
# Debian source package of the version Linux builds use.
MOSQUITTO_VERSION=2.0.11
mosquitto_prefix=$cache/mosquitto-$MOSQUITTO_VERSION-mingw64
