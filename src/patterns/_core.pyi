# Type stub of kestrane_patterns._core, the compiled half of kestrane_patterns.
from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

_F64 = npt.NDArray[np.float64]
_F32 = npt.NDArray[np.float32]
_I64 = npt.NDArray[np.int64]

# (name, shape parameter names, angle-dispersive) for each kind number.
kinds: Tuple[Tuple[str, Tuple[str, ...], bool], ...]

def evaluate(
    x: _F64,
    kind: int,
    pos: _F64,
    intensity: _F64,
    shape: Tuple[_F32, ...],
    window: float,
    lambda_ratio: float,
    ratio: float,
    wanted: Tuple[bool, ...],
    threads: int,
) -> Tuple[_F64, _I64, _I64,
           Tuple[Optional[Tuple[_F64, npt.NDArray[np.int32], np.ndarray]], ...]]: ...

def doublet(pos: _F64, lambda_ratio: float) -> Tuple[_F64, _F64]: ...

# The arguments of evaluate; the seconds its driver calls alone take on one thread.
def _drivers_time(*args: Any) -> float: ...
