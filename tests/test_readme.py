"""Every snippet in the README and the docs/ pages runs and says what it claims."""
import ctypes
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import kestrane

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README] + sorted((ROOT / "docs").glob("*.md"))

# A fenced block, with the marker that may stand on the line before it:
# <!-- skip-test: what the snippet needs that is missing -->
FENCE = re.compile(r"(?:<!-- skip-test: (.*?) -->\n)?```(\w*)\n(.*?)```", flags=re.S)


def fenced(lang):
    """(page, line, code, skip reason or None) of every block in lang."""
    found = []
    for page in PAGES:
        text = page.read_text()
        for m in FENCE.finditer(text):
            if m.group(2) == lang:
                line = text.count("\n", 0, m.start(3)) + 1
                found.append((page, line, m.group(3), m.group(1)))
    return found


def blocks(lang):
    return [code for _, _, code, _ in fenced(lang)]


def test_readme_states_the_test_command_ci_runs():
    ci = (ROOT / ".ci" / "run").read_text()
    (command,) = [line.strip() for line in ci.splitlines()
                  if "pip install" in line and "python -m pytest" in line]
    lines = [s.strip() for page, _, code, _ in fenced("") if page == README
             for s in code.splitlines()]
    assert command in lines


@pytest.mark.parametrize("page, line, code, skip", [
    pytest.param(*b, id=f"{b[0].name}:{b[1]}") for b in fenced("python")])
def test_python_snippets_run(page, line, code, skip):
    if skip:
        pytest.skip(skip)
    exec(compile("\n" * (line - 1) + code, str(page), "exec"), {"__name__": "__main__"})


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_c_snippet_calls_the_driver_from_its_capsule(tmp_path):
    (code,) = blocks("c")
    src = tmp_path / "peak.c"
    src.write_text(code)
    so = tmp_path / "libpeak.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-Wall", "-Werror", "-o", str(so), str(src)],
                   check=True)
    peak = ctypes.CDLL(str(so)).peak
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    driver = get(kestrane.pydpsvoigt._cpointer, None)
    dtt = np.linspace(-0.1, 0.1, 9, dtype=np.float32)
    out = [np.empty(9, np.float32) for _ in range(4)]
    ptr = ctypes.POINTER(ctypes.c_float)
    peak(ctypes.c_void_p(driver), ctypes.c_int(9), dtt.ctypes.data_as(ptr), ctypes.c_float(4.0),
         ctypes.c_float(3.0), *[a.ctypes.data_as(ptr) for a in out])
    for got, want in zip(out, kestrane.pydpsvoigt(9, dtt, 4.0, 3.0)):
        np.testing.assert_array_equal(got, want)


def snippet(marker):
    """The README's Python snippet that contains marker, run; its namespace."""
    (code,) = [c for c in blocks("python") if marker in c]
    namespace = {}
    exec(compile(code, str(README), "exec"), namespace)
    return namespace


def relative_error(approx, exact):
    return float(np.linalg.norm(approx - exact) / np.linalg.norm(exact))


def test_jacobian_snippet_agrees_with_central_differences():
    ns = snippet("def jacobian")
    p = ns["truth"]
    jac = ns["jacobian"](p)
    for k, h in enumerate([1e-4, 1e-2, 1e-2, 1.0, 1.0]):
        up, down = p.copy(), p.copy()
        up[k] += h
        down[k] -= h
        fd = (ns["model"](up) - ns["model"](down)) / (2 * h)
        assert relative_error(jac[:, k], fd) < 1e-2, k


def test_default_finite_difference_step_is_below_single_precision():
    """The README's reason why finite-difference fits stall: the default
    forward step (sqrt of the double epsilon, relative) yields mostly rounding,
    a step of 1e-3 a usable column."""
    ns = snippet("def jacobian")
    p, model = ns["truth"], ns["model"]
    exact = ns["jacobian"](p)[:, 1]  # the sig column
    for rel, bound in ((np.sqrt(np.finfo(np.float64).eps), None), (1e-3, 0.05)):
        h = rel * max(1.0, abs(p[1]))
        up = p.copy()
        up[1] += h
        err = relative_error((model(up) - model(p)) / h, exact)
        if bound is None:
            assert err > 0.5
        else:
            assert err < bound


def position_signs():
    """routine -> the sign the README's table gives d(model)/d(pos)."""
    signs = {}
    for row in README.read_text().splitlines():
        m = re.match(r"\| (`pyd\w+`(?:, `pyd\w+`)*) \|.*\| `([+-])scale \* dprdt` \|$", row)
        if m:
            for name in re.findall(r"`(\w+)`", m.group(1)):
                signs[name] = 1.0 if m.group(2) == "+" else -1.0
    return signs


# Each profile routine with its arguments after dtt, a function of the
# position pos; the offsets around it; the position.
PROFILES = {
    "pydpsvoigt": (lambda pos: (4.0, 3.0), np.linspace(-0.2, 0.2, 161), 30.0),
    "pydpsvfcj": (lambda pos: (pos, 4.0, 3.0, 0.05), np.linspace(-0.6, 0.6, 481), 30.0),
    "pydpsvfcjo": (lambda pos: (pos, 4.0, 3.0, 0.05), np.linspace(-0.6, 0.6, 481), 150.0),
    "pydepsvoigt": (lambda pos: (0.2, 0.03, 100.0, 5.0), np.linspace(-150.0, 300.0, 451),
                    10000.0),
}


def test_position_column_signs_of_the_readme_table():
    """d(model)/d(pos) of scale * profile(x - pos), by central differences
    at fixed points x, against the column the table gives.  A sign error
    gives a relative error of 2; single-precision central differences agree
    to 2 % or better (the FCJ forms' dprdt holds the axial-divergence weights
    fixed, which these differences do not)."""
    signs = position_signs()
    assert set(signs) == set(PROFILES)
    h = 1e-3
    for name, (rest, offsets, pos) in PROFILES.items():
        routine = getattr(kestrane, name)
        x = pos + offsets

        def value(at):
            dtt = (x - at).astype(np.float32)
            return routine(dtt.size, dtt, *rest(at))[0].astype(np.float64)

        dtt = (x - pos).astype(np.float32)
        column = signs[name] * routine(dtt.size, dtt, *rest(pos))[1]
        fd = (value(pos + h) - value(pos - h)) / (2 * h)
        assert relative_error(column, fd) < 0.05, name


def test_wrong_position_sign_stalls_the_fit():
    """The README's warning: the Jacobian snippet's fit with +scale * dprdt
    for the pseudo-Voigt stops far from the minimum."""
    from scipy.optimize import least_squares

    ns = snippet("def jacobian")

    def wrong(p):
        j = ns["jacobian"](p)
        j[:, 0] *= -1.0
        return j * ns["weight"][:, None]

    fit = least_squares(lambda p: (ns["model"](p) - ns["counts"]) * ns["weight"],
                        [29.98, 6.0, 2.0, 800.0, 10.0], jac=wrong, x_scale="jac")
    assert np.sum(fit.fun ** 2) / (ns["x"].size - 5) > 2.0
    assert np.sum(fit.fun ** 2) > 2.0 * np.sum(ns["fit"].fun ** 2)
