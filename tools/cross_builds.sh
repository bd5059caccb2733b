#!/usr/bin/env bash
# Builds of the extension by other compilers and for other targets, and the
# bit comparison of each one that runs here against the default build.
#
#   tools/cross_builds.sh                 all of them
#   tools/cross_builds.sh clang plain     some: clang, plain, aarch64, mingw
#
#   clang    the whole extension built by Clang (meson, as a user's pip would),
#            every output of tools/compare_builds.py's plan compared with the
#            GCC build
#   plain    the GCC build with -Dclones=disabled (one build of every loop, the
#            exponential's separate roundings), compared in the same way
#   aarch64  every source file compiled by g++-aarch64-linux-gnu (the Python
#            module's against this interpreter's headers: a compile check), the
#            numerical layers and plain entry points linked into a shared
#            object, build/cross/aarch64/kestrane.so, that tools/aarch64.sh
#            compares under emulation
#   mingw    the numerical layers and plain entry points compiled by MinGW-w64
#            for x86-64 Windows (PE/COFF: no function multiversioning) and
#            linked into a DLL
#
# Warnings are errors in the cross compiles of the numerical layers.  Needs a Python with NumPy and
# meson-python (the clang and plain builds run `pip wheel --no-build-isolation`),
# and the compilers: with KESTRANE_APT=1 (as CI sets it) the missing ones are
# installed with apt-get.  KESTRANE_CROSS_DIR sets the work directory (default
# build/cross); JOBS the parallel compiles (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${KESTRANE_CROSS_DIR:-$root/build/cross}
jobs=${JOBS:-6}
py=${PYTHON:-python}
mkdir -p "$work"
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(clang plain aarch64 mingw)

. tools/need.sh

# The numerical layers and the plain entry points: the sources every
# extension of the distribution compiles in.
layers=$(ls src/numerics/*.cpp src/profiles/*.cpp src/drivers/*.cpp)
flags=(-std=c++17 -O3 -DNDEBUG -ffp-contract=off -fvisibility=hidden -Wall -Wextra -Werror -Isrc)

# compile_all CXX OUTDIR FLAGS...: one object per file of $sources, in
# parallel, as OUTDIR/<source path>.o.
compile_all() {
    local cxx=$1 out=$2
    shift 2
    for d in common numerics profiles drivers module patterns; do mkdir -p "$out/src/$d"; done
    printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} "$cxx" "$@" -c {} -o "$out/{}.o"
}

# wheel_so NAME PIP-ARGS...: the module's shared object of a pip wheel of the
# checkout, in $work/NAME/.
wheel_so() {
    local name=$1
    shift
    rm -rf "$work/$name"
    mkdir -p "$work/$name"
    "$py" -m pip wheel -q --no-build-isolation --no-deps -w "$work/$name" \
        -Cbuild-dir="$work/$name/build" "-Ccompile-args=-j$jobs" "$@" . >&2
    (cd "$work/$name" && "$py" -m zipfile -e kestrane-*.whl unpacked >/dev/null)
    ls "$work/$name"/unpacked/kestrane.*.so
}

ensure_gcc_so() {
    [ -n "${gcc_so:-}" ] || gcc_so=$(CXX=g++ wheel_so gcc)
}

for part in "${parts[@]}"; do
    t0=$SECONDS
    case $part in
    clang)
        need clang++ clang
        ensure_gcc_so
        new=$(CXX=clang++ wheel_so clang)
        echo "== Clang: $(clang++ --version | head -1)"
        "$py" tools/compare_builds.py --base "$gcc_so" --new "$new" | tail -3
        ;;
    plain)
        ensure_gcc_so
        new=$(CXX=g++ wheel_so plain -Csetup-args=-Dclones=disabled)
        echo "== GCC, clones disabled"
        if objdump -d "$new" | grep -q '\.avx2\b'; then
            echo "the plain build holds AVX2 clones" >&2
            exit 1
        fi
        "$py" tools/compare_builds.py --base "$gcc_so" --new "$new" | tail -3
        ;;
    aarch64)
        need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
        out=$work/aarch64
        echo "== aarch64: $(aarch64-linux-gnu-g++ --version | head -1)"
        pyinc=$("$py" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
        npinc=$("$py" tools/numpy_include.py "$out/numpy-include")
        sources=($(ls src/common/*.cpp src/module/*.cpp src/patterns/*.cpp))
        # The Python modules' files are not held to warnings as errors here.
        compile_all aarch64-linux-gnu-g++ "$out/module" "${flags[@]}" -Wno-error -fPIC -isystem "$pyinc" \
            -isystem "$npinc" -DNPY_NO_DEPRECATED_API=NPY_1_7_API_VERSION \
            -DNPY_TARGET_VERSION=NPY_1_21_API_VERSION
        sources=($layers)
        compile_all aarch64-linux-gnu-g++ "$out/layers" "${flags[@]}" -fPIC
        aarch64-linux-gnu-g++ -shared -o "$out/kestrane.so" "$out"/layers/src/*/*.o -lm
        echo "$out/kestrane.so: $(aarch64-linux-gnu-readelf -h "$out/kestrane.so" | grep Machine)"
        ;;
    mingw)
        need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
        out=$work/mingw
        echo "== MinGW-w64: $(x86_64-w64-mingw32-g++-posix --version | head -1)"
        sources=($layers)
        # The POSIX threads variant of the compiler: the layers use std::mutex.
        # PE/COFF has no symbol visibility: the attribute is ignored there.
        compile_all x86_64-w64-mingw32-g++-posix "$out/layers" "${flags[@]}" -Wno-attributes
        x86_64-w64-mingw32-g++-posix -shared -o "$out/kestrane.dll" "$out"/layers/src/*/*.o \
            -Wl,--export-all-symbols -static-libgcc -static-libstdc++
        echo "$out/kestrane.dll: $(x86_64-w64-mingw32-objdump -f "$out/kestrane.dll" | grep format)"
        ;;
    *)
        echo "unknown part $part (clang, plain, aarch64, mingw)" >&2
        exit 2
        ;;
    esac
    echo "   ($part: $((SECONDS - t0)) s)"
done
