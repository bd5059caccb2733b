"""The plain entry points of the module's shared object, bound once through
ctypes for the tests whose subject is a scalar routine: every argument by
reference, inputs rounded to single precision, outputs returned as Python
floats in the order of the routine's parameters."""
import ctypes

import kestrane

F = ctypes.c_float
lib = ctypes.CDLL(kestrane.__file__)
for _name in ("gerfc", "hfunc", "sind", "cosd", "tand", "acosd"):
    getattr(lib, _name).restype = F


def call(name, ins, nout):
    """Call entry point name with the float inputs ins; its nout float outputs."""
    outs = [F() for _ in range(nout)]
    getattr(lib, name)(*[ctypes.byref(F(v)) for v in ins], *[ctypes.byref(o) for o in outs])
    return [o.value for o in outs]


def psvoigt(dx, sig, gam):
    """prfunc, dprdx, sigpart, gampart."""
    return call("psvoigt", (dx, sig, gam), 4)


def lorentz(dx, fw):
    """lor, dlordx, dlordfw."""
    return call("lorentz", (dx, fw), 3)


def psvoigt2(dx, sig, gam):
    return call("psvoigt2", (dx, sig, gam), 1)[0]


GET_PROF_VAL = ("dprdt", "sigpart", "gampart", "asym1part", "asym2part", "prfunc")


def get_prof_val(sig, gam, asym1, asym2, twoth, twoth0):
    """The six outputs by name."""
    return dict(zip(GET_PROF_VAL, call("get_prof_val", (sig, gam, asym1, asym2, twoth, twoth0), 6)))


def psvfcjo(dx, tth, sig, gam, sl, hl):
    """prfunc, dprdt, sigpart, gampart, slpart, hlpart."""
    return call("psvfcjo", (dx, tth, sig, gam, sl, hl), 6)


def epsvoigt(dt, alp, bet, sig, gam):
    """The six outputs, and the gam the routine leaves in its argument."""
    g = F(gam)
    outs = [F() for _ in range(6)]
    lib.epsvoigt(*[ctypes.byref(F(v)) for v in (dt, alp, bet, sig)], ctypes.byref(g),
                 *[ctypes.byref(o) for o in outs])
    return [o.value for o in outs], g.value


def gerfc(x):
    return lib.gerfc(ctypes.byref(F(x)))


def hfunc(x, y, iasym=0):
    """h and dh/dy."""
    d = F()
    h = lib.hfunc(ctypes.byref(F(x)), ctypes.byref(F(y)), ctypes.byref(ctypes.c_int(iasym)),
                  ctypes.byref(d))
    return h, d.value


def expint(zr, zi):
    """e^z E1(z) as a complex number."""
    er, ei = call("expint", (zr, zi), 2)
    return complex(er, ei)


def degree(name, x):
    """sind, cosd, tand or acosd of x; also checks that the argument is left alone."""
    arg = F(x)
    before = arg.value
    out = getattr(lib, name)(ctypes.byref(arg))
    assert arg.value == before or before != before
    return out
