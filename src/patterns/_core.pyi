# Type stub of kestrane_patterns._core, the compiled half of kestrane_patterns.
from typing import Dict, List, Optional, Tuple, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

_F64 = npt.NDArray[np.float64]
_F32 = npt.NDArray[np.float32]
_I64 = npt.NDArray[np.int64]
_T = TypeVar("_T")

# (name, shape parameter names, angle-dispersive) for each kind number.
kinds: Tuple[Tuple[str, Tuple[str, ...], bool], ...]

# The most threads a call runs on, the calling thread among them; evaluate
# takes 1 to MAX_THREADS, or 0 for the default count.
MAX_THREADS: int

# An earlier result's arrays to write into: y, lo, hi, the shared indices and
# indptr (None without a Jacobian), and per parameter its data or None.
_Into = Tuple[_F64, _I64, _I64, Optional[np.ndarray], Optional[np.ndarray],
              Tuple[Optional[_F64], ...]]

# The pattern, each reflection's rows [lo, hi), per parameter None or its
# Jacobian in compressed columns (data, indices, indptr), every column sharing
# the same read-only indices and indptr arrays, and each component's rows
# (lo1, hi1, lo2, hi2); held: such rows of an earlier call, taken as the
# windows; into: an earlier result's arrays over these windows, written in
# place (its lo, hi and structure kept; evaluate then returns None).  Shape
# parameters in float64 are rounded to float32 as NumPy casts them.
@overload
def evaluate(
    x: _F64,
    kind: int,
    pos: _F64,
    intensity: _F64,
    shape: Tuple[Union[_F32, _F64], ...],
    window: float,
    lambda_ratio: float,
    ratio: float,
    wanted: Tuple[bool, ...],
    threads: int,
    held: Optional[Tuple[_I64, _I64, _I64, _I64]] = None,
    into: None = None,
) -> Tuple[_F64, _I64, _I64,
           Tuple[Optional[Tuple[_F64, npt.NDArray[np.int32], np.ndarray]], ...],
           Tuple[_I64, _I64, _I64, _I64]]: ...
@overload
def evaluate(
    x: _F64,
    kind: int,
    pos: _F64,
    intensity: _F64,
    shape: Tuple[Union[_F32, _F64], ...],
    window: float,
    lambda_ratio: float,
    ratio: float,
    wanted: Tuple[bool, ...],
    threads: int,
    held: Optional[Tuple[_I64, _I64, _I64, _I64]],
    into: _Into,
) -> None: ...

# The first shape parameter outside its domain, (array, reflection), by the
# codes (one byte per array: 0 any value, 1 not negative, 2 positive), or None.
def _outside(shape: Tuple[Union[_F32, _F64], ...], codes: bytes) -> Optional[Tuple[int, int]]: ...

def doublet(pos: _F64, lambda_ratio: float) -> Tuple[_F64, _F64]: ...

# pattern(x, ..., out=out) on its plainest path (float64 arrays in a dict,
# out holding the windows and the arrays written into), done here: returns
# out; None where the call is not on that path, nothing done.
def _refill(
    x: object,
    kind: int,
    reflections: Dict[str, object],
    names: Tuple[str, ...],
    codes: bytes,
    window: object,
    ratio: object,
    jacobian: object,
    threads: object,
    out: _T,
) -> Optional[_T]: ...

# The seconds that the driver calls alone of a one-thread evaluate with these
# arguments take (the floor the benchmark prints).
def _drivers_time(
    x: _F64,
    kind: int,
    pos: _F64,
    intensity: _F64,
    shape: Tuple[Union[_F32, _F64], ...],
    window: float,
    lambda_ratio: float,
    ratio: float,
    wanted: Tuple[bool, ...],
    threads: int,
    held: Optional[Tuple[_I64, _I64, _I64, _I64]] = None,
) -> float: ...

# Whether a call's Ctrl-C poll looks for the interpreter's exit before it takes
# the lock; returns the previous setting (for tests).
def _exit_check(on: bool) -> bool: ...

# The thread count evaluate takes for threads=0 on a pattern of the kind
# whose windows hold rows rows in all.
def _default_threads(kind: int, rows: int) -> int: ...

# A job of pieces on the pool alone, for its tests: (status, runs of each
# piece, takings of each worker slot).
def _pool_check(
    pieces: int, threads: int, piece_ns: int = 0, cancel_at: int = -1
) -> Tuple[int, List[int], List[int]]: ...
