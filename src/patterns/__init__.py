"""Whole powder patterns from the kestrane peak profiles.

``pattern`` evaluates many reflections of one profile kind over the sorted
abscissae of a pattern in one call, on threads of its own with the interpreter
lock released, and on request returns the Jacobian with respect to every
reflection's position, intensity and shape parameters as ``scipy.sparse``
matrices (points x reflections).  The Jacobian of global parameters (Caglioti
U, V, W; lattice parameters through the positions) is then a sparse product,
formed by ``Pattern.chain``, ready for ``scipy.optimize.least_squares``.

Every profile value and derivative is, bit for bit, what the kestrane driver of
the kind returns for the reflection over its window (the driver's offsets are
``float32(x - pos)``, formed in float64), times the intensity; the pattern at
each point is the sum over reflections in index order, in float64, so results
are the same for any number of threads and from run to run.
"""
import copy
import numbers
import os
from typing import (TYPE_CHECKING, Any, Callable, Dict, FrozenSet, Iterable, List, Mapping,
                    Optional, Tuple, Union, cast)

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core

if TYPE_CHECKING:  # the class of the Jacobian matrices is made at run time, on first use
    from scipy.sparse import csc_array as JacobianMatrix
    from scipy.sparse import sparray, spmatrix

__all__ = ["pattern", "Pattern", "KINDS", "DEFAULT_WINDOW", "CU_KA", "MAX_THREADS",
           "doublet_positions", "usable_cores"]

#: Shape parameters of each profile kind, in the order of its kestrane driver:
#: ``psvoigt`` (pydpsvoigt: sig in centidegrees squared, gam in centidegrees),
#: ``psvfcj`` (pydpsvfcj: cdsig, cdgam, sph = (S + H)/L), ``psvfcjo``
#: (pydpsvfcjo: sig, gam, sph) and ``epsvoigt`` (pydepsvoigt: alp, bet, sig, gam
#: in the unit of the abscissae).
KINDS: Dict[str, Tuple[str, ...]] = {name: shape for name, shape, _ in _core.kinds}
_KIND_INDEX = {name: i for i, (name, _, _) in enumerate(_core.kinds)}
_ANGLE = {name: angle for name, _, angle in _core.kinds}

#: Default half-width of a reflection's window, in FWHM: a Lorentzian there has
#: fallen to 1/(1 + 4 * 50**2) = 0.99990e-4 of its maximum; measured over each
#: kind's shapes, the profile just outside the window stays below 1e-4 of the
#: peak (benchmarks/patterns.py --tails).
DEFAULT_WINDOW = 50.0

#: Copper K-alpha1 and K-alpha2 wavelengths, in angstroms.
CU_KA = (1.540593, 1.544427)

#: Most threads a call may use: the calling thread and the pool's, which
#: never holds more than MAX_THREADS - 1.
MAX_THREADS: int = getattr(_core, "MAX_THREADS", 256)

# Shape parameters that must not be negative (>= 0), and those that must be
# positive (> 0): outside, the profile is no density (NaN, or negative values).
_NON_NEGATIVE = {"gam", "cdgam", "sph"}
_POSITIVE = {"alp", "bet"}

# Per kind: its parameter names (position, intensity, shape), their set, the
# domain code of each shape parameter for _core._outside (0 any value, 1 not
# negative, 2 positive), and the wanted flags of a whole Jacobian and of none.
_NAMES = {kind: ("pos", "intensity") + shape for kind, shape in KINDS.items()}
_NAME_SETS = {kind: frozenset(names) for kind, names in _NAMES.items()}
_DOMAINS = {kind: bytes(1 if n in _NON_NEGATIVE else 2 if n in _POSITIVE else 0 for n in shape)
            for kind, shape in KINDS.items()}
_ALL = {kind: (True,) * len(names) for kind, names in _NAMES.items()}
_NONE = {kind: (False,) * len(names) for kind, names in _NAMES.items()}
_F64 = np.dtype(np.float64)
# Each component's rows (lo1, hi1, lo2, hi2) of a call's windows.
_Rows = Tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]]


