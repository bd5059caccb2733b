"""The module's routines as data, read from their docstrings: argument names
and kinds, results and the count that sizes each array.  The robustness tests
run over every routine of the module."""
import re
from dataclasses import dataclass

import numpy as np

import kestrane

NAMES = ["pypsvfcj", "pydpsvfcj", "pypsvoigt", "pydpsvoigt", "pypsvfcjo", "pydpsvfcjo",
         "pyepsvoigt", "pydepsvoigt", "pygauleg", "pyfinterp"]
ORDINALS = ["1st", "2nd", "3rd", "4th", "5th", "6th"]
INTEGERS = {"npts", "n", "nin", "nout"}
ARRAYS = {"dtt", "xin", "yin", "xout"}


@dataclass(frozen=True)
class Routine:
    name: str
    args: tuple      # argument names, in order
    kinds: tuple     # "int", "real" or "array" per argument
    results: tuple   # result names, in order
    sizes: dict      # array or result name -> name of the count that sizes it

    @property
    def func(self):
        return getattr(kestrane, self.name)

    def __repr__(self):
        return self.name


def _describe(name):
    doc = getattr(kestrane, name).__doc__
    head = doc.splitlines()[0]
    results, call = head.split(" = ")
    args = tuple(call[call.index("(") + 1:-1].split(","))
    kinds = tuple("int" if a in INTEGERS else "array" if a in ARRAYS else "real" for a in args)
    sizes = dict(re.findall(r"^(\w+) : (?:input )?rank-1 array\('f'\) with bounds \((\w+)\)$",
                            doc, re.M))
    return Routine(name, args, kinds, tuple(results.split(",")), sizes)


ROUTINES = [_describe(n) for n in NAMES]

# Ordinary values for the real parameters, by name, in each routine's units.
TYPICAL = {"ttheta": 30.0, "cdsig": 40.0, "cdgam": 3.0, "sph": 0.05, "shl": 0.05,
           "sig": 4.0, "gam": 3.0, "alp": 0.5, "bet": 0.1, "x1": -1.0, "x2": 2.0}


def valid_call(routine, n=5, **reals):
    """Keyword arguments of a successful call with arrays of n points (the
    interpolation table always has 4)."""
    kw = {}
    for a, k in zip(routine.args, routine.kinds):
        if k == "int":
            kw[a] = 4 if a == "nin" else n
        elif k == "real":
            kw[a] = float(reals.get(a, TYPICAL.get(a, 1.0)))
    for a, k in zip(routine.args, routine.kinds):
        if k == "array":
            m = kw[routine.sizes[a]]
            if a == "yin":
                kw[a] = np.array([1.0, 3.0, -2.0, 0.5], np.float32)
            elif a == "xin":
                kw[a] = np.array([-1.0, 0.0, 0.5, 2.0], np.float32)
            else:
                kw[a] = np.linspace(-0.3, 0.4, m, dtype=np.float32)
    return kw
