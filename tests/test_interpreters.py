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


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
@pytest.mark.parametrize("main_first", [True, False])
def test_second_interpreter_is_refused(main_first):
    """Imported first in the main interpreter, a subinterpreter receives
    copies of the routine objects, whose calls are refused; imported first
    in a subinterpreter, the import is refused.  Either way the main
    interpreter keeps working."""
    out = python(f"""
        import _testcapi, numpy
        if {main_first}:
            import kestrane
        print("sub:", _testcapi.run_in_subinterp({SUB!r}))
        import kestrane
        print("main:", kestrane.pypsvoigt(1, [0.0], 4.0, 3.0)[0] > 0)
    """)
    expected = (["imported"] if main_first else []) + [f"refused: {REFUSAL}", "sub: 0",
                                                        "main: True", ""]
    assert out == expected


ISOLATED = '''
import os
try:
    import kestrane
    kestrane.pypsvoigt(1, [0.0], 1.0, 1.0)
    msg = "ran"
except ImportError as e:
    msg = "refused"
with open(os.environ["KESTRANE_OUT"], "a") as f:
    f.write(msg + "\\n")
'''


def _interpreters_module():
    for name in ("_interpreters", "_xxsubinterpreters"):
        if importlib.util.find_spec(name) is not None:
            return name
    return None


@pytest.mark.skipif(_interpreters_module() is None, reason="no subinterpreter module")
def test_interpreter_with_its_own_lock_is_refused(tmp_path):
    """Where subinterpreters get a lock of their own (3.12 and later), the
    interpreter refuses the module itself; where they share the main lock,
    the module refuses.  It never runs there."""
    out = tmp_path / "out"
    python(f"""
        import {_interpreters_module()} as interpreters
        import kestrane
        for _ in range(2):
            interp = interpreters.create()
            interpreters.run_string(interp, {ISOLATED!r})
            interpreters.destroy(interp)
        print(kestrane.pypsvoigt(1, [0.0], 4.0, 3.0)[0] > 0)
    """, KESTRANE_OUT=str(out))
    assert out.read_text().split() == ["refused", "refused"]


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