def usable_cores() -> int:
    """Number of cores this process may run on (its CPU affinity)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - other platforms
        return os.cpu_count() or 1


_JACOBIAN_CLASS = None


def _sparse() -> Any:
    """The class of the Jacobian matrices, made on first use."""
    global _JACOBIAN_CLASS
    if _JACOBIAN_CLASS is None:
        try:
            import scipy.sparse
        except ImportError as e:
            raise ImportError("the Jacobian comes as scipy.sparse matrices: install scipy") from e
        _JACOBIAN_CLASS = _shared_structure(getattr(scipy.sparse, "csc_array",
                                                    scipy.sparse.csc_matrix))
    return _JACOBIAN_CLASS


# The methods of a compressed sparse matrix that rewrite its index arrays in
# place, each with the test (or None) under which it leaves them as they are:
# SciPy calls the last two on its own, and a matrix already in that form needs
# no copy of its arrays.
_RESTRUCTURING = {
    "eliminate_zeros": None,
    "resize": None,
    "setdiag": None,
    "__setitem__": None,
    "sum_duplicates": lambda m: m.has_canonical_format,
    "sort_indices": lambda m: m.has_sorted_indices,
}


def _shared_structure(base: Any) -> Any:
    """A subclass of the CSC class ``base`` whose instances may share their
    index arrays (read-only) with others: a method that rewrites them in place
    first gives the matrix copies of its own, so the others keep theirs."""

    def restructuring(name: str, unchanged: Optional[Callable[[Any], bool]]) -> Any:
        method = getattr(base, name)

        def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
            if not (self.indices.flags.writeable and self.indptr.flags.writeable) and not (
                    unchanged and unchanged(self)):
                self.indices = self.indices.copy()
                self.indptr = self.indptr.copy()
            return method(self, *args, **kwargs)

        wrapper.__name__ = name
        wrapper.__qualname__ = f"JacobianMatrix.{name}"
        wrapper.__doc__ = method.__doc__
        return wrapper

    def shared(m: Any) -> bool:
        return not (m.indices.flags.writeable and m.indptr.flags.writeable)

    def own_arrays(m: Any) -> Any:
        m.data = m.data.copy()
        m.indices = m.indices.copy()
        m.indptr = m.indptr.copy()
        return m

    # The matrices that other classes make from one of these without a copy
    # (its transpose; the same format through asformat, as a constructor
    # given this matrix and copy=False asks for it) would take the shared
    # index arrays with them, out of reach of the wrappers above: they get
    # arrays of their own instead (the data too, which a rewrite of their
    # structure compacts in place).
    def transpose(self: Any, axes: Any = None, copy: bool = False) -> Any:
        t = base.transpose(self, axes=axes, copy=copy)
        return own_arrays(t) if shared(t) else t

    def asformat(self: Any, format: Optional[str], copy: bool = False) -> Any:
        if (format is None or format == self.format) and not copy and shared(self):
            return own_arrays(_copy(self))
        return base.asformat(self, format, copy=copy)

    def __copy__(self: Any) -> Any:
        return _copy(self)

    def __reduce__(self: Any) -> Any:
        # pickled (and deep-copied) as the plain class, with arrays of its own
        return (base, ((self.data, self.indices, self.indptr), self.shape))

    body = {name: restructuring(name, unchanged) for name, unchanged in _RESTRUCTURING.items()
            if hasattr(base, name)}
    body.update(__copy__=__copy__, __reduce__=__reduce__, transpose=transpose, asformat=asformat)
    transpose.__doc__ = base.transpose.__doc__
    asformat.__doc__ = base.asformat.__doc__
    body["__doc__"] = (f"{base.__name__} whose index arrays are shared, read-only, with the "
                       "other Jacobian matrices of the same call; a method that rewrites "
                       "them in place first takes copies of its own.")
    body["__module__"] = __name__
    return type("JacobianMatrix", (base,), body)


class Pattern:
    """A calculated pattern and, when requested, its Jacobian.

    Attributes
    ----------
    y : ndarray of float64, shape (npts,)
        The calculated pattern.
    jac : dict of str to scipy.sparse CSC matrix, or None
        For each requested parameter (``"pos"``, ``"intensity"`` and the shape
        parameters of the kind), the derivative of every point with respect to
        that parameter of every reflection, shape (npts, nrefl).  Column k is
        non-zero only within rows ``lo[k]:hi[k]``.  The matrices share one
        structure: the same read-only ``indices`` and ``indptr`` arrays, each
        with its own ``data``; a method that changes the structure in place
        (``eliminate_zeros``, ``resize``, ...) first gives that matrix copies
        of its own.
    lo, hi : ndarray of int64, shape (nrefl,)
        Rows ``[lo[k], hi[k])`` of reflection k's window (with a doublet, the
        union of both components' windows): the points ``x[lo[k]:hi[k]]``
        over which the reflection was evaluated.  ``pattern(..., windows=p)``
        evaluates a later call over the same rows.
    """

    __slots__ = ("y", "jac", "lo", "hi", "_rows", "_doublet")

    y: NDArray[np.float64]
    jac: Optional[Dict[str, "JacobianMatrix"]]
    lo: NDArray[np.int64]
    hi: NDArray[np.int64]

    def __init__(self, y: NDArray[np.float64], jac: Optional[Dict[str, "JacobianMatrix"]],
                 lo: NDArray[np.int64], hi: NDArray[np.int64],
                 rows: Optional[Tuple[NDArray[np.int64], ...]] = None,
                 doublet: bool = False) -> None:
        self.y = y
        self.jac = jac
        self.lo = lo
        self.hi = hi
        # each component's rows (lo1, hi1, lo2, hi2), and whether the call
        # had a second component: what windows=self holds
        self._rows = rows
        self._doublet = doublet

    def chain(self, d: Mapping[str, Union[NDArray[Any], "sparray", "spmatrix"]]
              ) -> Union[NDArray[np.float64], "sparray"]:
        """Jacobian of the pattern with respect to global parameters.

        ``d`` maps parameter names of ``jac`` to d(that parameter of each
        reflection)/d(global parameters), arrays or sparse matrices of shape
        (nrefl, nglobal); the result is ``sum(jac[name] @ d[name])``, of shape
        (npts, nglobal): dense when every ``d`` is dense, sparse otherwise.
        """
        if self.jac is None:
            raise ValueError("the pattern was evaluated without its Jacobian")
        total = None
        for name, dn in d.items():
            if name not in self.jac:
                raise KeyError(f"no Jacobian with respect to {name!r}; it has "
                               f"{', '.join(self.jac)}")
            term = self.jac[name] @ dn
            total = term if total is None else total + term
        if total is None:
            raise ValueError("no parameters to chain")
        return total

    def __repr__(self) -> str:
        jac = "None" if self.jac is None else "{" + ", ".join(self.jac) + "}"
        return f"Pattern(npts={self.y.size}, nrefl={self.lo.size}, jac={jac})"


def _table(reflections: Any) -> Callable[[str], Any]:
    """Field getter of a table of reflections (None: no table)."""
    if reflections is None:
        return lambda name: None
    names = getattr(getattr(reflections, "dtype", None), "names", None)
    if names is not None:
        return lambda name: reflections[name] if name in names else None
    if not (hasattr(reflections, "__getitem__") and hasattr(reflections, "__contains__")):
        raise TypeError("reflections must be a mapping of field names to arrays or a "
                        "structured array, not " + type(reflections).__name__)
    return lambda name: reflections[name] if name in reflections else None


def doublet_positions(pos: ArrayLike, wavelengths: Tuple[float, float]
                      ) -> Tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Positions of the second components of a doublet.

    For reflections at 2theta ``pos`` (degrees) for the first wavelength,
    returns ``(pos2, dpos2)``: 2theta2 = 2 asin((lambda2/lambda1) sin(theta1)),
    as ``pattern`` places the second components, and d(2theta2)/d(2theta1);
    both NaN where the second wavelength has no reflection.
    """
    lam1, lam2 = (float(v) for v in wavelengths)
    pos = np.ascontiguousarray(np.atleast_1d(np.asarray(pos, dtype=np.float64)).ravel())
    return _core.doublet(pos, lam2 / lam1)


