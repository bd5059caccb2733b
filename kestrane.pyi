"""Peak-profile functions for powder diffraction (single precision).

Every routine returns new float32 arrays.  Array arguments accept anything
NumPy can convert; a contiguous native float32 array is used without a copy.
"""
from typing import Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
__f2py_numpy_version__: str
_kestrane_error: type[Exception]

_F32 = NDArray[np.float32]

# Pseudo-Voigt: dtt in degrees, sig in centidegrees^2, gam in centidegrees.
def pypsvoigt(npts: int, dtt: ArrayLike, sig: float, gam: float) -> _F32: ...
def pydpsvoigt(
    npts: int, dtt: ArrayLike, sig: float, gam: float
) -> Tuple[_F32, _F32, _F32, _F32]: ...

# Axial divergence, newer form: dtt and ttheta in degrees, cdsig in
# centidegrees^2, cdgam in centidegrees, sph = (S + H) / L.
def pypsvfcj(
    npts: int, dtt: ArrayLike, ttheta: float, cdsig: float, cdgam: float, sph: float
) -> _F32: ...
def pydpsvfcj(
    npts: int, dtt: ArrayLike, ttheta: float, cdsig: float, cdgam: float, sph: float
) -> Tuple[_F32, _F32, _F32, _F32, _F32]: ...

# Axial divergence, older form: dtt and ttheta in degrees, sig in
# centidegrees^2, gam in centidegrees, sph / shl = (S + H) / L.
def pypsvfcjo(
    npts: int, dtt: ArrayLike, ttheta: float, sig: float, gam: float, sph: float
) -> _F32: ...
def pydpsvfcjo(
    npts: int, dtt: ArrayLike, ttheta: float, sig: float, gam: float, shl: float
) -> Tuple[_F32, _F32, _F32, _F32, _F32]: ...

# Back-to-back exponentials (time of flight): dtt and gam in the caller's
# unit u, alp and bet in 1/u, sig in u^2.
def pyepsvoigt(
    npts: int, dtt: ArrayLike, alp: float, bet: float, sig: float, gam: float
) -> _F32: ...
def pydepsvoigt(
    npts: int, dtt: ArrayLike, alp: float, bet: float, sig: float, gam: float
) -> Tuple[_F32, _F32, _F32, _F32, _F32, _F32]: ...

# Gauss-Legendre abscissas and weights on [x1, x2].
def pygauleg(x1: float, x2: float, n: int) -> Tuple[_F32, _F32]: ...

# Piecewise-linear interpolation of (xin, yin) at ascending xout; 0 outside.
def pyfinterp(nin: int, xin: ArrayLike, yin: ArrayLike, nout: int, xout: ArrayLike) -> _F32: ...
