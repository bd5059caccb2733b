// The pool of threads: waiting, the hand-off of worker slots, the end of a
// job, and the default thread count.
#include "common/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <deque>
#include <new>
#include <thread>

namespace kestrane {

void cpu_relax()
{
#if defined(__SSE2__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

namespace {

// ---- waiting ----
//
// A thread asleep on a condition variable takes tens of microseconds to wake,
// as much as a small pattern's work.  A thread that expects work soon (a pool
// thread that has just finished its share of a call that came right after
// the one before, a calling thread whose workers are finishing theirs) first
// watches for it for at most kSpin, checking the time, and offering its
// processor to other threads (a worker that the system has set aside, above
// all), every kSpinStep looks, and only then sleeps: the idle processor time
// this takes is bounded by kSpin per thread and call.  A call that comes
// later than kBrisk after the end of the one before (a fit that works on
// the Jacobian between calls) finds the pool's threads asleep, and leaves
// them to sleep as soon as they are done: they take no processor from the
// caller's own work between calls.
constexpr std::chrono::microseconds kSpin{500};
constexpr std::chrono::microseconds kBrisk{500};

// Watches ready() for at most kSpin; returns its last result.
template <class Ready>
bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < kSpinStep; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        std::this_thread::yield();
    }
}

}  // namespace

int64_t poll_clock()
{
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) == 0)
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
#endif
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void check(Job& s, Caller* c)
{
    if (!c || !c->poll) return;
    const int64_t now = poll_clock();
    if (now < c->next) return;
    c->next = now + std::chrono::nanoseconds(kPollEvery).count();
    if (c->poll(c->ctx)) {
        c->poll = nullptr;
        stop(s, kCancelled);
    }
}

namespace {

// ---- the pool ----
//
// Threads kept between calls, each with its storage, waiting for worker
// slots.  Starting threads for every call costs more than a small call's
// work.  A forked child starts with an empty pool (its parent's threads do
// not exist there).

class ThreadPool {
public:
    // The pool, made on first use (again after shutdown); null without
    // memory.
    static ThreadPool* get()
    {
        std::lock_guard<std::mutex> lk(made);
        if (!forks) {
            // the parent's threads do not exist in a child: a new pool
            // there, the old one left untouched
            forks = pthread_atfork(nullptr, nullptr, [] { current = nullptr; }) == 0;
            if (!forks) return nullptr;
        }
        if (!current) {
            void* at =
                aligned_alloc(alignof(ThreadPool), sizeof(ThreadPool));  // no exception: see loop
            if (at) current = new (at) ThreadPool();
        }
        return current;
    }

    // Ends the pool's threads once the slots queued are done; the next get
    // makes a new pool.  The old one is kept (a call still ending may hold it).
    static void shutdown()
    {
        ThreadPool* p;
        {
            std::lock_guard<std::mutex> lk(made);
            p = current;
            current = nullptr;
        }
        if (!p) return;
        {
            // the calls at work are cancelled: a calling thread that the
            // interpreter has ended or holds forever does not finish its
            // share, which the others would wait for
            std::lock_guard<std::mutex> lk(p->m_);
            p->stopping_ = true;
            for (Job* j = p->active_; j; j = j->next_active) stop(*j, kCancelled);
        }
        p->wake_all();
        for (size_t i = 0; i < p->nthreads_; ++i) pthread_join(p->threads_[i], nullptr);
    }

