#!/usr/bin/env bash
# The C++ compiler of the wheels (tools/build_wheels.sh): zig's Clang for a
# chosen glibc, with its libc++ linked in statically but the unwinder taken
# from the system's libgcc_s.so.1.
#
#   CXX="tools/zig_cxx.sh ZIG -target x86_64-linux-gnu.2.28 [other flags]"
#
# Why not zig's own unwinder: when CPython ends a thread that waits for the
# interpreter lock at exit, glibc's pthread_exit unwinds it with libgcc_s's
# _Unwind_ForcedUnwind, which calls the personality routine of each of our
# frames on the way up.  With zig's libunwind linked in, that personality
# calls the static copies of _Unwind_GetLanguageSpecificData and the others,
# which read libgcc_s's context as their own and crash the process.  Linked
# against libgcc_s.so.1 (which every manylinux policy allows) there is one
# unwinder in the process, and libc++abi speaks to it through the common
# _Unwind_* interface.
#
# Compiling is plain `zig c++`.  A link is made once by `zig c++` as usual,
# which builds (or finds in its cache) the libc++ and libc++abi archives for
# these flags and names them in its verbose link line, and then again by
# `zig cc` with those two archives and libgcc_s.so.1 in place of libunwind.
set -euo pipefail
zig=${1:?zig executable}
shift
# Anything but the link of a shared object (compiles, the build system's
# test programs, queries of the version, the search paths or the linker) goes
# to zig c++ as it is.
shared=0
for a in "$@"; do
    case $a in
    -c | -E | -S | -M | -MM | --version | -v | -dump* | -print* | --print*) exec "$zig" c++ "$@" ;;
    -shared) shared=1 ;;
    esac
done
[ $shared = 1 ] || exec "$zig" c++ "$@"

libgcc_s=${KESTRANE_LIBGCC_S:-$(gcc -print-file-name=libgcc_s.so.1)}
[ -f "$libgcc_s" ] || { echo "zig_cxx.sh: no libgcc_s.so.1 ($libgcc_s)" >&2; exit 1; }

line=$(ZIG_VERBOSE_LINK=1 "$zig" c++ "$@" 2>&1 >/dev/null) || {
    printf '%s\n' "$line" >&2
    exit 1
}
archives=()
for w in $line; do
    case $w in
    */libc++.a | */libc++abi.a) archives+=("$w") ;;
    esac
done
if [ ${#archives[@]} -ne 2 ]; then
    # a link without the C++ runtime (a C program): nothing to replace
    exit 0
fi
exec "$zig" cc "$@" "${archives[@]}" "$libgcc_s"