def pattern(x: ArrayLike, kind: str, reflections: Any = None, *,
            window: float = DEFAULT_WINDOW,
            windows: Union["Pattern", Tuple[ArrayLike, ArrayLike], None] = None,
            wavelengths: Optional[Tuple[float, float]] = None, ratio: float = 0.5,
            jacobian: Union[bool, str, Iterable[str], None] = False,
            threads: Optional[int] = None, out: Optional["Pattern"] = None,
            **fields: ArrayLike) -> Pattern:
    """Calculate a powder pattern of many reflections of one profile kind.

    Parameters
    ----------
    x : array_like, shape (npts,)
        Abscissae, ascending: 2theta in degrees, or time of flight for
        ``epsvoigt``.
    kind : {"psvoigt", "psvfcj", "psvfcjo", "epsvoigt"}
        Profile kind; its shape parameters are ``KINDS[kind]``, in the units of
        the kestrane driver (``pydpsvoigt``, ``pydpsvfcj``, ``pydpsvfcjo``,
        ``pydepsvoigt``).
    reflections : mapping or structured array, optional
        A table of reflections with the fields ``pos`` (2theta in degrees, or
        time of flight), ``intensity`` (the area of the reflection's profile:
        counts times the abscissa's unit as the kind's driver takes it, i.e.
        per centidegree for the 2theta kinds) and the kind's shape parameters.
        Extra fields are ignored.  ``gam``, ``cdgam`` and ``sph`` must not be
        negative, ``alp`` and ``bet`` must be positive.
    **fields : array_like
        The same fields as keywords; these take precedence over the table.
        Every field but ``pos`` may be a scalar shared by all reflections.
    window : float, optional
        Half-width of each reflection's window in FWHM (TCH widths).  Where
        an asymmetric part of width e lowers the maximum the width taken is
        sqrt(FWHM (FWHM + e)), e being the reach of axial divergence, or
        ln 2 (1/alp + 1/bet) for time of flight; the window then also extends
        on the divergent side by that reach, and on each side of a
        time-of-flight peak by the distance over which its exponential falls
        to the level of the cut Lorentzian tail.  The default, 50, cuts the
        tails below 1e-4 of the peak (a Lorentzian at 50 FWHM has fallen to
        1/(1 + 4 * 50**2) of its maximum).
    windows : Pattern or (lo, hi), optional
        Rows to evaluate each reflection over, held from an earlier call over
        the same abscissae and the same number of reflections, instead of
        windows formed from the present positions and widths: a ``Pattern``
        (each component of a doublet over its own rows, when that call had a
        doublet too), or integer arrays ``(lo, hi)`` (every component of
        reflection k over rows ``[lo[k], hi[k])``).  Windows formed afresh
        move with the positions and widths, so the pattern jumps as they
        change; held windows make it one smooth function of the parameters,
        whose derivative is the Jacobian.  Held windows equal to those the
        call would form give the same results, bit for bit.
    wavelengths : (float, float), optional
        A doublet (2theta kinds only): the first and second wavelength.  Each
        reflection is also placed at 2 asin((lambda2/lambda1) sin(theta1)),
        with the same shape parameters: its profile is p1 + ratio p2, each
        Jacobian column the intensity times that profile's derivative (the
        position's through d(2theta2)/d(2theta1)).  Where the second
        wavelength has no angle, the first component stands alone.
    ratio : float, optional
        Intensity of the second component over the first (default 0.5).
    jacobian : bool, str or iterable of str, optional
        True for the Jacobian with respect to every parameter (``pos``,
        ``intensity``, then the shape parameters), or the name or names
        wanted.
    threads : int, optional
        Number of threads, 1 to ``MAX_THREADS`` (256), the calling
        thread among them.  By default as many as the work is worth: the
        calling thread alone below 12,288 window rows of a pseudo-Voigt
        pattern, 6,144 of the axial-divergence kinds and 768 of time of
        flight (where more threads cost more than they save), above that a
        thread for every 8192 rows of a pseudo-Voigt pattern, 2048 of the
        axial-divergence kinds, 64 of time of flight, and at least four; at
        most the cores this process may use (its CPU affinity) and at most
        ``OMP_NUM_THREADS`` where that is set (dask workers set it to 1),
        both read at each call that would take more than one thread.  In a pool of processes, set
        ``OMP_NUM_THREADS`` in each worker, or pass ``threads``, so that the
        processes together do not ask for more threads than there are cores.
    out : Pattern, optional
        An earlier result to write this call's results into, as a fit's
        repeated call does: its ``y`` and each Jacobian matrix's ``data`` are
        overwritten in place, its ``lo``, ``hi`` and the matrices' shared
        structure (``indices``, ``indptr``) kept as they are, so that nothing
        of the results' size is allocated or touched for the first time.  The
        call holds ``out``'s windows (``windows=out`` is implied; other
        windows given must be equal to them) and must want the Jacobian of
        the same parameters, over the same number of points and reflections;
        else ValueError.  Returns ``out`` itself: every array that refers to
        its ``y`` or its matrices' data (``r.y`` kept elsewhere, a view of
        it) sees the new values.

    Returns
    -------
    Pattern
        ``y``, and ``jac`` (a dict of CSC matrices, npts x nrefl) when a
        Jacobian was requested; ``out`` when given.

    Raises
    ------
    ValueError
        Abscissae not ascending or not finite, a reflection parameter not
        finite or outside its domain, lengths that disagree, a bad window,
        windows, ratio, wavelength or thread count.
    TypeError
        A thread count that is not an integer, a jacobian that is not a
        bool, a name or names, an unknown field, an ``out`` that is not a
        Pattern.
    MemoryError
        No memory for the results.
    KeyboardInterrupt
        Ctrl-C during the evaluation ends it.
    """
    if kind not in _KIND_INDEX:
        raise ValueError(f"unknown profile kind {kind!r}; the kinds are "
                         f"{', '.join(KINDS)}")
    # a fit's repeated call into an earlier result, float64 arrays in a dict:
    # the extension checks that it is that and does it, or leaves it to the
    # path below (the same checks, evaluation and errors)
    if out is not None and not fields and windows is None and wavelengths is None and \
            type(reflections) is dict and type(out) is Pattern and \
            _core._refill(x, _KIND_INDEX[kind], reflections, _NAMES[kind], _DOMAINS[kind],
                          window, ratio, jacobian, threads, out) is not None:
        return out
    shape_names = KINDS[kind]
    names = _NAMES[kind]
    if fields and not _NAME_SETS[kind].issuperset(fields):
        unknown = set(fields) - set(names)
        raise TypeError(f"pattern() got unexpected field(s) {', '.join(sorted(unknown))} "
                        f"for kind {kind!r}, whose fields are {', '.join(names)}")
    xa = np.asarray(x, dtype=np.float64)
    if xa.ndim != 1:
        raise ValueError(f"x must be one-dimensional, not of shape {xa.shape}")
    xa = np.ascontiguousarray(xa)

    field = reflections.get if type(reflections) is dict else _table(reflections)
    values = []
    for name in names:
        v = fields[name] if name in fields else field(name)
        if v is None:
            raise ValueError(f"the reflections need the field {name!r} for kind {kind!r}")
        values.append(v)
    pos = np.asarray(values[0], dtype=np.float64)
    if pos.ndim != 1:
        if pos.ndim > 1:
            raise ValueError(f"pos must be one-dimensional, not of shape {pos.shape}")
        pos = pos.reshape(1)
    pos = np.ascontiguousarray(pos)
    m = pos.size

    # float64 arrays of the reflections' length, as a fit passes them, go as
    # they are (shape parameters rounded to float32 by the extension)
    converted = []
    for name, v in zip(names[1:], values[1:]):
        if type(v) is np.ndarray and v.dtype == _F64 and v.ndim == 1 and v.size == m:
            converted.append(np.ascontiguousarray(v))
        elif name == "intensity":
            converted.append(_float64_column(v, name, m))
        else:
            converted.append(_shape_column(v, name, m))
    intensity = converted[0]
    shape = tuple(converted[1:])
    bad = _core._outside(shape, _DOMAINS[kind])
    if bad is not None:
        _refuse_domain(shape_names[bad[0]], shape[bad[0]], bad[1])

    window = float(window)
    if wavelengths is None:
        lambda_ratio = 0.0
    else:
        if not _ANGLE[kind]:
            raise ValueError(f"a doublet needs 2theta abscissae; kind {kind!r} has none")
        lam1, lam2 = (float(v) for v in wavelengths)
        if not (lam1 > 0 and lam2 > 0 and np.isfinite(lam1) and np.isfinite(lam2)):
            raise ValueError(f"wavelengths must be positive and finite, not {wavelengths}")
        lambda_ratio = lam2 / lam1
        if not (lambda_ratio > 0 and np.isfinite(lambda_ratio)):
            raise ValueError(f"the ratio of the wavelengths {wavelengths} is not a positive "
                             f"finite number in double precision: {lambda_ratio}")
    wanted = names if jacobian is True else _wanted(jacobian, names, kind)
    nthreads = threads if type(threads) is int and 1 <= threads <= MAX_THREADS else \
        _threads(threads)
    into = None
    if out is not None:
        into = _into(out, int(xa.size), m, wanted, names, _NAME_SETS[kind])
        if windows is None:
            windows = out
    held = _held(windows, m, lambda_ratio != 0.0)
    sparse = _sparse() if wanted and into is None else None  # before the work: scipy may be missing

    if wanted is names:
        flags = _ALL[kind]
    elif not wanted:
        flags = _NONE[kind]
    else:
        flags = tuple(n in wanted for n in names)
    if out is not None and into is not None:
        _core.evaluate(xa, _KIND_INDEX[kind], pos, intensity, shape, window, lambda_ratio,
                       float(ratio), flags, nthreads, held, into)
        # the rows held are kept as the windows that a later call holds (its
        # own copies of rows given as arrays)
        out._rows = held if held is None or isinstance(windows, Pattern) else tuple(
            a.copy() for a in held)
        out._doublet = lambda_ratio != 0.0
        return out
    y, lo, hi, columns, rows = _core.evaluate(
        xa, _KIND_INDEX[kind], pos, intensity, shape, window, lambda_ratio, float(ratio),
        flags, nthreads, held)
    jac = None
    if wanted:
        jac = _matrices(sparse, (int(xa.size), int(m)), names, columns)
    return Pattern(y, jac, lo, hi, rows, lambda_ratio != 0.0)