    // Offers n worker slots of s, numbered 1 to n: slot w to thread w - 1
    // itself when it is free, else to any thread through the queue.
    // Returns how many were offered (fewer when threads cannot be started;
    // 0 when there is none).
    int submit(Job& s, int n)
    {
        bool queued = false;  // whether any slot went to the queue
        {
            std::lock_guard<std::mutex> lk(m_);
            // a thread that cannot be started (no memory for its stack,
            // a limit on threads) is tried again by a later call
            while (int(nthreads_) < n && nthreads_ < kPoolThreads) {
                Box& b = boxes_[nthreads_];
                b.pool = this;
                b.me = nthreads_;
                if (pthread_create(&threads_[nthreads_], nullptr, entry, &b) != 0) break;
                ++nthreads_;
            }
            n = std::min(n, int(nthreads_));
            s.boxes = n;
            const size_t before = queue_.size();
            try {
                for (int w = 1; w <= n; ++w) {
                    Box& b = boxes_[size_t(w - 1)];
                    if (!b.busy.load(std::memory_order_relaxed)) {
                        b.busy.store(true, std::memory_order_relaxed);
                        b.job.store(&s, std::memory_order_release);
                    } else {
                        queue_.push_back({&s, w});
                        queued = true;
                    }
                }
            } catch (const std::bad_alloc&) {
                queue_.resize(before);
                take_back(s);
                return 0;
            }
            queued_.store(int(queue_.size()), std::memory_order_relaxed);
            if (!s.leads) {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                brisk_.store(now - last_end_.load(std::memory_order_relaxed) <= kBrisk,
                             std::memory_order_relaxed);
            }
            if (n > 0) {
                s.prev_active = nullptr;
                s.next_active = active_;
                if (active_) active_->prev_active = &s;
                active_ = &s;
                if (stopping_) stop(s, kCancelled);
            }
        }
        // woken after the lock is released, so that a woken thread does not
        // block on it at once.  Only the threads given a slot are woken (a
        // thread whose box was busy is at work, and finds its queued slot
        // when it is done), and every thread only when slots were queued,
        // which any idle one may take: waking all the pool's threads for
        // each call had them contend for the lock with the calling thread,
        // some 35 us a small call with 14 threads idle.
        for (int w = 0; w < n; ++w) boxes_[size_t(w)].cv.notify_one();
        if (queued) wake_all();
        return n;
    }

