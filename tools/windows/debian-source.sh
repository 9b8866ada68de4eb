# shellcheck shell=bash disable=SC2154 # $cache comes from versions.sh
# debian_source PACKAGE VERSION: fetches bookworm's source package of PACKAGE
# into $cache/build/PACKAGE-VERSION, unpacks it once with Debian's patches
# applied, and prints the source folder. Fails unless the package is of
# VERSION. Sourced by the scripts that cross-build Debian's libraries (after
# versions.sh, which sets $cache).
#
# Debian's source packages are the way to get these libraries here. apt gets
# a private sources file, lists and cache dir, so the machine's apt state is
# untouched; it uses the mirror the machine's own bookworm entry uses (it may
# be a proxy) unless QUARN_DEBIAN_MIRROR names one.
debian_source() {
    local package=$1 version=$2
    local work=$cache/build/$package-$version apt_dir=$cache/apt
    local src=$work/$package-$version dsc mirror
    if [ -d "$src" ]; then
        echo "$src"
        return 0
    fi
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work"
    dsc=$(find "$work" -maxdepth 1 -name "${package}_$version*.dsc" | sort | tail -n1)
    if [ -z "$dsc" ]; then
        mirror=${QUARN_DEBIAN_MIRROR:-$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
                /etc/apt/sources.list.d/*.list 2>/dev/null \
            | grep -Eo 'https?://[^ ]*/debian/?( |$)' | head -n1 | tr -d ' ' || true)}
        mirror=${mirror:-http://deb.debian.org/debian}
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} bookworm main" \
            > "$apt_dir/sources.list"
        # Dir::Cache too: apt-get update would otherwise rewrite the
        # machine's package cache from our deb-src-only list.
        local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
        apt-get "${apt_opts[@]}" update -q >&2 || return 1
        # Bookworm's package, with its security fixes; the check below holds
        # it to the version asked for.
        (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -q "$package" >&2) || return 1
        dsc=$(find "$work" -maxdepth 1 -name "${package}_$version*.dsc" | sort | tail -n1)
    fi
    if [ -z "$dsc" ]; then
        echo "debian_source: no source package of $package $version" >&2
        return 1
    fi
    # Extracted into a temp name and renamed, so a half-extracted tree never
    # looks complete on the next run. (A command substitution runs this
    # without set -e: each step says for itself whether it failed.)
    rm -rf "$work/extract.tmp"
    dpkg-source -x --no-check "$dsc" "$work/extract.tmp" >&2 || return 1
    mv "$work/extract.tmp" "$src" || return 1
    echo "$src"
}
