"""The type stub: installed where type checkers look for it, in agreement
with the routines' signature lines, and read by mypy and pyright so that the
calls the module accepts pass and the mistakes are reported."""
import ast
import importlib.metadata
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import kestrane
from test_interface import SIGNATURES, parse

SOURCE_STUB = pathlib.Path(__file__).resolve().parent.parent / "src" / "stubs" / "kestrane.pyi"


def _distribution():
    try:
        return importlib.metadata.distribution("kestrane")
    except importlib.metadata.PackageNotFoundError:
        return None


def editable_install():
    """True for an editable install, whose stub stays in the source tree."""
    dist = _distribution()
    url = dist and dist.read_text("direct_url.json")
    return bool(url) and json.loads(url).get("dir_info", {}).get("editable", False)


def installed_stub():
    """The stub-only package's file as the distribution recorded it, or None."""
    dist = _distribution()
    for f in (dist and dist.files) or []:
        if f.as_posix() == "kestrane-stubs/__init__.pyi":
            return pathlib.Path(f.locate())
    return None


def stub_file():
    return SOURCE_STUB if editable_install() else installed_stub()


def stub_functions():
    tree = ast.parse(stub_file().read_text())
    return {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}


@pytest.mark.skipif(editable_install(), reason="an editable install keeps the stub in the "
                                               "source tree")
def test_stub_package_is_installed_beside_the_module():
    stub = installed_stub()
    assert stub is not None and stub.is_file()
    assert stub.parent.parent == pathlib.Path(kestrane.__file__).resolve().parent
    assert stub.read_text() == SOURCE_STUB.read_text() or not SOURCE_STUB.exists()
    # A loose kestrane.pyi in site-packages would be a second, unused copy.
    assert not pathlib.Path(kestrane.__file__).with_name("kestrane.pyi").exists()


@pytest.mark.parametrize("signature", SIGNATURES)
def test_stub_signature_matches_docstring_line(signature):
    name, args, results = parse(signature)
    fn = stub_functions()[name]
    assert [a.arg for a in fn.args.args] == args
    assert not fn.args.posonlyargs and not fn.args.kwonlyargs  # every argument by keyword too
    ret = fn.returns
    if len(results) == 1:
        assert ast.unparse(ret) == "_F32"
    else:
        assert ast.unparse(ret) == "Tuple[" + ", ".join(["_F32"] * len(results)) + "]"
    for a in fn.args.args:
        kind = ast.unparse(a.annotation)
        if a.arg in ("npts", "n", "nin", "nout"):
            assert kind == "_Int"
        elif a.arg in ("dtt", "xin", "yin", "xout"):
            assert kind == "ArrayLike"
        else:
            assert kind == "_Real"
    assert getattr(kestrane, name).__doc__.splitlines()[0] == signature


def test_stub_covers_every_routine():
    assert set(stub_functions()) == {parse(s)[0] for s in SIGNATURES}


# ---------------------------------------------------------------------------
# type checkers on a user's script

# Calls the module accepts, in the forms a refinement program writes them:
# NumPy scalars and integers (a window found with searchsorted), float64
# arrays, lists and tuples, keywords, Fraction and Decimal, objects with
# __float__ or __index__.  The test also runs it against the module.
GOOD = '''
from decimal import Decimal
from fractions import Fraction

import numpy as np
from numpy.typing import NDArray

import kestrane


class Width:
    def __float__(self) -> float:
        return 3.0


class Count:
    def __index__(self) -> int:
        return 5


tth = np.linspace(29.0, 31.0, 201)
lo = np.searchsorted(tth, 29.9)
hi = np.searchsorted(tth, 30.1)
window = tth[lo:hi] - 30.0
prfunc: NDArray[np.float32] = kestrane.pypsvfcj(hi - lo, window, 30.0, np.float32(4.0),
                                                np.float64(3.0), 0.05)
prfunc, dprdt, sigpart, gampart, slpart = kestrane.pydpsvfcj(
    npts=hi - lo, dtt=window, ttheta=30, cdsig=4, cdgam=Width(), sph=Fraction(1, 20))
peak = kestrane.pypsvoigt(Count(), [0.0, 0.1, 0.2, 0.3, 0.4], Decimal("4"), 3.0)
older = kestrane.pydpsvfcjo(3, (0.0, 0.1, 0.2), 30.0, 4.0, 3.0, shl=0.05)
tof = kestrane.pydepsvoigt(1, 0.0, 0.2, 0.03, 100.0, 5.0)
gl, wt = kestrane.pygauleg(-1, 1, np.int32(8))
yout = kestrane.pyfinterp(2, [0.0, 1.0], [0.0, 2.0], 3, np.array([0.25, 0.5, 0.75], np.float32))
try:
    kestrane.pyfinterp(1, [0.0], [0.0], 1, [0.5])
except kestrane._kestrane_error as exc:
    message: str = str(exc)
total: float = float(prfunc.sum()) + float(peak[0]) + float(older[1][0]) + float(tof[5][0])
version: str = kestrane.__version__
'''

