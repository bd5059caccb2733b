"""The whole-pattern examples run and recover what they were made from."""
import contextlib
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

pytest.importorskip("scipy.optimize")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import pawley  # noqa: E402


def test_pawley_recovers_the_lattice_parameter(tmp_path, capsys):
    out = pawley.main(["--output", str(tmp_path / "p.png")])
    res, sigma, truth = out["result"], out["sigma"], out["truth"]
    assert res.success
    assert abs(res.x[0] - pawley.A_TRUE) < 3 * sigma[0]
    assert sigma[0] < 1e-5
    n = len(pawley.GLOBAL)
    assert np.all(np.abs(res.x[:n] - truth[:n]) < 4 * sigma[:n])
    assert 0.9 < out["redchi"] < 1.1
    # the analytic sparse Jacobian: a handful of evaluations, no finite differences,
    # over windows held in each run and re-planned between runs until they stand
    assert res.nfev <= 60 and res.njev <= 25
    assert res.pattern_calls == res.nfev + res.njev
    assert 1 <= res.stages < 4
    text = capsys.readouterr().out
    assert "truth" in text and "evaluations" in text
    if "install matplotlib" not in text:
        assert (tmp_path / "p.png").stat().st_size > 10000


def test_pawley_reads_a_two_column_file(tmp_path, capsys):
    x, obs, _, truth = pawley.synthesise(11, a=4.1575)
    data = tmp_path / "standard.xy"
    np.savetxt(data, np.column_stack([x, obs]))
    out = pawley.main([str(data), "--a0", "4.1580", "--output", ""])
    assert abs(out["result"].x[0] - 4.1575) < 3 * out["sigma"][0]
    assert out["truth"] is None


def check_series(rows, steps):
    assert [r[0] for r in rows] == list(np.linspace(300.0, 1100.0, steps))
    for temp, a, s, true, _ in rows:
        assert abs(a - true) < 4 * s and 2e-7 < s < 1e-5, temp
    assert np.all(np.diff([r[1] for r in rows]) > 0)  # the lattice expands step by step


def test_many_patterns_on_a_local_cluster(tmp_path, capsys):
    pytest.importorskip("dask.distributed")
    import many_patterns

    out = many_patterns.main(["--workers", "2", "--steps", "4", "--stop", "90",
                              "--output", str(tmp_path / "a.png")])
    assert out["workers"] == 2
    check_series(out["rows"], 4)
    # the cluster refines what one process does
    np.testing.assert_allclose([r[1] for r in out["rows"]], [r[1] for r in out["serial"]],
                               atol=5e-6)
    assert "speed-up" in capsys.readouterr().out


@contextlib.contextmanager
def dask_cluster(tmp_path, nworkers=2, timeout=60):
    """A `dask scheduler` and `dask worker` processes on 127.0.0.1, the ports
    chosen by the scheduler; yields its address; ends them all on the way out."""
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
    env.pop("PYTHONPATH", None)  # the workers cannot import the examples
    sched_file = tmp_path / "scheduler.json"
    dask = [sys.executable, "-m", "dask"]
    procs = []
    logs = []

    def start(args, name):
        log = open(tmp_path / f"{name}.log", "w")
        logs.append(log)
        procs.append(subprocess.Popen(dask + args, cwd=tmp_path, env=env, stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))

    try:
        start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
               "--scheduler-file", str(sched_file)], "scheduler")
        for i in range(nworkers):
            start(["worker", "--scheduler-file", str(sched_file), "--host", "127.0.0.1",
                   "--nthreads", "1", "--no-dashboard", "--name", f"w{i}"], f"worker{i}")
        from dask.distributed import Client

        deadline = time.monotonic() + timeout
        while not sched_file.exists():
            assert time.monotonic() < deadline, "the scheduler did not start"
            assert procs[0].poll() is None, (tmp_path / "scheduler.log").read_text()
            time.sleep(0.1)
        with Client(scheduler_file=str(sched_file), timeout=timeout) as client:
            client.wait_for_workers(nworkers, timeout=timeout)
            yield client.scheduler.address
            client.shutdown()  # the scheduler and its workers, faster than signals
        for p in procs:
            p.wait(timeout=timeout)
    finally:  # on failure, or if the shutdown did not end them
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for log in logs:
            log.close()


IMPORTER = """
import sys
sys.path.insert(0, {examples!r})
import numpy as np
from dask.distributed import Client
import many_patterns

with Client({address!r}) as client:
    rows, seconds, threads = many_patterns.refine_series(
        client, np.linspace(300.0, 1100.0, 4), stop=90.0)
for row in rows:
    print("row", *row)
"""


def test_many_patterns_on_a_dask_scheduler(tmp_path):
    """Run as a script and imported by another that submits to the scheduler,
    the tasks reach workers that cannot import the examples' files."""
    pytest.importorskip("dask.distributed")
    with dask_cluster(tmp_path) as address:
        script = subprocess.run(
            [sys.executable, str(EXAMPLES / "many_patterns.py"), "--scheduler", address,
             "--steps", "4", "--stop", "90", "--no-serial", "--output", "aT.png"],
            cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert script.returncode == 0, script.stderr
        assert "4 patterns on 2 workers" in script.stdout
        importer = tmp_path / "importer.py"
        importer.write_text(textwrap.dedent(IMPORTER.format(examples=str(EXAMPLES),
                                                            address=address)))
        run = subprocess.run([sys.executable, str(importer)], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
    rows = [tuple(map(float, line.split()[1:])) for line in run.stdout.splitlines()
            if line.startswith("row ")]
    check_series(rows, 4)
    if "install matplotlib" not in script.stdout:
        assert (tmp_path / "aT.png").stat().st_size > 10000
