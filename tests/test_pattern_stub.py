"""The typing files of kestrane_patterns are installed and agree with the
compiled functions' signatures."""
import ast
import inspect
import pathlib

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
