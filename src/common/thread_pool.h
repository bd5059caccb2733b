// A pool of threads kept between calls, for work that the calling thread
// shares with them: a job is cut into pieces that each worker takes while
// any are left, the calling thread among the workers.  Each worker slot of a
// job is offered to one thread of the pool, lock-free where that thread is
// free; a thread keeps storage of its own between jobs.  Used by the
// whole-pattern extension; nothing in it knows what the work is.
//
// What a caller may rely on: every slot offered is taken by at most one
// thread; a job's run_job returns only once every worker that took one of
// its slots has counted itself done, so a job and what its workers write
// into may live on the calling thread's stack; a cancelled job (a poll that
// asks for it, the interpreter's exit, the pool's shutdown) ends at its
// workers' next look at cancel; a thread that cannot be started (no memory,
// a limit on threads) leaves its slot to the others; a forked child starts
// with an empty pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrane {

// The most threads a job runs on, the calling thread among them.
constexpr int kMaxThreads = 256;

constexpr size_t kLine = 64;  // bytes of a cache line

// How a job ended.
enum Status { kDone = 0, kCancelled = 1, kNoMemory = 2 };

// A call from the waiting thread every few milliseconds; a true result
// cancels the work.
using Poll = bool (*)(void* ctx);

// The calling thread's hook while it works: poll every kPollEvery, by
// poll_clock (next is the time of the next poll on that clock).
struct Caller {
    Poll poll;
    void* ctx;
    int64_t next;
};
constexpr std::chrono::milliseconds kPollEvery{20};

// Nanoseconds on a monotonic clock for the polls: the system's coarse clock
// where it has one (a few milliseconds' resolution, read in a few
// nanoseconds, where the precise clock takes some 20 ns: a small call reads
// it at each of its blocks), else the steady clock.
int64_t poll_clock();

// Storage that a pool thread keeps between jobs, of one kind: made at the
// thread's first slot of a job that asks for this kind (and again at each
// slot while there is no memory for it), released when the thread ends.
// make returns null without memory and must throw nothing.
struct LocalKind {
    void* (*make)();
    void (*release)(void*);
};

// Work for the calling thread and the pool's threads, taken in pieces by each
// of its workers (work), each of which then counts itself done (done).  The
// end of the job: pending counts the workers not yet done (the calling thread
// among them, and the slots offered that no thread has taken, until the
// calling thread takes them back), each worker's count down its last access
// but the last one's, which sets ended_all under m and wakes the calling
// thread: its unlock of m is its last access.  ended_all is also read without
// m by the calling thread, which watches it for a while before it sleeps.
// Counted without the lock, the workers that finish together do not queue
// on it one after another (a few microseconds each, as much as a small
// call's share).
struct Job {
    std::atomic<bool> cancel{false};
    std::atomic<int> status{kDone};
    std::mutex m;
    std::condition_variable ended;
    std::atomic<int> pending{0};
    std::atomic<bool> ended_all{false};
    Job* next_active = nullptr;  // the pool's list of jobs at work, under its lock
    Job* prev_active = nullptr;
    // Whether another job follows this one at once: a pool thread done with
    // it watches for the next whatever the rhythm of the calls.
    bool leads = false;
    // The storage the pool's threads pass to work (null: none).  A thread
    // without memory for it leaves its slot's share to the others.
    const LocalKind* local = nullptr;
    // The pool's threads [0, boxes) that the job's slots were offered to,
    // set by the pool when it offers them: those whose slot may still wait
    // untaken at the end.
    int boxes = 0;

    // A worker's share: pieces while any are left (none for a worker that
    // starts late, so that the job never needs all its workers).  The calling
    // thread is one of the workers (c non-null, slot 0, with the local
    // storage run_job was given): it polls between pieces.  slot (below the
    // workers asked for) says which share is the worker's own.
    virtual void work(void* local, Caller* c, int slot) = 0;
    void done()
    {
        if (pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;  // not touched after this
        std::lock_guard<std::mutex> lk(m);
        ended_all.store(true, std::memory_order_release);
        ended.notify_one();
    }

protected:
    ~Job() = default;
};

// Ends job j's work: its status, and cancel for every worker.
inline void stop(Job& j, Status why)
{
    j.status = why;
    j.cancel = true;
}

// Polls the caller's hook when it is due; cancels the job on a true result.
void check(Job& j, Caller* c);

// A processor's pause while a thread watches memory that another writes.
void cpu_relax();
constexpr int kSpinStep = 64;  // looks between yields of a watching thread

// Runs job j on the calling thread (with its storage local) and up to
// nthreads - 1 threads of the pool, the calling thread calling poll between
// its pieces and while it waits; returns when every worker is done.  Where
// the calling thread is ended inside poll (an unwinding of its stack, as the
// interpreter's exit does to a thread that asks for its lock), the job is
// cancelled and its workers waited for before the unwinding goes on.
void run_job(Job& j, int nthreads, void* local, Poll poll, void* ctx);

// The threads a job may have by default: the cores this process may run on
// (its CPU affinity, where the system has one), no more than OMP_NUM_THREADS
// where that is set to a count (as process pools and schedulers set it for
// their workers), and no more than kMaxThreads.  Reads the environment: call
// it where nothing changes that at the same time.
int usable_threads();

// Ends the threads of the pool, cancelling the jobs at work, once the slots
// queued are done (at the interpreter's exit); a later run_job starts new
// ones.
void stop_threads();

}  // namespace kestrane
