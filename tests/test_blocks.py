"""Counts up to INT_MAX in the blocked loops of the array code.

Every blocked loop of the drivers and profile paths runs through one
schedule, kestrane::for_blocks (src/numerics/blocks.h).  It is compiled here
on its own, with the undefined-behaviour sanitizer trapping on signed
overflow, and walked at the counts where a step of a whole block past the
count leaves the int range; running a driver that far would need gigabytes.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

CHECK = r"""
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "numerics/blocks.h"

static void walk(int n, int size)
{
    long long next = 0;
    long long blocks = 0;
    bool short_seen = false;
    kestrane::for_blocks(n, size, [&](int base, int m) {
        // contiguous, in order, 1..size items, only the last one short
        if (base != next || m < 1 || m > size || short_seen) {
            std::printf("n=%d size=%d: block (%d, %d) after %lld\n", n, size, base, m, next);
            std::exit(1);
        }
        short_seen = m < size;
        next = static_cast<long long>(base) + m;
        ++blocks;
    });
    const long long want = n > 0 ? n : 0;
    if (next != want || blocks != (want + size - 1) / size) {
        std::printf("n=%d size=%d: covered %lld in %lld blocks\n", n, size, next, blocks);
        std::exit(1);
    }
}

int main()
{
    const int sizes[] = {255, 256, 512, 2048, 4096};  // the block sizes, and an odd one
    for (const int size : sizes) {
        const int counts[] = {INT_MAX, INT_MAX - 1, INT_MAX - size + 1, INT_MAX - size,
                              INT_MAX - size - 1, INT_MAX - 2 * size, 2147483136, 2147483137,
                              0, -1, INT_MIN, 1, size - 1, size, size + 1, 3 * size + 5};
        for (const int n : counts) walk(n, size);
    }
    std::puts("ok");
    return 0;
}
"""


def compiler():
    cxx = os.environ.get("CXX", "c++")
    return shutil.which(cxx)


@pytest.mark.skipif(compiler() is None, reason="no C++ compiler")
@pytest.mark.skipif(not (SRC / "numerics").is_dir(), reason="source tree not present")
def test_block_schedule_reaches_int_max(tmp_path):
    src = tmp_path / "check.cpp"
    src.write_text(CHECK)
    exe = tmp_path / "check"
    build = subprocess.run(
        [compiler(), "-std=c++17", "-O2", "-fsanitize=undefined", "-fno-sanitize-recover=all",
         "-I", str(SRC), str(src), "-o", str(exe)], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr[-3000:]
    # The sanitizer runtime of a preloaded address sanitizer is not wanted here.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stdout + run.stderr


@pytest.mark.skipif(not (SRC / "numerics").is_dir(), reason="source tree not present")
def test_every_blocked_loop_uses_the_schedule():
    # A loop that steps its start by a block size rather than by the block
    # just done overflows near INT_MAX.
    stepped = re.compile(r"for \(int \w+ = 0; \w+ < [^;]+; \w+ \+= \w+\)")
    found = [f"{p.relative_to(ROOT)}: {m.group(0)}"
             for p in sorted(SRC.rglob("*.[ch]*")) for m in stepped.finditer(p.read_text())]
    assert found == []