def _column(v: Any, name: str, dtype: Any, m: int) -> NDArray[Any]:
    """A field as a contiguous array of m values of dtype (a scalar repeated)."""
    a = np.asarray(v, dtype=dtype)
    if a.ndim == 1 and a.size == m:
        return np.ascontiguousarray(a)
    if a.ndim != 0:
        raise ValueError(f"{name} has shape {a.shape}; the reflections number {m}")
    c = np.empty(m, dtype)
    c[...] = a
    return c


def _float64_column(v: Any, name: str, m: int) -> NDArray[np.float64]:
    """A float64 field's values (beyond float64: refused later as not finite)."""
    if isinstance(v, float) or (isinstance(v, np.ndarray) and v.dtype == _F64):
        return _column(v, name, np.float64, m)
    with np.errstate(over="ignore"):
        return _column(v, name, np.float64, m)


def _shape_column(v: Any, name: str, m: int) -> NDArray[Any]:
    """A shape parameter's values for the extension: float32, or float64
    (a float64 array, or Python floats), which the extension rounds to
    float32 as NumPy casts; other types cast here (beyond float32: refused
    later as not finite)."""
    if isinstance(v, float) or (isinstance(v, np.ndarray) and v.dtype == _F64):
        return _column(v, name, np.float64, m)
    with np.errstate(over="ignore"):
        return _column(v, name, np.float32, m)


