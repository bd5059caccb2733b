#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (with float-to-integer overflow checks, which -fsanitize=undefined leaves
# out) in
# its own virtual environment and build directory, then runs the test suite
# under it.  Extra arguments go to pytest, e.g.  tools/asan.sh tests/test_fuzz.py
#
#   PYTHON=python3.11 tools/asan.sh        (interpreter to build for)
#   KESTRANE_ASAN_DIR=/tmp/asan tools/asan.sh   (where the venv and build go;
#                                           default build/asan in the checkout)
#
# The interpreter itself is not instrumented: the sanitizer runtime is
# preloaded, Python's small-object allocator is switched off so that every
# object and buffer gets guard zones, and leak reports are off (the
# interpreter keeps memory until exit by design; the leak tests measure
# leaks).  Any finding aborts the run with a report on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py=${PYTHON:-python3}
work=${KESTRANE_ASAN_DIR:-$root/build/asan}
mkdir -p "$work"

"$py" -m venv --system-site-packages "$work/env"
. "$work/env/bin/activate"
python -m pip install -q meson-python meson ninja numpy pytest hypothesis scipy mpmath
python -m pip install -q --no-build-isolation --force-reinstall --no-deps \
    -Cbuild-dir="$work/build" \
    -Csetup-args=-Db_sanitize=address,undefined \
    "-Csetup-args=-Dcpp_args=-fsanitize=float-cast-overflow" \
    "-Csetup-args=-Dcpp_link_args=-fsanitize=float-cast-overflow" \
    -Csetup-args=-Db_lundef=false \
    -Csetup-args=-Dbuildtype=debugoptimized \
    .

libasan=$("${CXX:-c++}" -print-file-name=libasan.so)
export LD_PRELOAD="$libasan"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export KESTRANE_SANITIZED=1
python -c "import kestrane, sys; print('sanitized build:', kestrane.__file__, file=sys.stderr)"
python -m pytest -q -p no:cacheprovider "$@"
