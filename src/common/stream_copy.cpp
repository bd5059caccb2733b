// Streaming copies of results: see stream_copy.h.  The streaming stores are
// SSE2 instructions, present on every x86-64 processor; elsewhere the copy is
// an ordinary one.
#include "common/stream_copy.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kLine = 64;                           // bytes of a cache line
constexpr size_t kLineFloats = kLine / sizeof(float);  // 16

}  // namespace

namespace kestrane {

void stream_copy(float* dst, const float* src, size_t n)
{
#if defined(__SSE2__)
    const uintptr_t addr = reinterpret_cast<uintptr_t>(dst);
    if (addr % sizeof(float) == 0) {
        size_t head = (kLine - addr % kLine) % kLine / sizeof(float);
        if (head > n) head = n;
        memcpy(dst, src, head * sizeof(float));
        size_t i = head;
        for (; i + kLineFloats <= n; i += kLineFloats) {
            _mm_stream_ps(dst + i, _mm_loadu_ps(src + i));
            _mm_stream_ps(dst + i + 4, _mm_loadu_ps(src + i + 4));
            _mm_stream_ps(dst + i + 8, _mm_loadu_ps(src + i + 8));
            _mm_stream_ps(dst + i + 12, _mm_loadu_ps(src + i + 12));
        }
        memcpy(dst + i, src + i, (n - i) * sizeof(float));
        return;
    }
#endif
    memcpy(dst, src, n * sizeof(float));
}

void stream_fence()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace kestrane

void kestrane_stream_copy(float* dst, const float* src, size_t n)
{
    kestrane::stream_copy(dst, src, n);
    kestrane::stream_fence();
}
