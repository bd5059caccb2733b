// The pool of result buffers: see result_pool.h.
#include "common/result_pool.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mman.h>

#include <mutex>

namespace {

// The header before the data: a whole cache line, so that the data stays
// 64-byte aligned.
constexpr size_t kHeader = 64;

struct Header {
    size_t capacity;  // bytes of data the buffer holds
    size_t size;      // bytes last asked for
    size_t mapped;    // bytes of its own mapping (header included), or 0 from the C library
};

Header* header_of(void* data)
{
    return reinterpret_cast<Header*>(static_cast<char*>(data) - kHeader);
}

void free_buffer(void* data)
{
    Header* h = header_of(data);
    if (h->mapped != 0)
        munmap(h, h->mapped);
    else
        free(h);
}

// The pooled buffers (their data pointers), oldest first, and their capacities in all.
struct BufferPool {
    std::mutex lock;
    void* slots[kestrane::kPoolSlots] = {};
    int count = 0;
    size_t held = 0;
    bool closed = false;

    // Takes out slot i, keeping the order of the others.  With the lock held.
    void* extract(int i)
    {
        void* data = slots[i];
        held -= header_of(data)->capacity;
        memmove(&slots[i], &slots[i + 1], sizeof slots[0] * static_cast<size_t>(count - i - 1));
        --count;
        return data;
    }
};

BufferPool pool;

// A buffer of kHugeBytes or more is a mapping of its own, aligned to 2 MiB
// and a whole number of 2 MiB long, which the kernel is asked to back with
// huge pages where it can: a call that writes results of several MiB then
// needs one address translation per 2 MiB instead of one per 4 KiB page (the
// four results of pydpsvoigt at 10^6 points span some 3900 pages of 4 KiB,
// more than a processor's translation cache holds).  The advice covers the
// buffer's own pages alone; nothing else of the process changes.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeBytes = kHugePage;

void* new_mapping(size_t size)
{
    if (size > SIZE_MAX - kHeader - 2 * kHugePage) return nullptr;
    const size_t len = (kHeader + size + kHugePage - 1) / kHugePage * kHugePage;
    // Over-map by one huge page, then keep the aligned part.
    char* raw = static_cast<char*>(
        mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
    char* base = raw + ((kHugePage - at % kHugePage) % kHugePage);
    if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
    if (raw + len + kHugePage > base + len)
        munmap(base + len, static_cast<size_t>(raw + len + kHugePage - (base + len)));
#ifdef MADV_HUGEPAGE
    madvise(base, len, MADV_HUGEPAGE);  // advice only: ignored where unsupported
#endif
    Header* h = reinterpret_cast<Header*>(base);
    h->capacity = len - kHeader;
    h->size = size;
    h->mapped = len;
    return base + kHeader;
}

void* new_buffer(size_t size)
{
    if (size > SIZE_MAX - kHeader) return nullptr;
    if (size >= kHugeBytes) {
        void* data = new_mapping(size);
        if (data != nullptr) return data;
    }
    void* base = nullptr;
    if (posix_memalign(&base, kHeader, kHeader + size) != 0) return nullptr;
    Header* h = static_cast<Header*>(base);
    h->capacity = size;
    h->size = size;
    h->mapped = 0;
    return static_cast<char*>(base) + kHeader;
}

}  // namespace

namespace kestrane {

void* pool_malloc(size_t size)
{
    if (size == 0) size = 1;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        // The smallest buffer that fits, and of those the most recently
        // freed (newest last in the slots): its lines are the likeliest to
        // be still in the cache.
        int best = -1;
        size_t best_cap = 0;
        for (int i = pool.count - 1; i >= 0; --i) {
            const size_t cap = header_of(pool.slots[i])->capacity;
            if (cap >= size && cap / 2 <= size && (best < 0 || cap < best_cap)) {
                best = i;
                best_cap = cap;
            }
        }
        if (best >= 0) {
            void* data = pool.extract(best);
            header_of(data)->size = size;
            return data;
        }
    }
    return new_buffer(size);
}

void* pool_calloc(size_t nelem, size_t elsize)
{
    if (elsize != 0 && nelem > SIZE_MAX / elsize) return nullptr;
    const size_t size = nelem * elsize;
    void* data = pool_malloc(size);
    if (data != nullptr) memset(data, 0, size == 0 ? 1 : size);
    return data;
}

void* pool_realloc(void* ptr, size_t new_size)
{
    if (ptr == nullptr) return pool_malloc(new_size);
    if (new_size == 0) new_size = 1;
    Header* h = header_of(ptr);
    if (new_size <= h->capacity) {
        h->size = new_size;
        return ptr;
    }
    void* data = pool_malloc(new_size);
    if (data == nullptr) return nullptr;  // ptr stays valid, as with realloc
    memcpy(data, ptr, h->size);
    pool_free(ptr);
    return data;
}

void pool_free(void* ptr)
{
    if (ptr == nullptr) return;
    const size_t cap = header_of(ptr)->capacity;
    void* evicted[kPoolSlots];
    int nev = 0;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.closed || cap > kPoolBytes) {
            evicted[nev++] = ptr;
        } else {
            while (pool.count == kPoolSlots || pool.held + cap > kPoolBytes)
                evicted[nev++] = pool.extract(0);
            pool.slots[pool.count++] = ptr;
            pool.held += cap;
        }
    }
    for (int i = 0; i < nev; ++i) free_buffer(evicted[i]);
}

void pool_close()
{
    void* all[kPoolSlots];
    int n;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        pool.closed = true;
        n = pool.count;
        memcpy(all, pool.slots, sizeof all[0] * static_cast<size_t>(n));
        pool.count = 0;
        pool.held = 0;
    }
    for (int i = 0; i < n; ++i) free_buffer(all[i]);
}

bool pool_open()
{
    std::lock_guard<std::mutex> guard(pool.lock);
    const bool was = pool.closed;
    pool.closed = false;
    return was;
}

}  // namespace kestrane

void kestrane_result_pool_stats(size_t* buffers, size_t* bytes)
{
    std::lock_guard<std::mutex> guard(pool.lock);
    *buffers = static_cast<size_t>(pool.count);
    *bytes = pool.held;
}