    // Takes back the slots of s that no thread has taken; returns how many.
    int withdraw(Job& s)
    {
        std::lock_guard<std::mutex> lk(m_);
        const size_t before = queue_.size();
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                    [&s](const Entry& e) { return e.job == &s; }),
                     queue_.end());
        queued_.store(int(queue_.size()), std::memory_order_relaxed);
        return int(before - queue_.size()) + take_back(s);
    }

    // Ends the pool's hold on s, which submit offered to it, once every
    // worker that took a slot is done.
    void retire(Job& s)
    {
        if (!s.leads)
            last_end_.store(std::chrono::steady_clock::now().time_since_epoch(),
                            std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(m_);
        (s.prev_active ? s.prev_active->next_active : active_) = s.next_active;
        if (s.next_active) s.next_active->prev_active = s.prev_active;
        s.next_active = s.prev_active = nullptr;
    }

private:
    // a call's threads but the calling one
    static constexpr size_t kPoolThreads = size_t(kMaxThreads) - 1;
    static ThreadPool* current;
    static std::mutex made;
    static bool forks;  // whether the fork handler is registered

    // A queued slot: slot w of a job is thread w - 1's to take, or any
    // thread's while that one is at work on another call (or does not exist,
    // or the pool is stopping).
    struct Entry {
        Job* job;
        int slot;
    };

    // Thread i's own slot, handed to it without the lock: the job it is to
    // take (it takes it by exchanging in null), and whether it has one or is
    // at work; each on a cache line of its own, which only the thread and
    // the callers' submit and withdraw touch.  With the thread's pool and
    // number, set before it starts.
    struct alignas(kLine) Box {
        std::atomic<Job*> job{nullptr};
        std::atomic<bool> busy{false};
        std::condition_variable cv;  // where the thread sleeps, under m_
        ThreadPool* pool = nullptr;
        size_t me = 0;
    };

    // Takes back from the boxes the slots of s that no thread has taken;
    // returns how many; under m_.
    int take_back(Job& s)
    {
        int n = 0;
        for (int i = 0; i < s.boxes; ++i) {
            Box& b = boxes_[size_t(i)];
            Job* expected = &s;
            if (b.job.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) {
                b.busy.store(false, std::memory_order_relaxed);
                ++n;
            }
        }
        return n;
    }

    // The queue position of the slot that thread i takes next, or -1 when
    // it may take none; under m_.
    ptrdiff_t next_entry(size_t i) const
    {
        ptrdiff_t other = -1;
        for (size_t e = 0; e < queue_.size(); ++e) {
            const size_t owner = size_t(queue_[e].slot - 1);
            if (owner == i) return ptrdiff_t(e);
            if (other < 0 && (stopping_ || owner >= nthreads_ ||
                              boxes_[owner].busy.load(std::memory_order_relaxed)))
                other = ptrdiff_t(e);
        }
        return other;
    }

    // A thread's storage of each kind it has been asked for, released with
    // the thread.
    struct Locals {
        static constexpr int kKinds = 4;
        const LocalKind* kind[kKinds] = {};
        void* data[kKinds] = {};
        void* get(const LocalKind* k)
        {
            if (!k) return nullptr;
            int i = 0;
            while (i < kKinds && kind[i] && kind[i] != k) ++i;
            if (i == kKinds) return nullptr;  // more kinds than a thread keeps
            if (!kind[i] || !data[i]) {
                data[i] = k->make();
                kind[i] = data[i] ? k : nullptr;
            }
            return data[i];
        }
        ~Locals()
        {
            for (int i = 0; i < kKinds; ++i)
                if (kind[i]) kind[i]->release(data[i]);
        }
    };

    static void* entry(void* box)
    {
        loop(static_cast<Box*>(box)->pool, static_cast<Box*>(box)->me);
        return nullptr;
    }

    // A pool thread: slots until the pool stops, each job's storage made at
    // the thread's first slot of a job that asks for it (tried again at each
    // such slot while there is no memory for it: the slot's share is then
    // left to the others).  Nothing on a pool thread throws, nor allocates
    // through what may: a thread's first exception takes thread-local
    // storage of the C++ runtime, and where the C library has no memory for
    // it, it ends the process.
    static void loop(ThreadPool* p, size_t me)
    {
        Locals locals;
        Box* const box = &p->boxes_[me];
        bool expect = false;  // whether the next slot is expected at once
        for (;;) {
            // where calls come one right after another, the next call's
            // slots are watched for before the thread sleeps (queued_ is only
            // a hint: the queue is read under m_)
            if (expect)
                spin_until([p, box] {
                    return box->job.load(std::memory_order_relaxed) ||
                           p->queued_.load(std::memory_order_relaxed) > 0;
                });
            Entry e{box->job.exchange(nullptr, std::memory_order_acquire), int(me) + 1};
            if (!e.job) {
                bool others;  // whether slots are left that wait for this thread
                {
                    std::unique_lock<std::mutex> lk(p->m_);
                    ptrdiff_t at = -1;
                    box->cv.wait(lk, [&] {
                        if (box->job.load(std::memory_order_relaxed)) return true;
                        at = p->next_entry(me);
                        return at >= 0 || (p->stopping_ && p->queue_.empty());
                    });
                    e.job = box->job.exchange(nullptr, std::memory_order_acquire);
                    if (!e.job) {
                        if (at < 0) break;  // stopping, and no work left
                        e = p->queue_[size_t(at)];
                        p->queue_.erase(p->queue_.begin() + at);
                        p->queued_.store(int(p->queue_.size()), std::memory_order_relaxed);
                        box->busy.store(true, std::memory_order_relaxed);
                    }
                    others = std::any_of(p->queue_.begin(), p->queue_.end(),
                                         [me](const Entry& q) { return size_t(q.slot - 1) == me; });
                }
                if (others) p->wake_all();  // another thread may take them now
            }
            void* const local = locals.get(e.job->local);
            if (local || !e.job->local) e.job->work(local, nullptr, e.slot);
            expect = e.job->leads || p->brisk_.load(std::memory_order_relaxed);
            // free again before done: the caller may offer its next call at once
            box->busy.store(false, std::memory_order_relaxed);
            e.job->done();
        }
    }

    // Wakes every thread started (to take queued slots, or to stop).
    void wake_all()
    {
        size_t n;
        {
            std::lock_guard<std::mutex> lk(m_);
            n = nthreads_;
        }
        for (size_t i = 0; i < n; ++i) boxes_[i].cv.notify_one();
    }

    std::mutex m_;
    std::deque<Entry> queue_;
    std::atomic<int> queued_{0};  // queue_.size(), for the threads that watch it
    pthread_t threads_[kPoolThreads];
    size_t nthreads_ = 0;      // threads started, under m_
    Box boxes_[kPoolThreads];  // thread i's is boxes_[i]
    Job* active_ = nullptr;    // the jobs offered and not yet retired
    bool stopping_ = false;
    // when the last call ended (its evaluation retired), and whether the
    // last call came within kBrisk of it
    std::atomic<std::chrono::steady_clock::duration> last_end_{
        std::chrono::steady_clock::duration::min() / 2};
    std::atomic<bool> brisk_{false};
};

