"""The typing files of kestrane_patterns are installed and agree with the
compiled functions' signatures."""
import ast
import inspect
import pathlib

import pytest

import kestrane_patterns as kp
from kestrane_patterns import _core

HERE = pathlib.Path(kp.__file__).parent


def test_stub_and_marker_are_installed_and_match():
    assert (HERE / "py.typed").is_file()
    tree = ast.parse((HERE / "_core.pyi").read_text())
    funcs = {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}
    names = {a.target.id for a in tree.body if isinstance(a, ast.AnnAssign)}
    assert set(funcs) | names == {n for n in dir(_core) if not n.startswith("__")}
    for name, f in funcs.items():
        params = list(inspect.signature(getattr(_core, name)).parameters)
        assert params == [a.arg for a in f.args.args], name


# A user's script: what the module accepts passes the type checkers, and the
# mistakes marked on their lines are each reported.
GOOD = """
import numpy as np
import numpy.typing as npt
import pytest

import kestrane_patterns as kp

x = np.linspace(20.0, 40.0, 201)
r = kp.pattern(x, "psvoigt", pos=[30.0], intensity=1.0, sig=4.0, gam=2.0, jacobian=True)
y: npt.NDArray[np.float64] = r.y
rows: npt.NDArray[np.int64] = r.hi - r.lo
if r.jac is not None:
    column = r.jac["pos"]
    g = r.chain({"pos": np.ones((1, 2)), "gam": np.ones((1, 2))})
held = kp.pattern(x, "psvoigt", pos=[30.1], intensity=1.0, sig=4.0, gam=2.0, windows=r,
                  jacobian="pos", threads=2)
pair = kp.pattern(x, "psvoigt", pos=[30.1], intensity=1.0, sig=4.0, gam=2.0,
                  windows=(r.lo, r.hi), jacobian=["pos", "gam"])
print(y.sum(), rows, held.y.size, pair.lo, kp.MAX_THREADS)
"""
BAD = GOOD + """
r.jac["pos"]
kp.pattern(x, "psvoigt", pos=[30.0], intensity=1.0, sig=4.0, gam=2.0, threads="2")
kp.pattern(x, "psvoigt", pos=[30.0], intensity=1.0, sig=4.0, gam=2.0, windows=3)
n: int = r.y
"""
BAD_LINES = set(range(GOOD.count("\n") + 2, BAD.count("\n") + 1))


def _checkers():
    from test_stub import CHECKERS, editable_install
    reason = "type checkers do not follow an editable install's import hook"
    return [pytest.param(*c.values, id=c.id,
                         marks=list(c.marks) + [pytest.mark.skipif(editable_install(),
                                                                   reason=reason)])
            for c in CHECKERS]


@pytest.mark.parametrize("check", _checkers())
def test_checkers_accept_a_fit_script_and_report_its_mistakes(check, tmp_path):
    errors, out = check(tmp_path, GOOD)
    assert errors == {}, out
    errors, out = check(tmp_path, BAD)
    assert set(errors) == BAD_LINES, out
