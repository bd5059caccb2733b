"""Peak-profile functions for powder diffraction (single precision).

Every routine returns new float32 arrays.  Array arguments accept anything
NumPy can convert; a contiguous native float32 array is used without a copy.

Counts take any integer (int, NumPy integers such as the result of
searchsorted, anything with __index__); real arguments take anything with
__float__ or __index__ (float, int, NumPy scalars, Fraction, Decimal).  The
module also converts strings, complex numbers (their real part) and
one-element sequences (their first element), and truncates a float given as
a count; these types leave them out, as such a call is more often a mistake
than meant.
"""
from typing import SupportsFloat, SupportsIndex, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
__f2py_numpy_version__: str
_kestrane_error: type[Exception]

_F32 = NDArray[np.float32]
_Int = SupportsIndex
_Real = Union[SupportsFloat, SupportsIndex]

# Pseudo-Voigt: dtt in degrees, sig in centidegrees^2, gam in centidegrees.
def pypsvoigt(npts: _Int, dtt: ArrayLike, sig: _Real, gam: _Real) -> _F32: ...
def pydpsvoigt(
    npts: _Int, dtt: ArrayLike, sig: _Real, gam: _Real
) -> Tuple[_F32, _F32, _F32, _F32]: ...

# Axial divergence, newer form: dtt and ttheta in degrees, cdsig in
# centidegrees^2, cdgam in centidegrees, sph = (S + H) / L.
def pypsvfcj(
    npts: _Int, dtt: ArrayLike, ttheta: _Real, cdsig: _Real, cdgam: _Real, sph: _Real
) -> _F32: ...
def pydpsvfcj(
    npts: _Int, dtt: ArrayLike, ttheta: _Real, cdsig: _Real, cdgam: _Real, sph: _Real
) -> Tuple[_F32, _F32, _F32, _F32, _F32]: ...

# Axial divergence, older form: dtt and ttheta in degrees, sig in
# centidegrees^2, gam in centidegrees, sph / shl = (S + H) / L.
def pypsvfcjo(
    npts: _Int, dtt: ArrayLike, ttheta: _Real, sig: _Real, gam: _Real, sph: _Real
) -> _F32: ...
def pydpsvfcjo(
    npts: _Int, dtt: ArrayLike, ttheta: _Real, sig: _Real, gam: _Real, shl: _Real
) -> Tuple[_F32, _F32, _F32, _F32, _F32]: ...

# Back-to-back exponentials (time of flight): dtt and gam in the caller's
# unit u, alp and bet in 1/u, sig in u^2.
def pyepsvoigt(
    npts: _Int, dtt: ArrayLike, alp: _Real, bet: _Real, sig: _Real, gam: _Real
) -> _F32: ...
def pydepsvoigt(
    npts: _Int, dtt: ArrayLike, alp: _Real, bet: _Real, sig: _Real, gam: _Real
) -> Tuple[_F32, _F32, _F32, _F32, _F32, _F32]: ...

# Gauss-Legendre abscissas and weights on [x1, x2].
def pygauleg(x1: _Real, x2: _Real, n: _Int) -> Tuple[_F32, _F32]: ...

# Piecewise-linear interpolation of (xin, yin) at ascending xout; 0 outside.
def pyfinterp(
    nin: _Int, xin: ArrayLike, yin: ArrayLike, nout: _Int, xout: ArrayLike
) -> _F32: ...
