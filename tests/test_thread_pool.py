"""The pool of threads alone (a job of counted pieces through it, with no
pattern): every piece runs once, every worker slot is taken at most once and
the calling thread's always, on any thread count, with callers on several
Python threads at once, after a fork, and when a job is cancelled by itself
or by Ctrl-C."""
import os
import signal
import threading
import time

import pytest

from kestrane_patterns import _core

check = _core._pool_check


def assert_whole(result, pieces, threads, cancelled=False):
    status, runs, slots = result
    assert status == (1 if cancelled else 0)
    assert len(runs) == pieces and len(slots) == threads
    assert set(runs) <= ({0, 1} if cancelled else {1})
    assert slots[0] == 1 and set(slots) <= {0, 1}


@pytest.mark.parametrize("threads", [1, 2, 3, 8, 15, _core.MAX_THREADS])
@pytest.mark.parametrize("pieces, piece_ns", [(0, 0), (1, 0), (7, 20000), (3000, 2000)])
def test_every_piece_once_and_every_slot_at_most_once(threads, pieces, piece_ns):
    for _ in range(3):
        assert_whole(check(pieces, threads, piece_ns), pieces, threads)


def test_slots_are_taken_by_the_pool_when_the_work_lasts():
    status, runs, slots = check(400, 4, 200000)  # 80 ms of work
    assert status == 0 and set(runs) == {1}
    assert sum(slots) >= 2


def test_a_cancelled_job_ends_with_every_worker_done():
    status, runs, slots = check(10000, 8, 20000, 500)  # cancelled after piece 500
    assert_whole((status, runs, slots), 10000, 8, cancelled=True)
    assert runs[500] == 1 and sum(runs) < 10000
    assert_whole(check(100, 8, 1000), 100, 8)  # and the pool works on


def test_callers_on_several_python_threads_at_once():
    failures = []

    def caller(i):
        try:
            for n in (8, 3, 15, 2, 8, 1, 5):
                assert_whole(check(500 + i, n, 5000), 500 + i, n)
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    callers = [threading.Thread(target=caller, args=(i,)) for i in range(6)]
    for t in callers:
        t.start()
    for t in callers:
        t.join(120.0)
    assert not any(t.is_alive() for t in callers), "a call did not end"
    if failures:
        raise failures[0]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_has_a_pool_of_its_own():
    assert_whole(check(200, 8, 10000), 200, 8)  # the parent's threads exist
    pid = os.fork()
    if pid == 0:  # the child: its pool starts empty and works
        code = 1
        try:
            status, runs, slots = check(300, 6, 100000)
            code = 0 if status == 0 and set(runs) == {1} and sum(slots) >= 2 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert_whole(check(200, 8, 10000), 200, 8)


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="no pthread_kill")
def test_ctrl_c_ends_a_job_on_the_pool():
    main = threading.get_ident()
    timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    t0 = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        check(10 ** 6, 8, 100000)  # 100 s of work
    assert time.perf_counter() - t0 < 10
    timer.join()
    assert_whole(check(100, 8, 1000), 100, 8)


def context_switches():
    """The voluntary context switches of each of this process's threads."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[tid] = int(line.split()[1])
        except OSError:  # a thread that ended meanwhile
            pass
    return out


@pytest.mark.needs_native  # per-thread counters that qemu-user does not keep
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="Linux's per-thread counters")
def test_a_call_wakes_only_the_threads_it_gives_a_slot():
    # a pool of at least fifteen threads, all asleep, then calls of two
    # threads, each after the pool's threads have stopped watching for work:
    # each call wakes the one thread it gives a slot, not the idle others
    check(64, 16, 20000)
    time.sleep(0.01)
    before = context_switches()
    for _ in range(20):
        check(4, 2, 20000)
        time.sleep(0.003)
    after = context_switches()
    woken = [t for t in before if after.get(t, 0) > before[t]]
    # the calling thread, the thread of slot 1, and at most a few of the
    # test runner's own
    assert len(woken) <= 5, f"{len(woken)} of {len(before)} threads woke"
