"""The module's caches are process-wide and guarded by one interpreter lock:
a second interpreter may neither load the module nor call routines copied
from the first, and a free-threaded interpreter may not run it without its
lock.  Each case runs in a fresh process."""
import importlib.util
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

REFUSAL = "module kestrane does not support loading in subinterpreters"


def python(code, **env):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, env={**os.environ, **env})
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.split("\n")


SUB = '''
try:
    import kestrane
    print("imported")
    kestrane.pypsvoigt(3, [0.0, 0.1, 0.2], 1.0, 1.0)
    print("called")
except ImportError as e:
    print("refused:", e)
'''


# From 3.13 on, the interpreter runs a single-phase init function under the
# main interpreter even when a subinterpreter asks for the import, then hands
# the subinterpreter a copy of the module: the import succeeds there and the
# calls are refused, as when the main interpreter imported first.
INIT_RUNS_IN_MAIN = sys.version_info >= (3, 13)


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
@pytest.mark.parametrize("main_first", [True, False])
def test_second_interpreter_is_refused(main_first):
    """A subinterpreter that shares the main lock either receives copies of
    the routine objects, whose calls are refused, or has the import itself
    refused (imported there first, before 3.13).  Either way no routine runs
    there and the main interpreter keeps working."""
    out = python(f"""
        import _testcapi, numpy
        if {main_first}:
            import kestrane
        print("sub:", _testcapi.run_in_subinterp({SUB!r}))
        import kestrane
        print("main:", kestrane.pypsvoigt(1, [0.0], 4.0, 3.0)[0] > 0)
    """)
    imported = main_first or INIT_RUNS_IN_MAIN
    expected = (["imported"] if imported else []) + [f"refused: {REFUSAL}", "sub: 0",
                                                     "main: True", ""]
    assert out == expected


ISOLATED = '''
import os
try:
    import kestrane
    kestrane.pypsvoigt(1, [0.0], 1.0, 1.0)
    msg = "ran"
except ImportError as e:
    msg = "refused: " + str(e)
with open(os.environ["KESTRANE_OUT"], "a") as f:
    f.write(msg + "\\n")
'''


def _interpreters_module():
    for name in ("_interpreters", "_xxsubinterpreters"):
        if importlib.util.find_spec(name) is not None:
            return name
    return None


@pytest.mark.skipif(_interpreters_module() is None, reason="no subinterpreter module")
@pytest.mark.parametrize("main_first", [True, False])
def test_interpreter_with_its_own_lock_is_refused(tmp_path, main_first):
    """Where subinterpreters get a lock of their own (3.12 and later), the
    interpreter refuses the module itself; where they share the main lock,
    the module refuses.  It never runs there, whichever interpreter imports
    it first, and the main interpreter then still can."""
    out = tmp_path / "out"
    lines = python(f"""
        import {_interpreters_module()} as interpreters
        if {main_first}:
            import kestrane
        for _ in range(2):
            interp = interpreters.create()
            interpreters.run_string(interp, {ISOLATED!r})
            interpreters.destroy(interp)
        import kestrane
        print(kestrane.pypsvoigt(1, [0.0], 4.0, 3.0)[0] > 0)
    """, KESTRANE_OUT=str(out))
    assert out.read_text().splitlines() == [f"refused: {REFUSAL}"] * 2
    assert lines == ["True", ""]


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="needs a free-threaded interpreter")
def test_free_threaded_interpreter_keeps_its_lock():
    """The module declares no support for running without the lock, so the
    interpreter turns its lock on when loading it; forced off, the import
    is refused."""
    assert python("""
        import warnings, sys
        warnings.simplefilter("ignore")
        import kestrane
        print(sys._is_gil_enabled())
    """)[0] == "True"
    assert python("""
        try:
            import kestrane
        except ImportError as e:
            print("refused")
    """, PYTHON_GIL="0")[0] == "refused"
