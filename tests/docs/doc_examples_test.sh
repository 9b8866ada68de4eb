#!/usr/bin/env bash
# Every C++ example of the docs compiles against the SDK of this build, so an
# example cannot drift from the headers it shows. Each ```cpp block of
# docs/*.md and README.md must be preceded by a line that says how to compile
# it (other HTML comment lines, such as "<!-- file: NAME -->", may stand
# between that line and the block):
#
#   <!-- compile: plugin -->      a whole plugin: linked as a loadable module
#                                 against the plugin library, with no symbol
#                                 left unresolved, exporting the entry points
#   <!-- compile: unit -->        a whole translation unit that is not a
#                                 plugin by itself (a class, part of one):
#                                 compiled, not linked
#   <!-- compile: body(PARAMS) --> statements: compiled as the body of
#                                 `void example(PARAMS)`; its #include lines
#                                 go before the function. The function sees
#                                 <cstdint>, <memory>, <string> and
#                                 <Poco/Exception.h>, so PARAMS can name
#                                 their types.
#
# A ```cpp block without such a line, a compile line followed by no ```cpp
# block, a C++ block labelled otherwise (```c++, ```cxx, ...) or an unlabelled
# block that holds Quarn code all fail the test: no block is left out
# silently.
#
# usage: doc_examples_test.sh SOURCE_DIR WORK_DIR PLATFORM CXX
#            INCLUDE_DIRS SYSTEM_INCLUDE_DIRS LINK_FILES [OBJDUMP]
#   PLATFORM      linux or windows (module suffix, link options, and how the
#                 exported entry points are read: nm -D, or OBJDUMP -p)
#   INCLUDE_DIRS  ;-separated include folders of the public headers
#   SYSTEM_INCLUDE_DIRS  ;-separated include folders of the libraries the
#                 headers use (POCO), searched as system folders, as CMake
#                 does for an imported target
#   LINK_FILES    ;-separated libraries a plugin links (the plugin library
#                 and what it needs)
set -eu
SOURCE_DIR=$1 WORK=$2 PLATFORM=$3 CXX=$4 INCLUDES=$5 SYSTEM_INCLUDES=$6 LINKS=$7 OBJDUMP=${8:-objdump}

rm -rf "$WORK"
mkdir -p "$WORK/blocks"