ThreadPool* ThreadPool::current = nullptr;
std::mutex ThreadPool::made;
bool ThreadPool::forks = false;

// The end of job j on the calling thread, once its own share is done: the
// slots that no worker has taken are taken back, and the workers that took
// one are waited for, with poll called every few milliseconds when c is
// non-null.
void finish_job(Job& j, ThreadPool* pool, Caller* c)
{
    const int untaken = pool ? pool->withdraw(j) : 0;
    // the count reaching 0 here: every worker that took a slot is done,
    // none of them the last, so none touches j again
    if (untaken > 0 && j.pending.fetch_sub(untaken, std::memory_order_acq_rel) == untaken) {
        if (pool) pool->retire(j);
        return;
    }
    // the workers finish about together: watched for a while
    spin_until([&] { return j.ended_all.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lk(j.m);  // taken after the last worker's unlock
    while (!j.ended.wait_for(lk, kPollEvery,
                             [&] { return j.ended_all.load(std::memory_order_acquire); })) {
        lk.unlock();
        check(j, c);
        lk.lock();
    }
    lk.unlock();
    if (pool) pool->retire(j);
}

}  // namespace

// j, and what its workers write into, live on the calling thread's stack or
// are released with it.  Where the thread is ended in poll (a thread that the
// interpreter ends as it exits, by an unwinding of its stack that nothing may
// stop), the job is cancelled and its workers waited for, without poll,
// before the unwinding goes on: no worker writes into memory that is gone.
//
// That is done by a destructor, not by a handler that catches and rethrows:
// the unwinding of an ended thread is the C library's, not a C++ exception,
// and only some C++ runtimes can throw it again from a handler, while every
// one runs the cleanups on its way.
namespace {

struct Unwound {
    Job& j;
    ThreadPool* pool;
    bool counted = false;   // whether the calling thread counted itself done
    bool finished = false;  // whether the job ended without an unwinding

    ~Unwound()
    {
        if (finished) return;
        stop(j, kCancelled);
        if (!counted) j.done();
        finish_job(j, pool, nullptr);  // a second withdraw takes back nothing
    }
};

}  // namespace

void run_job(Job& j, int nthreads, void* local, Poll poll, void* ctx)
{
    ThreadPool* const pool = nthreads > 1 ? ThreadPool::get() : nullptr;
    // every slot asked for counted before it is offered (the calling thread's
    // own count keeps the total above 0 until it is done), those not offered
    // taken off after
    const int asked = pool ? nthreads - 1 : 0;
    j.ended_all.store(false, std::memory_order_relaxed);
    j.pending.store(1 + asked, std::memory_order_relaxed);
    const int offered = pool ? pool->submit(j, asked) : 0;
    if (offered < asked) j.pending.fetch_sub(asked - offered, std::memory_order_acq_rel);
    Caller c{poll, ctx, poll_clock() + std::chrono::nanoseconds(kPollEvery).count()};
    Unwound u{j, pool};
    j.work(local, &c, 0);
    u.counted = true;
    j.done();
    finish_job(j, pool, &c);
    u.finished = true;
}

int usable_threads()
{
    long n = 0;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
    if (n < 1) n = long(std::thread::hardware_concurrency());
    if (n < 1) n = 1;
    // OMP_NUM_THREADS: a count, or a list of counts by nesting level (the
    // first is this level's); anything else is left aside
    if (const char* e = getenv("OMP_NUM_THREADS")) {
        char* end;
        const long v = strtol(e, &end, 10);
        if (end != e && v >= 1 && (*end == '\0' || *end == ',')) n = std::min(n, v);
    }
    return int(std::min<long>(n, kMaxThreads));
}

void stop_threads() { ThreadPool::shutdown(); }

}  // namespace kestrane