# One mistake per line; each must be reported on its own line.
BAD = [
    "kestrane.pypsvoigt(5, d, 4.0)",                          # an argument missing
    "kestrane.pydpsvfcjo(5, d, 30.0, 4.0, 3.0, sph=0.05)",    # the newer form's keyword
    "kestrane.pypsvoigt(5, d, None, 3.0)",                    # not a number
    "prfunc, dprdt = kestrane.pydpsvoigt(5, d, 4.0, 3.0)",   # four results, not two
    "kestrane.pydepsvoigt(5, d, 0.2, 0.03, 100.0, 5.0)[6]",  # six results
    "value: float = kestrane.pypsvoigt(5, d, 4.0, 3.0)",     # an array, not a number
    "kestrane.psvoigt(0.25, 4.0, 3.0)",                      # a C entry point only
    "kestrane.pypsvoigt(5.0, d, 4.0, 3.0)",                  # a count given as a float
    'kestrane.pypsvoigt(5, d, "4.0", 3.0)',                  # a number given as text
]
BAD_SCRIPT = "import numpy as np\nimport kestrane\nd = np.zeros(5)\n" + "\n".join(BAD) + "\n"
BAD_LINES = set(range(4, 4 + len(BAD)))


def _checker_env():
    """Environment for a checker run: in an editable install the checkers
    cannot see the stub through the import hook, so they are pointed at the
    source tree's stub directory, as the README says."""
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    env.pop("MYPYPATH", None)
    if editable_install():
        env["MYPYPATH"] = str(SOURCE_STUB.parent)
    return env


def run_mypy(tmp_path, text):
    script = tmp_path / "user.py"
    script.write_text(text)
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / ".mypy_cache"),
         "--no-error-summary", "--show-error-codes", script.name],
        cwd=tmp_path, capture_output=True, text=True, timeout=600, env=_checker_env())
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    lines = {}
    for m in re.finditer(rf"^{re.escape(script.name)}:(\d+): error: (.*)$", proc.stdout, re.M):
        lines.setdefault(int(m.group(1)), []).append(m.group(2))
    return lines, proc.stdout + proc.stderr


def run_pyright(tmp_path, text):
    script = tmp_path / "user.py"
    script.write_text(text)
    config = {"pythonVersion": f"{sys.version_info[0]}.{sys.version_info[1]}"}
    if editable_install():
        config["stubPath"] = str(SOURCE_STUB.parent)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(config))
    proc = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         "-p", str(tmp_path / "pyrightconfig.json"), str(script)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600, env=_checker_env())
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    report = json.loads(proc.stdout)
    lines = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            lines.setdefault(d["range"]["start"]["line"] + 1, []).append(d["message"])
    return lines, proc.stdout


CHECKERS = [
    pytest.param(run_mypy, id="mypy", marks=pytest.mark.skipif(
        importlib.util.find_spec("mypy") is None, reason="mypy is not installed")),
    pytest.param(run_pyright, id="pyright", marks=pytest.mark.skipif(
        importlib.util.find_spec("pyright") is None, reason="pyright is not installed")),
]


def test_good_script_runs():
    exec(compile(textwrap.dedent(GOOD), "good.py", "exec"), {})


@pytest.mark.parametrize("check", CHECKERS)
def test_checker_accepts_what_the_module_accepts(check, tmp_path):
    errors, out = check(tmp_path, textwrap.dedent(GOOD))
    assert errors == {}, out


@pytest.mark.parametrize("check", CHECKERS)
def test_checker_reports_each_mistake(check, tmp_path):
    errors, out = check(tmp_path, BAD_SCRIPT)
    assert set(errors) == BAD_LINES, out
