#!/bin/sh
# Applies the house style (.clang-format at the root) to every tracked C++
# file: `tools/format.sh` rewrites them in place, `tools/format.sh --check`
# changes nothing and fails, naming each file and line, where a file is not
# in the style. Uses Debian's clang-format (installed when missing): another
# version may lay out the same code differently.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh clang-format:clang-format

mode=apply
case ${1:-} in
    --check) mode=check ;;
    "") ;;
    *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac

# Tracked files only, so no build folder or stray copy is touched; -z keeps
# any file name whole. Left as they are: the files docs/plugins.md prints
# whole (tests/sdk/minimal, held equal to the page by a test), laid out for
# the page's width.
files() {
    git ls-files -z -- '*.h' '*.cpp' ':!:tests/sdk/minimal/*'
}
if [ "$mode" = check ]; then
    files | xargs -0 -r clang-format --style=file --dry-run -Werror
    echo "format: every tracked *.h/*.cpp is in the style"
else
    files | xargs -0 -r clang-format --style=file -i
fi
