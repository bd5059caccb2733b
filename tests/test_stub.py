"""The installed type stub agrees with the routines' signature lines."""
import ast
import pathlib

import pytest

import kestrane
from test_interface import SIGNATURES, parse

STUB = pathlib.Path(kestrane.__file__).with_name("kestrane.pyi")


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


@pytest.mark.parametrize("signature", SIGNATURES)
def test_stub_signature_matches_docstring_line(signature):
    name, args, results = parse(signature)
    fn = stub_functions()[name]
    assert [a.arg for a in fn.args.args] == args
    ret = fn.returns
    if len(results) == 1:
        assert ast.unparse(ret) == "_F32"
    else:
        assert ast.unparse(ret) == "Tuple[" + ", ".join(["_F32"] * len(results)) + "]"
    for a in fn.args.args:
        kind = ast.unparse(a.annotation)
        if a.arg in ("npts", "n", "nin", "nout"):
            assert kind == "int"
        elif a.arg in ("dtt", "xin", "yin", "xout"):
            assert kind == "ArrayLike"
        else:
            assert kind == "float"
    assert getattr(kestrane, name).__doc__.splitlines()[0] == signature


def test_stub_covers_every_routine():
    assert set(stub_functions()) == {parse(s)[0] for s in SIGNATURES}