# 1. The blocks, each in a file of its own, and a manifest line per block:
#    DOC, LINE, KIND, ARGUMENT, FILE, split by the unit separator (a tab
#    would fold an empty ARGUMENT away); KIND is "?" for a block without a
#    compile line. Problems found on the way go to problems.txt.
docs=("$SOURCE_DIR"/docs/*.md "$SOURCE_DIR"/README.md)
for doc in "${docs[@]}"; do
    rel=${doc#"$SOURCE_DIR"/}
    awk -v rel="$rel" -v out="$WORK/blocks" -v manifest="$WORK/manifest.txt" -v problems="$WORK/problems.txt" '
        function flag(line, text) { printf "%s:%d: %s\n", rel, line, text >> problems }
        function pending_check() {
            if (pending_line) flag(pending_line, "compile line not followed by a ```cpp block")
            pending_line = 0
        }
        !inside && /^<!-- compile: .* -->[ \t]*$/ {
            pending_check()
            directive = $0
            sub(/^<!-- compile: /, "", directive); sub(/ -->[ \t]*$/, "", directive)
            pending_line = NR
            next
        }
        !inside && /^<!--.*-->[ \t]*$/ { next }
        !inside && /^[ \t]*```/ {
            label = $0
            sub(/^[ \t]*```[ \t]*/, "", label); sub(/[ \t]+$/, "", label)
            inside = 1; start = NR; body = ""; lang = label
            if (label == "cpp") {
                n++
                file = sprintf("%s/%03d.cpp", out, n)
                printf "" > file
                if (pending_line) {
                    kind = directive; arg = ""
                    if (match(kind, /^body\(.*\)$/)) { arg = substr(kind, 6, length(kind) - 6); kind = "body" }
                    printf "%s\037%d\037%s\037%s\037%s\n", rel, NR, kind, arg, file >> manifest
                } else {
                    printf "%s\037%d\037?\037\037%s\n", rel, NR, file >> manifest
                }
                pending_line = 0
            } else {
                pending_check()
                if (tolower(label) ~ /^(c\+\+|cxx|cc|hpp|hxx|h|c)$/)
                    flag(NR, "C++ block labelled \"" label "\": label it cpp")
            }
            next
        }
        inside && /^[ \t]*```[ \t]*$/ {
            inside = 0
            if (lang == "" && body ~ /(#include[ \t]*[<"](quarn\/)?(Plugin|MqttClient|Logging|WebApiBasic)|QRN_[A-Z_]+\(|qrn::)/)
                flag(start, "unlabelled block holds C++ that uses Quarn: label it cpp")
            if (lang == "cpp") close(file)
            next
        }
        inside { body = body $0 "\n"; if (lang == "cpp") print > file; next }
        /^[ \t]*$/ { next }
        { pending_check() }
        END {
            pending_check()
            if (inside) flag(start, "block not closed")
        }
    ' "$doc"
done
touch "$WORK/manifest.txt" "$WORK/problems.txt"

# 2. Compile each block as its line says.
IFS=';' read -r -a include_dirs <<<"$INCLUDES"
IFS=';' read -r -a system_dirs <<<"$SYSTEM_INCLUDES"
IFS=';' read -r -a link_files <<<"$LINKS"
flags=(-std=c++17 -Wall -Wextra -Werror)
# The compiler's own search folders (/usr/include, where POCO lies on Debian)
# stay out: given again they would come before the C++ library's own
# wrappers.
builtin_dirs=$("$CXX" -xc++ -E -v - </dev/null 2>&1 | sed -n '/^#include <...> search starts here:/,/^End of search list/p' |
    sed -n 's/^ //p' | while read -r d; do readlink -f "$d" || true; done)
declare -A seen=()
add_dirs() {
    local option=$1 dir real
    shift
    for dir in "$@"; do
        [ -n "$dir" ] || continue
        real=$(readlink -f "$dir" || echo "$dir")
        [ -z "${seen[$real]:-}" ] || continue
        seen[$real]=1
        grep -qxF "$real" <<<"$builtin_dirs" && continue
        flags+=("$option" "$dir")
    done
}
# System folders first: a folder named both ways is searched as a system one.
add_dirs -isystem "${system_dirs[@]}"
add_dirs -I "${include_dirs[@]}"
if [ "$PLATFORM" = windows ]; then
    module_suffix=.dll
    module_flags=(-shared)
else
    module_suffix=.so
    module_flags=(-shared -fPIC -Wl,--no-undefined)
fi

compiled=0
failed=0
while IFS=$'\037' read -r rel line kind arg file; do
    where="$rel:$line"
    log="$file.log"
    : >"$log"
    why=""
    case "$kind" in
        plugin)
            module="${file%.cpp}$module_suffix"
            if ! "$CXX" "${flags[@]}" "${module_flags[@]}" -o "$module" "$file" "${link_files[@]}" >"$log" 2>&1; then
                why="compiling it as a plugin failed"
            else
                # A plugin is one only with its entry points exported.
                if [ "$PLATFORM" = windows ]; then
                    exported=$("$OBJDUMP" -p "$module" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')
                else
                    exported=$(nm -D --defined-only "$module")
                fi
                missing=""
                for entry in PluginType PluginName PluginGuid PluginLoad PluginUnLoad; do
                    grep -qw "$entry" <<<"$exported" || missing="$missing $entry"
                done
                [ -z "$missing" ] || why="the module exports no$missing"
            fi
            ;;
        unit)
            "$CXX" "${flags[@]}" -fsyntax-only "$file" >"$log" 2>&1 ||
                why="compiling it as a translation unit failed"
            ;;
        body)
            wrapped="${file%.cpp}.body.cpp"
            {
                echo "#include <cstdint>"
                echo "#include <memory>"
                echo "#include <string>"
                echo "#include <Poco/Exception.h>"
                grep -E '^[[:space:]]*#[[:space:]]*include' "$file" || true
                echo "void example($arg)"
                echo "{"
                grep -vE '^[[:space:]]*#[[:space:]]*include' "$file" || true
                echo "}"
            } >"$wrapped"
            "$CXX" "${flags[@]}" -fsyntax-only "$wrapped" >"$log" 2>&1 ||
                why="compiling it as the body of example($arg) failed"
            ;;
        '?')
            why="no '<!-- compile: plugin|unit|body(PARAMS) -->' line before the block"
            ;;
        *)
            why="unknown compile line '$kind': plugin, unit or body(PARAMS)"
            ;;
    esac
    if [ -n "$why" ]; then
        failed=$((failed + 1))
        echo "FAIL: the C++ block at $where: $why" >&2
        sed 's/^/    /' "$log" >&2
    else
        compiled=$((compiled + 1))
        echo "ok: $where ($kind)"
    fi
done <"$WORK/manifest.txt"

if [ -s "$WORK/problems.txt" ]; then
    failed=$((failed + 1))
    echo "FAIL: blocks that cannot be classified:" >&2
    sed 's/^/    /' "$WORK/problems.txt" >&2
fi
[ -s "$WORK/manifest.txt" ] || { echo "FAIL: no C++ block found in the docs" >&2; exit 1; }
echo "$compiled block(s) compiled, $failed problem(s)"
[ "$failed" -eq 0 ]
