"""The whole-pattern examples run and recover what they were made from."""
import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("scipy.optimize")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import pawley  # noqa: E402


def test_pawley_recovers_the_lattice_parameter(tmp_path, capsys):
    out = pawley.main(["--plot", str(tmp_path / "p.png")])
    res, sigma, truth = out["result"], out["sigma"], out["truth"]
    assert res.success
    assert abs(res.x[0] - pawley.A_TRUE) < 3 * sigma[0]
    assert sigma[0] < 1e-5
    n = len(pawley.GLOBAL)
    assert np.all(np.abs(res.x[:n] - truth[:n]) < 4 * sigma[:n])
    assert 0.9 < out["redchi"] < 1.1
    # the analytic sparse Jacobian: a handful of evaluations, no finite differences
    assert res.nfev <= 40 and res.njev <= res.nfev
    assert res.pattern_calls == res.nfev + res.njev
    text = capsys.readouterr().out
    assert "truth" in text and "evaluations" in text
    if "install matplotlib" not in text:
        assert (tmp_path / "p.png").stat().st_size > 10000


def test_pawley_reads_a_two_column_file(tmp_path, capsys):
    x, obs, _, truth = pawley.synthesise(11, a=4.1575)
    data = tmp_path / "standard.xy"
    np.savetxt(data, np.column_stack([x, obs]))
    out = pawley.main([str(data), "--a0", "4.1580", "--plot", ""])
    assert abs(out["result"].x[0] - 4.1575) < 3 * out["sigma"][0]
    assert out["truth"] is None


def test_many_patterns_on_two_workers(capsys):
    pytest.importorskip("dask.distributed")
    import many_patterns

    out = many_patterns.main(["--workers", "2", "--steps", "4", "--stop", "90"])
    assert out["workers"] == 2
    rows = out["rows"]
    assert [r[0] for r in rows] == list(np.linspace(300.0, 1100.0, 4))
    for temp, a, s, true in rows:
        assert abs(a - true) < 4 * s, temp
    # the lattice expands step by step, and the cluster refines what one process does
    assert np.all(np.diff([r[1] for r in rows]) > 0)
    np.testing.assert_allclose([r[1] for r in rows], [r[1] for r in out["serial"]],
                               atol=5e-6)
    assert "speed-up" in capsys.readouterr().out