def _refuse_domain(name: str, v: NDArray[Any], k: int) -> None:
    """ValueError naming reflection k, whose shape parameter ``name`` (v, or
    v rounded to float32) lies outside its domain."""
    need = "must not be negative" if name in _NON_NEGATIVE else "must be positive"
    with np.errstate(over="ignore"):
        value = float(np.float32(v[k]))
    raise ValueError(f"{name}[{k}] is {value!r}: {name} {need}")


def _into(out: Any, n: int, m: int, wanted: Tuple[str, ...], names: Tuple[str, ...],
          every: FrozenSet[str]) -> Tuple[Any, ...]:
    """The arrays of ``out`` that a call writes into (see _core.evaluate's
    into), after the checks that the extension cannot make: a Pattern of the
    call's size, with a Jacobian of the wanted parameters (every: all the
    kind's names) whose matrices still share one structure."""
    if not isinstance(out, Pattern):
        raise TypeError(f"out must be a Pattern, not {type(out).__name__}")
    y, lo = out.y, out.lo
    if len(y) != n or len(lo) != m:
        raise ValueError(f"out holds {y.size} points and {lo.size} reflections; "
                         f"this call has {n} and {m}")
    jac = out.jac
    if not jac:
        if wanted:
            raise ValueError(f"out holds no Jacobian; this call wants that of "
                             f"{', '.join(dict.fromkeys(wanted))}")
        return y, lo, out.hi, None, None, (None,) * len(names)
    # (every name wanted: a name missing among as many is refused by the
    # extension, its column being None)
    if len(jac) != len(names) if wanted is names else jac.keys() != set(wanted):
        raise ValueError(f"out holds the Jacobian of {', '.join(jac)}; this call wants "
                         f"{', '.join(dict.fromkeys(wanted)) or 'none'}")
    # The matrices' shape goes with their structure: resize gives a matrix
    # a structure of its own first
    indices = indptr = None
    data: List[Any] = []
    for name in names:
        mat = jac.get(name)
        if mat is None:
            data.append(None)
            continue
        if indices is None:
            indices, indptr = mat.indices, mat.indptr
        elif mat.indices is not indices or mat.indptr is not indptr:
            raise ValueError("out's Jacobian matrices no longer share the structure of their "
                             "call (one was restructured, resized or given other arrays)")
        data.append(mat.data)
    return y, lo, out.hi, indices, indptr, tuple(data)


