"""Scripts run in fresh interpreters, several at a time, each checked for
its exit status within a bounded time."""
import subprocess
import sys
import time

PARALLEL = 6
TIMEOUT = 60.0  # seconds for one process, generous for the sanitizer build


def run_all(script, cases):
    """Runs the script once for each (arguments, expected status) of cases,
    PARALLEL at a time; returns the failures as text (with the end of the
    process's standard error)."""
    failures = []
    pending = list(cases)
    running = []
    while pending or running:
        while pending and len(running) < PARALLEL:
            args, want = pending.pop()
            proc = subprocess.Popen([sys.executable, "-c", script, *args],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            running.append((proc, args, want, time.monotonic()))
        still = []
        for proc, args, want, t0 in running:
            if proc.poll() is None:
                if time.monotonic() - t0 > TIMEOUT:
                    proc.kill()
                    proc.wait()
                    failures.append(f"{args}: no exit after {TIMEOUT} s")
                else:
                    still.append((proc, args, want, t0))
                continue
            err = proc.stderr.read().decode(errors="replace")
            proc.stderr.close()
            if proc.returncode != want:
                failures.append(f"{args}: status {proc.returncode}, not {want}\n{err[-2000:]}")
        running = still
        time.sleep(0.02)
    return failures
