"""Every snippet in the README runs and says what it claims."""
import ctypes
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import kestrane

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def blocks(lang):
    return re.findall(rf"```{lang}\n(.*?)```", README.read_text(), flags=re.S)


def test_readme_starts_with_the_two_commands():
    text = README.read_text()
    first = re.search(r"```\n(.*?)```", text, flags=re.S).group(1).splitlines()
    assert first[:2] == ['python -m pip install . && python examples/quickstart.py',
                         'python -m pip install ".[test]" && python -m pytest']


@pytest.mark.parametrize("code", blocks("python"))
def test_python_snippets_run(code):
    exec(compile(code, str(README), "exec"), {"__name__": "__main__"})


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