def _wanted(jacobian: Any, names: Tuple[str, ...], kind: str) -> Tuple[str, ...]:
    """The parameters whose Jacobian is wanted."""
    if jacobian is None or isinstance(jacobian, (bool, np.bool_)):
        return names if jacobian else ()
    if isinstance(jacobian, str):
        wanted: Tuple[str, ...] = (jacobian,)
    else:
        try:
            wanted = tuple(jacobian)
        except TypeError:
            raise TypeError("jacobian must be a bool, a parameter name or an iterable of "
                            f"names, not {type(jacobian).__name__}") from None
        if not all(isinstance(w, str) for w in wanted):
            raise TypeError(f"jacobian names must be strings, not {wanted!r}")
    bad = [w for w in wanted if w not in names]
    if bad:
        raise ValueError(f"no Jacobian with respect to {', '.join(map(repr, bad))}; "
                         f"kind {kind!r} has {', '.join(names)}")
    return wanted


def _threads(threads: Any) -> int:
    """The thread count passed to the extension: 0 for its own choice."""
    if threads is None:
        return 0
    if type(threads) is int and 1 <= threads <= MAX_THREADS:
        return threads
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}")
    n = int(threads)
    if not 1 <= n <= MAX_THREADS:
        raise ValueError(f"threads must be between 1 and {MAX_THREADS}, not {n}")
    return n


