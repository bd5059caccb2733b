"""The build comparison tool (tools/compare_builds.py): its equality rule, no
false differences when a build meets itself, and a changed output found with
the inputs that gave it."""
import ctypes
import importlib.util
import os
import tempfile

import numpy as np
import pytest

import kestrane

TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools",
                    "compare_builds.py")


@pytest.fixture(scope="module")
def tool():
    spec = importlib.util.spec_from_file_location("compare_builds", TOOL)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def builds(tool):
    with tempfile.TemporaryDirectory() as work:
        yield tool.Build(kestrane.__file__, work, "base"), tool.Build(kestrane.__file__, work, "new")


def bits(*words):
    return np.array(words, np.uint32).view(np.float32)


# (a, b, differ): numbers bit for bit, NaN equal to NaN whatever its bits.
RULE = [
    (bits(0x7FC00000), bits(0xFFC00000), False),   # NaN of either sign
    (bits(0x7FC12345), bits(0x7F800001), False),   # other payloads, signalling
    (bits(0x00000000), bits(0x80000000), True),    # +0 and -0
    (bits(0x3F800000), bits(0x3F800001), True),    # one ulp
    (bits(0x00000001), bits(0x00000001), False),   # the same denormal
    (bits(0x7F800000), bits(0x7F800000), False),   # inf
    (bits(0x7FC00000), bits(0x7F800000), True),    # NaN and inf
    (bits(0x3F800000), bits(0x7FC00000), True),    # number and NaN
]


@pytest.mark.parametrize("a, b, differ", RULE)
def test_equality_rule(tool, a, b, differ):
    assert tool.differing(a, b).tolist() == [differ]


def test_build_against_itself(tool, builds):
    tallies = tool.compare(tool.make_plan(quick=True), *builds)
    assert set(tallies) == set(tool.ROUTINES)
    for name, t in tallies.items():
        assert t.outputs > 0, name
        assert (t.differing, t.nfaults) == (0, 0), (name, t.examples, t.faults)


def test_changed_output_is_reported(tool, builds):
    base, new = builds
    plan = tool.make_plan(quick=True, only={"gerfc", "pydpsvfcj"})
    go = tool.run_scalar

    def run(build, call):
        if call.routine != "gerfc":
            return tool.run_driver(build, call)
        outs = go(build, call)
        if build is new and outs["erfc"].size > 3:
            outs["erfc"][3] = np.nextafter(outs["erfc"][3], np.float32(np.inf))
        return outs

    tallies = tool.compare(plan, base, new, show=2, run=run)
    calls = [c for c in plan if c.routine == "gerfc" and c.args["n"] > 3]
    assert tallies["gerfc"].differing == len(calls)
    assert tallies["pydpsvfcj"].differing == 0
    x = tool.fmt(calls[0].args["x"][3])
    assert f"call 3 of {calls[0].args['n']}: x={x}" in tallies["gerfc"].examples[0]


def test_writes_outside_the_results_are_faults(tool, tmp_path):
    """A driver that writes one element past its results, or into its offsets."""
    base = tool.Build(kestrane.__file__, str(tmp_path), "base")
    new = tool.Build(kestrane.__file__, str(tmp_path), "new")
    psv, tof = new.fn["pypsvoigt"], new.fn["pyepsvoigt"]

    def past_the_end(npts, dtt, sig, gam, prfunc):
        psv(npts, dtt, sig, gam, prfunc)
        n = ctypes.c_int.from_address(npts).value
        if n > 0:
            ctypes.c_float.from_address(prfunc + 4 * n).value = 1.0

    def into_the_offsets(npts, dtt, alp, bet, sig, gam, prfunc):
        tof(npts, dtt, alp, bet, sig, gam, prfunc)
        ctypes.c_float.from_address(dtt).value = 5.0

    new.fn.update(pypsvoigt=past_the_end, pyepsvoigt=into_the_offsets)
    plan = tool.make_plan(quick=True, only={"pypsvoigt", "pyepsvoigt"})
    tallies = tool.compare(plan, base, new, show=1)
    writing = [c for c in plan if c.routine == "pypsvoigt" and c.args["npts"] > 0]
    assert tallies["pypsvoigt"].nfaults == len(writing)
    assert "new wrote past the end of prfunc" in tallies["pypsvoigt"].faults[0]
    assert tallies["pyepsvoigt"].nfaults == tallies["pyepsvoigt"].calls
    assert "new wrote into its input dtt" in tallies["pyepsvoigt"].faults[0]


def test_whole_patterns_of_a_build_with_itself_agree_and_a_change_is_found(capsys):
    """The whole-pattern comparison (tools/compare_patterns.py) finds no
    difference between two loads of one build, and counts a changed value."""
    import kestrane_patterns
    spec = importlib.util.spec_from_file_location(
        "compare_patterns", os.path.join(os.path.dirname(TOOL), "compare_patterns.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    core = kestrane_patterns._core.__file__
    assert mod.run(core, core, quick=True) == 0
    assert "no differences" in capsys.readouterr().out
    y = np.array([1.0, np.nan, -0.0])
    assert mod.differing(y, np.array([1.0, -np.nan, -0.0])) == 0
    assert mod.differing(y, np.array([1.0, np.nan, 0.0])) == 1
    assert mod.differing(np.arange(3), np.arange(3) + (np.arange(3) == 2)) == 1
