#!/usr/bin/env bash
# The checker of the docs' examples refuses what it must: each case is a
# small docs folder (cases/NAME.md, copied in as docs/NAME.md beside an empty
# README.md) and the line the checker must print about it, or "pass" for a
# case that must pass.
#
# usage: checker_test.sh SOURCE_DIR WORK_DIR PLATFORM CXX INCLUDE_DIRS SYSTEM_INCLUDE_DIRS LINK_FILES OBJDUMP
#   (the arguments of doc_examples_test.sh after its WORK_DIR)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=$1 WORK=$2
shift 2

# case                 what the checker must say
cases=(
    "whole-plugin        |pass"
    "no-compile-line     |no '<!-- compile: plugin|unit|body(PARAMS) -->' line before the block"
    "abstract-plugin     |must be default constructible and not abstract"
    "not-a-plugin        |the module exports no PluginType PluginName PluginGuid PluginLoad PluginUnLoad"
    "unit-error          |compiling it as a translation unit failed"
    "body-error          |compiling it as the body of example(int count) failed"
    "unknown-kind        |unknown compile line 'snippet'"
    "other-label         |C++ block labelled \"c++\": label it cpp"
    "unlabelled-quarn    |unlabelled block holds C++ that uses Quarn: label it cpp"
    "stray-compile-line  |compile line not followed by a \`\`\`cpp block"
    "private-header      |compiling it as a plugin failed"
)
failed=0
for entry in "${cases[@]}"; do
    name=${entry%%|*}
    name=${name%% *}
    want=${entry#*|}
    root="$WORK/$name"
    rm -rf "$root"
    mkdir -p "$root/docs"
    cp "$HERE/cases/$name.md" "$root/docs/$name.md"
    : >"$root/README.md"
    rc=0
    bash "$HERE/doc_examples_test.sh" "$root" "$root/work" "$@" >"$root/out.txt" 2>&1 || rc=$?
    if [ "$want" = pass ]; then
        [ "$rc" -eq 0 ] || { echo "FAIL: $name: the checker refused a good block" >&2; cat "$root/out.txt" >&2; failed=1; }
    elif [ "$rc" -eq 0 ]; then
        echo "FAIL: $name: the checker passed it" >&2; failed=1
    elif ! grep -qF -- "$want" "$root/out.txt"; then
        echo "FAIL: $name: the checker did not say '$want'" >&2; cat "$root/out.txt" >&2; failed=1
    else
        echo "ok: $name"
    fi
done
[ "$failed" -eq 0 ] && echo PASS