def _held(windows: Any, m: int, doublet: bool) -> Optional[_Rows]:
    """Each component's rows (lo1, hi1, lo2, hi2) held by ``windows``."""
    if windows is None:
        return None
    if isinstance(windows, Pattern):
        if windows._rows is not None and windows._doublet == doublet:
            rows = windows._rows
            if rows[0].size == m:  # the extension's own arrays, as it made them
                return cast(_Rows, rows)
        else:
            rows = (windows.lo, windows.hi) * 2
        what = "the held pattern's"
    else:
        try:
            lo, hi = windows
        except (TypeError, ValueError):
            raise TypeError("windows must be a Pattern or a pair of arrays (lo, hi), not "
                            f"{type(windows).__name__}") from None
        rows = (lo, hi) * 2
        what = "the windows'"
    out = []
    for r in rows:
        a = np.asarray(r)
        if a.ndim != 1 or a.size != m:
            raise ValueError(f"{what} rows have shape {a.shape}; the reflections number {m}")
        if a.size and a.dtype.kind not in "iu":
            raise TypeError(f"windows rows must be integers, not {a.dtype}")
        out.append(np.ascontiguousarray(a, dtype=np.int64))
    return out[0], out[1], out[2], out[3]


def _copy(mat: Any) -> Any:
    """A shallow copy of a sparse matrix: its attributes, not its arrays."""
    try:
        cls: Any = type(mat)
        new = cls.__new__(cls)
        new.__dict__.update(mat.__dict__)
    except AttributeError:  # pragma: no cover - a class without __dict__
        return copy.copy(mat)
    return new


