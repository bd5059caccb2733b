"""The examples run and show what they claim."""
import pathlib
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import fit_peak  # noqa: E402
import quickstart  # noqa: E402


def test_quickstart_table(tmp_path, capsys):
    rows = quickstart.main(["--figure", str(tmp_path / "q.png")])
    out = capsys.readouterr().out
    assert "pseudo-Voigt" in out and "time of flight" in out
    for label, x, unit, step, y, parts in rows:
        area = float(np.sum(y, dtype=np.float64)) * step
        assert 0.97 < area < 1.001, label
        peak_at = float(x[np.argmax(y)])
        if "at 30" in label:
            assert peak_at < 0  # axial divergence pulls the peak to lower angles below 90
        elif "at 150" in label:
            assert peak_at > 0
    if (tmp_path / "q.png").exists():
        assert (tmp_path / "q.png").stat().st_size > 10000
    else:
        assert "install matplotlib" in out


def test_fit_recovers_the_parameters(capsys):
    results = fit_peak.main(["--seed", "3", "--points", "301"])
    res, sigma, redchi = results["analytic"]
    assert redchi < 1.3
    assert np.all(np.abs(res.x - fit_peak.TRUE) < 4 * sigma)
    assert np.all(sigma < 0.1 * np.abs(fit_peak.TRUE))
    # The analytic Jacobian needs fewer profile evaluations than finite differences.
    assert res.profile_calls < results["finite-difference"][0].profile_calls
    assert "true" in capsys.readouterr().out
