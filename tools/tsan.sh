#!/usr/bin/env bash
# Builds the extension with ThreadSanitizer in its own virtual environment and
# build directory, then runs tests under it (default: the whole-pattern tests,
# whose pool is what it checks).  Extra arguments go to pytest, e.g.
#   tools/tsan.sh tests/test_patterns.py -k threads
#
#   PYTHON=python3.11 tools/tsan.sh        (interpreter to build for)
#   KESTRANE_TSAN_DIR=/tmp/tsan tools/tsan.sh   (where the venv and build go;
#                                           default build/tsan in the checkout)
#
# The loops are built without their processor-specific clones (an empty
# KESTRANE_CLONES): the loader's resolvers of the clones run before the
# sanitizer's runtime is set up and crash under it.  The interpreter itself
# is not instrumented: the runtime is preloaded, and races inside the
# interpreter or NumPy are not reported (only accesses from instrumented code
# are seen).  Any report ends the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py=${PYTHON:-python3}
work=${KESTRANE_TSAN_DIR:-$root/build/tsan}
mkdir -p "$work"

"$py" -m venv --system-site-packages "$work/env"
. "$work/env/bin/activate"
python -m pip install -q meson-python meson ninja numpy pytest hypothesis scipy mpmath
python -m pip install -q --no-build-isolation --force-reinstall --no-deps \
    -Cbuild-dir="$work/build" \
    -Csetup-args=-Db_sanitize=thread \
    "-Csetup-args=-Dcpp_args=-DKESTRANE_CLONES=" \
    -Csetup-args=-Db_lundef=false \
    -Csetup-args=-Dbuildtype=debugoptimized \
    .

libtsan=$("${CXX:-c++}" -print-file-name=libtsan.so)
export LD_PRELOAD="$libtsan"
# die_after_fork=0: a child forked from a process with threads (the pool's) starts
# threads of its own, which the runtime otherwise refuses
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:report_signal_unsafe=0:die_after_fork=0
export KESTRANE_SANITIZED=thread
python -c "import kestrane_patterns, sys; print('TSan build:', kestrane_patterns._core.__file__, file=sys.stderr)"
if [ $# -eq 0 ]; then set -- tests/test_patterns.py; fi
python -m pytest -q -p no:cacheprovider "$@"