def _matrices(sparse: Any, shape: Tuple[int, int], names: Tuple[str, ...],
              columns: Any) -> Dict[str, Any]:
    """The wanted Jacobian columns as CSC matrices.  They all have the same
    structure, and share its arrays (indices and indptr, read-only): the
    first is made by _first_matrix; the others are copies of that matrix
    object given data of their own."""
    jac = {}
    first = None
    for name, c in zip(names, columns):
        if c is None:
            continue
        if first is None:
            first = jac[name] = _first_matrix(sparse, shape, c)
            continue
        mat = _copy(first)
        mat.data = c[0]
        jac[name] = mat
    return jac


def _first_matrix(sparse: Any, shape: Tuple[int, int], c: Any) -> Any:
    """A CSC matrix of (data, indices, indptr) ``c``.  The structure is made by
    the extension and valid by construction (rows ascending within each
    column, no duplicates, indptr from 0 to the number of entries), so the
    constructor's checks of it, which cost as much as a small pattern, are
    spared where they can be: the matrix is a copy of a small one made once
    by the constructor, given these arrays and this shape."""
    data, indices, indptr = c
    template = _template(sparse)
    if template is not None and indices.dtype == indptr.dtype:
        mat = _copy(template)
        mat.data = data
        mat.indices = indices
        mat.indptr = indptr
        mat._shape = shape
        return mat
    mat = sparse(c, shape=shape)
    # read-only even where the constructor converted them
    mat.indices.flags.writeable = mat.indptr.flags.writeable = False
    return mat


_TEMPLATES: Dict[type, Any] = {}


def _template(sparse: Any) -> Any:
    """A 1 x 1 matrix of class ``sparse`` made by its constructor, whose
    attributes the Jacobian matrices copy; None where the class keeps its
    shape otherwise than in ``_shape`` (the matrices are then constructed)."""
    if sparse not in _TEMPLATES:
        m = sparse((np.zeros(1), np.zeros(1, np.int32), np.array([0, 1], np.int32)),
                   shape=(1, 1))
        _TEMPLATES[sparse] = m if isinstance(getattr(m, "__dict__", None), dict) and \
            m.__dict__.get("_shape") == (1, 1) else None
    return _TEMPLATES[sparse]
