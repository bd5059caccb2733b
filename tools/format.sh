#!/usr/bin/env bash
# The C++ sources in the style of .clang-format.
#
#   tools/format.sh           rewrite every file that differs
#   tools/format.sh --check   list them, and exit 1 if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'benchmarks/*.cpp' 'tools/*.c')
if [ "${1:-}" = "--check" ]; then
    bad=0
    for f in "${files[@]}"; do
        if ! "$cf" --style=file "$f" | cmp -s - "$f"; then
            echo "not formatted: $f"
            bad=1
        fi
    done
    [ "$bad" = 0 ] && echo "formatted: ${#files[@]} files"
    exit "$bad"
fi
"$cf" --style=file -i "${files[@]}"
