// The extension kestrane_patterns._core: argument checks, the result arrays,
// the work with the interpreter lock released, Ctrl-C.  The Python layer
// (__init__.py) converts the caller's arguments and assembles the sparse
// Jacobian from what evaluate returns.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include <numpy/arrayobject.h>

#include "common/owned.h"
#include "common/result_pool.h"
#include "patterns/pattern.h"

namespace kp = kestrane_patterns;

namespace {

// An array object as NumPy's C interface takes it, and its data.
PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }
template <typename T>
T* data_of(PyArrayObject* a)
{
    return static_cast<T*>(PyArray_DATA(a));
}

// arr as a 1-D contiguous aligned array of the given type and, for n >= 0,
// length; else a TypeError or ValueError naming it.
bool take(PyObject* arr, int type, npy_intp n, const char* name, PyArrayObject** out)
{
    if (!PyArray_Check(arr) || PyArray_TYPE(as_array(arr)) != type ||
        PyArray_NDIM(as_array(arr)) != 1 || !PyArray_ISCARRAY_RO(as_array(arr))) {
        PyErr_Format(PyExc_TypeError, "%s must be a 1-D contiguous %s array", name,
                     type == NPY_DOUBLE  ? "float64"
                     : type == NPY_INT64 ? "int64"
                                         : "float32");
        return false;
    }
    if (n >= 0 && PyArray_DIM(as_array(arr), 0) != n) {
        PyErr_Format(PyExc_ValueError, "%s has %zd values; the reflections number %zd", name,
                     static_cast<Py_ssize_t>(PyArray_DIM(as_array(arr), 0)),
                     static_cast<Py_ssize_t>(n));
        return false;
    }
    *out = as_array(arr);
    return true;
}

// A double rounded to single precision as NumPy casts it (to nearest, ties to
// even; beyond the largest float, by more than half its last place, an
// infinity), without the conversion of an out-of-range value, which C++
// leaves undefined.
float single(double d)
{
    const double a = fabs(d);
    if (!(a > double(FLT_MAX))) return float(d);  // in range, or NaN
    // FLT_MAX has an odd last digit: the halfway point rounds to infinity
    const double halfway = double(FLT_MAX) + ldexp(1.0, FLT_MAX_EXP - FLT_MANT_DIG - 1);
    return float(copysign(a < halfway ? double(FLT_MAX) : double(INFINITY), d));
}

// The values of a shape parameter: a 1-D contiguous float32 array of n
// values, used as it is, or a float64 one, rounded to float32 into own.
bool take_shape(PyObject* arr, npy_intp n, const char* name, std::vector<float>& own,
                const float** out)
{
    PyArrayObject* a;
    if (PyArray_Check(arr) && PyArray_TYPE(as_array(arr)) == NPY_DOUBLE) {
        if (!take(arr, NPY_DOUBLE, n, name, &a)) return false;
        const double* v = data_of<const double>(a);
        const npy_intp m = PyArray_DIM(a, 0);
        try {
            own.resize(size_t(m));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        for (npy_intp k = 0; k < m; ++k) own[size_t(k)] = single(v[k]);
        *out = own.data();
        return true;
    }
    if (!take(arr, NPY_FLOAT, n, name, &a)) return false;
    *out = data_of<const float>(a);
    return true;
}

// Shape parameters given in float64, rounded to float32 for the call.
struct Singles {
    std::vector<float> v[kp::kMaxShape];
};

// Owned references released on every path, except while the interpreter lock
// is released (held says so): there the only way out is the end of the thread
// by the interpreter at its exit, and the references are left, never
// released without the lock.
struct Refs {
    // y, indptr, indices, lo, hi, columns, lo1..hi2
    kestrane::OwnedArray<PyObject, 9 + kp::kMaxParams> o;
    bool held = true;
    ~Refs()
    {
        if (held) return;
        for (int i = 0; i < 9 + kp::kMaxParams; ++i) o.release(i);  // left, not released
    }
};

PyObject* new_array(int type, npy_intp n) { return PyArray_SimpleNew(1, &n, type); }

// ---- result buffers kept for the next call ----
//
// A large result is fresh memory from the system, which costs a page fault
// per page on first touch: for a Jacobian that is more than the evaluation
// itself.  Results of kestrane::kPoolMinBytes or more are made on buffers of
// the pool of common/result_pool.h (at most kPoolSlots buffers and
// kPoolBytes bytes kept; this shared object holds a pool of its own), whose
// freed buffers the next call's results reuse.

constexpr const char* kBufferName = "kestrane_patterns.buffer";

void release_buffer(PyObject* capsule)
{
    kestrane::pool_free(PyCapsule_GetPointer(capsule, kBufferName));
}

// A 1-D result array of n elements, large ones on a buffer of the pool.
PyObject* result_array(int type, npy_intp n)
{
    const size_t item = type == NPY_DOUBLE || type == NPY_INT64 ? 8 : 4;
    const size_t bytes = size_t(n) * item;
    if (bytes < kestrane::kPoolMinBytes) return new_array(type, n);
    void* p = kestrane::pool_malloc(bytes);
    if (!p) return PyErr_NoMemory();
    kestrane::Owned<> capsule(PyCapsule_New(p, kBufferName, release_buffer));
    if (!capsule) {
        kestrane::pool_free(p);
        return nullptr;
    }
    kestrane::Owned<> arr(PyArray_SimpleNewFromData(1, &n, type, p));
    if (!arr) return nullptr;
    if (PyArray_SetBaseObject(as_array(arr.get()), capsule.release()) < 0) return nullptr;
    return arr.release();
}

// Ctrl-C while the threads work: the lock is taken back for the signal check.
struct Waiting {
    PyThreadState* ts;
};

// Whether the interpreter is exiting: a thread other than the one that ends
// it is then ended as it takes the lock (or, on some versions, held there
// for ever).
bool finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether poll looks for the interpreter's exit (switched off by tests, to
// take the path of an exit that begins just after the test).
std::atomic<bool> exit_check{true};

// The interpreter exiting cancels the work, the lock not taken: the call
// then ends as soon as its threads stop.  (Should the exit begin between the
// test and the lock, the thread is ended in PyEval_RestoreThread; the work
// copes with that too, see run_job in pattern.cpp.)
bool poll(void* ctx)
{
    Waiting* w = static_cast<Waiting*>(ctx);
    if (exit_check && finalizing()) return true;
    PyEval_RestoreThread(w->ts);
    const int r = PyErr_CheckSignals();
    w->ts = PyEval_SaveThread();
    return r != 0;
}

const char evaluate_doc[] =
    "evaluate(x, kind, pos, intensity, shape, window, lambda_ratio, ratio, wanted, threads,\n"
    "         held=None, into=None)\n"
    "--\n\n"
    "The whole-pattern evaluation behind kestrane_patterns.pattern (use that).\n"
    "x, pos, intensity: float64 arrays; shape: tuple of float32 arrays (or float64,\n"
    "rounded to float32 as NumPy casts), one per shape parameter of the kind;\n"
    "lambda_ratio: second wavelength over the first, or 0 for none; wanted: tuple\n"
    "of booleans, one per Jacobian parameter (position, intensity, shape...); held:\n"
    "None, or each component's rows (lo1, hi1, lo2, hi2) of an earlier call, int64\n"
    "arrays, taken as the windows.  Returns (y, lo, hi,\n"
    "columns, rows): the pattern, each reflection's rows [lo, hi), per parameter\n"
    "None or its Jacobian in compressed columns, (data, indices, indptr), the\n"
    "columns sharing one indices and one indptr array, both read-only; and each\n"
    "component's rows (lo1, hi1, lo2, hi2), (0, 0) where it has none.\n"
    "into: None, or the arrays of an earlier result to write the results into,\n"
    "(y, lo, hi, indices, indptr, data), data a tuple of one float64 array or None\n"
    "per parameter as wanted; the windows must be that result's (lo, hi and the\n"
    "structure are checked against them and left as they are).  The results are\n"
    "then written into those arrays, and evaluate returns None.";

// The arguments of evaluate (see its docstring) as an Input, the wanted
// columns and the thread count, the windows planned; false with an exception.
// intoo receives a last optional argument where fmt has one (evaluate's into).
bool parse(PyObject* args, const char* fmt, kp::Input& in, bool* wanted, bool* any, int* threads,
           kp::Plan& plan, Singles& singles, PyObject** intoo = nullptr)
{
    PyObject *xo, *poso, *into, *shapeo, *wantedo, *heldo = Py_None, *unused = Py_None;
    int kind;
    double window, lambda_ratio, ratio;
    if (!PyArg_ParseTuple(args, fmt, &xo, &kind, &poso, &into, &PyTuple_Type, &shapeo, &window,
                          &lambda_ratio, &ratio, &PyTuple_Type, &wantedo, threads, &heldo,
                          intoo ? intoo : &unused))
        return false;
    if (kind < 0 || kind >= kp::kKinds) {
        PyErr_Format(PyExc_ValueError, "no profile kind %d", kind);
        return false;
    }
    const int ns = kp::kinds[kind].nshape;
    const int np = 2 + ns;
    if (PyTuple_GET_SIZE(shapeo) != ns || PyTuple_GET_SIZE(wantedo) != np) {
        PyErr_Format(PyExc_ValueError, "kind %s takes %d shape parameters", kp::kinds[kind].name,
                     ns);
        return false;
    }
    PyArrayObject *xa, *posa, *inta;
    if (!take(xo, NPY_DOUBLE, -1, "x", &xa) || !take(poso, NPY_DOUBLE, -1, "pos", &posa))
        return false;
    const npy_intp n = PyArray_DIM(xa, 0), m = PyArray_DIM(posa, 0);
    if (!take(into, NPY_DOUBLE, m, "intensity", &inta)) return false;
    if (n > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "a pattern has at most 2**31 - 1 points");
        return false;
    }

    in = kp::Input{};
    in.kind = kp::Kind(kind);
    in.npts = n;
    in.x = data_of<const double>(xa);
    in.nrefl = m;
    in.pos = data_of<const double>(posa);
    in.intensity = data_of<const double>(inta);
    for (int j = 0; j < ns; ++j)
        if (!take_shape(PyTuple_GET_ITEM(shapeo, j), m, kp::kinds[kind].shape[j], singles.v[j],
                        &in.shape[j]))
            return false;
    if (heldo != Py_None) {
        static const char* const names[4] = {"lo1", "hi1", "lo2", "hi2"};
        if (!PyTuple_Check(heldo) || PyTuple_GET_SIZE(heldo) != 4) {
            PyErr_SetString(PyExc_TypeError, "held windows must be a tuple (lo1, hi1, lo2, hi2)");
            return false;
        }
        for (int j = 0; j < 4; ++j) {
            PyArrayObject* a;
            if (!take(PyTuple_GET_ITEM(heldo, j), NPY_INT64, m, names[j], &a)) return false;
            in.held[j] = data_of<const int64_t>(a);
        }
    }
    in.window = window;
    in.doublet = lambda_ratio != 0.0;
    in.lambda_ratio = lambda_ratio;
    in.ratio = ratio;
    *any = false;
    for (int j = 0; j < np; ++j) {
        const int t = PyObject_IsTrue(PyTuple_GET_ITEM(wantedo, j));
        if (t < 0) return false;
        wanted[j] = t != 0;
        *any = *any || wanted[j];
    }
    // 0 asks for the default count (see kp::threads_for)
    if (*threads < 0 || *threads > kp::kMaxThreads) {
        PyErr_Format(PyExc_ValueError, "threads must be between 1 and %d, not %d", kp::kMaxThreads,
                     *threads);
        return false;
    }
    // the windows on as many threads as their work is worth, at most the
    // count asked for; by default the evaluation too, both at most the cores
    // this process may use, which the system is asked for only where a
    // second thread is worth it (a small call's cost)
    int usable = 0;
    const auto capped = [&usable](int want) {
        if (want <= 1) return 1;
        if (usable == 0) usable = kp::usable_threads();
        return std::min(want, usable);
    };
    const int cap = kp::window_threads(n, in.doublet ? 2 * int64_t(m) : int64_t(m),
                                       *threads != 0 ? *threads : kp::kMaxThreads);
    const int window_cap = *threads != 0 ? cap : capped(cap);
    char msg[160];
    try {
        if (kp::plan(in, plan, msg, sizeof msg, window_cap)) {
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    if (*threads == 0)
        *threads = capped(kp::threads_for(in.kind, plan.start[size_t(m)], kp::kMaxThreads));
    return true;
}

// ---- results written into an earlier result's arrays ----

// arr as a 1-D contiguous aligned array of the given type, n elements, and
// writeable where asked; else a TypeError or ValueError naming it.
bool take_out(PyObject* arr, int type, npy_intp n, bool writeable, const char* name)
{
    if (!PyArray_Check(arr) || PyArray_TYPE(as_array(arr)) != type ||
        PyArray_NDIM(as_array(arr)) != 1 || !PyArray_ISCARRAY_RO(as_array(arr))) {
        PyErr_Format(PyExc_TypeError, "out: %s must be a 1-D contiguous %s array", name,
                     type == NPY_DOUBLE  ? "float64"
                     : type == NPY_INT64 ? "int64"
                                         : "int32");
        return false;
    }
    if (PyArray_DIM(as_array(arr), 0) != n) {
        PyErr_Format(PyExc_ValueError, "out: %s has %zd values; this call's has %zd", name,
                     static_cast<Py_ssize_t>(PyArray_DIM(as_array(arr), 0)),
                     static_cast<Py_ssize_t>(n));
        return false;
    }
    if (writeable && !PyArray_ISWRITEABLE(as_array(arr))) {
        PyErr_Format(PyExc_ValueError, "out: %s is read-only", name);
        return false;
    }
    return true;
}

// The arrays of into (see evaluate's docstring), checked against the call:
// sizes and types, the windows lo and hi equal to the plan's, the shared
// structure (read-only; indptr the plan's column starts, each column's first
// and last row its window's), one distinct writeable data array per wanted
// parameter.  With these windows the rows of every entry are those of the
// structure by construction, so it is left as it is.  o receives new
// references: y, indptr, indices, lo, hi, then the data by parameter (as
// Refs holds them); false with an exception.
bool take_into(PyObject* into, const kp::Plan& plan, const bool* wanted, bool any, int np,
               npy_intp n, npy_intp m, PyObject** o)
{
    PyObject *yo, *loo, *hio, *indiceso, *indptro, *datao;
    if (!PyTuple_Check(into) || !PyArg_ParseTuple(into, "OOOOOO!:into", &yo, &loo, &hio, &indiceso,
                                                  &indptro, &PyTuple_Type, &datao)) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "into must be a tuple (y, lo, hi, indices, indptr, data)");
        }
        return false;
    }
    if (!take_out(yo, NPY_DOUBLE, n, true, "y") || !take_out(loo, NPY_INT64, m, false, "lo") ||
        !take_out(hio, NPY_INT64, m, false, "hi"))
        return false;
    const int64_t* lo = data_of<const int64_t>(as_array(loo));
    const int64_t* hi = data_of<const int64_t>(as_array(hio));
    for (npy_intp k = 0; k < m; ++k) {
        if (lo[k] == plan.lo[size_t(k)] && hi[k] == plan.hi[size_t(k)]) continue;
        PyErr_Format(PyExc_ValueError,
                     "out: its windows are not this call's: reflection %zd has rows [%lld, "
                     "%lld) there, [%lld, %lld) here (hold out's windows: windows=out)",
                     static_cast<Py_ssize_t>(k), static_cast<long long>(lo[k]),
                     static_cast<long long>(hi[k]), static_cast<long long>(plan.lo[size_t(k)]),
                     static_cast<long long>(plan.hi[size_t(k)]));
        return false;
    }
    if (PyTuple_GET_SIZE(datao) != np) {
        PyErr_Format(PyExc_ValueError, "out: %zd Jacobian columns for %d parameters",
                     static_cast<Py_ssize_t>(PyTuple_GET_SIZE(datao)), np);
        return false;
    }
    for (int j = 0; j < np; ++j) {
        if ((PyTuple_GET_ITEM(datao, j) != Py_None) != wanted[j]) {
            PyErr_SetString(PyExc_ValueError,
                            "out: its Jacobian is not of the parameters this call wants");
            return false;
        }
    }
    const int64_t slots = plan.start[size_t(m)];
    if (any) {
        const bool wide = slots > INT32_MAX;
        if (!take_out(indptro, wide ? NPY_INT64 : NPY_INT32, m + 1, false, "indptr")) return false;
        const int itype = PyArray_Check(indiceso) && PyArray_TYPE(as_array(indiceso)) == NPY_INT64
                              ? NPY_INT64
                              : NPY_INT32;
        if (!take_out(indiceso, itype, npy_intp(slots), false, "indices")) return false;
        if (PyArray_ISWRITEABLE(as_array(indptro)) || PyArray_ISWRITEABLE(as_array(indiceso))) {
            PyErr_SetString(PyExc_ValueError,
                            "out: the Jacobian's shared structure (indices, indptr) is "
                            "writeable: it is not the structure a call made");
            return false;
        }
        const void* ip = PyArray_DATA(as_array(indptro));
        const void* ix = PyArray_DATA(as_array(indiceso));
        const auto at = [](const void* a, bool w, int64_t i) {
            return w ? static_cast<const int64_t*>(a)[i]
                     : int64_t(static_cast<const int32_t*>(a)[i]);
        };
        for (npy_intp k = 0; k <= m; ++k) {
            const int64_t s0 = plan.start[size_t(k)];
            bool same = at(ip, wide, k) == s0;
            if (same && k < m && plan.hi[size_t(k)] > plan.lo[size_t(k)])
                same = at(ix, itype == NPY_INT64, s0) == plan.lo[size_t(k)] &&
                       at(ix, itype == NPY_INT64, plan.start[size_t(k) + 1] - 1) ==
                           plan.hi[size_t(k)] - 1;
            if (!same) {
                PyErr_Format(PyExc_ValueError,
                             "out: the Jacobian's structure is not that of its windows "
                             "(column %zd)",
                             static_cast<Py_ssize_t>(k));
                return false;
            }
        }
        for (int j = 0; j < np; ++j) {
            PyObject* d = PyTuple_GET_ITEM(datao, j);
            if (d == Py_None) continue;
            if (!take_out(d, NPY_DOUBLE, npy_intp(slots), true, "a Jacobian column's data"))
                return false;
            for (int i = 0; i < j; ++i) {
                PyObject* e = PyTuple_GET_ITEM(datao, i);
                if (e != Py_None && PyArray_DATA(as_array(e)) == PyArray_DATA(as_array(d))) {
                    PyErr_SetString(PyExc_ValueError, "out: two Jacobian columns share their data");
                    return false;
                }
            }
        }
    }
    PyObject* const take[5] = {yo, any ? indptro : nullptr, any ? indiceso : nullptr, loo, hio};
    for (int i = 0; i < 5; ++i) {
        Py_XINCREF(take[i]);
        o[i] = take[i];
    }
    for (int j = 0; j < np; ++j) {
        PyObject* d = PyTuple_GET_ITEM(datao, j);
        if (d == Py_None) continue;
        Py_INCREF(d);
        o[5 + j] = d;
    }
    return true;
}

PyObject* evaluate(PyObject*, PyObject* args)
{
    kp::Input in;
    kp::Plan plan;
    bool wanted[kp::kMaxParams] = {};
    bool any;
    int threads;
    PyObject* into = Py_None;
    Singles singles;
    if (!parse(args, "OiOOO!dddO!i|OO:evaluate", in, wanted, &any, &threads, plan, singles, &into))
        return nullptr;
    const int np = 2 + kp::row(in.kind).nshape;
    const npy_intp n = npy_intp(in.npts), m = npy_intp(in.nrefl);
    const int64_t slots = plan.start[size_t(m)];

    // y, indptr, indices, lo and hi, then the columns
    Refs r;
    const bool in_place = into != Py_None;
    if (in_place) {
        if (!take_into(into, plan, wanted, any, np, n, m, r.o.p)) return nullptr;
    } else {
        r.o[0] = result_array(NPY_DOUBLE, n);
        if (!r.o[0]) return nullptr;
        r.o[3] = new_array(NPY_INT64, m);
        r.o[4] = new_array(NPY_INT64, m);
    }
    PyObject* const rows[2] = {r.o[3], r.o[4]};
    if (!rows[0] || !rows[1]) return nullptr;
    // each component's rows, with which a later call can hold these windows
    // (written in place, the caller keeps the rows it held)
    const std::vector<int64_t>* const comp[4] = {&plan.lo1, &plan.hi1, &plan.lo2, &plan.hi2};
    if (!in_place) {
        for (int j = 0; j < 4; ++j) {
            r.o[5 + kp::kMaxParams + j] = new_array(NPY_INT64, m);
            if (!r.o[5 + kp::kMaxParams + j]) return nullptr;
        }
    }
    if (m > 0 && !in_place) {
        memcpy(PyArray_DATA(as_array(rows[0])), plan.lo.data(), size_t(m) * sizeof(int64_t));
        memcpy(PyArray_DATA(as_array(rows[1])), plan.hi.data(), size_t(m) * sizeof(int64_t));
        for (int j = 0; j < 4; ++j)
            memcpy(PyArray_DATA(as_array(r.o[5 + kp::kMaxParams + j])), comp[j]->data(),
                   size_t(m) * sizeof(int64_t));
    }
    kp::Output out{};
    out.y = data_of<double>(as_array(r.o[0]));
    if (any && in_place) {
        // the structure is kept: the rows of every entry are already there
        for (int j = 0; j < np; ++j)
            if (wanted[j] && j != 1) out.jac[j] = data_of<double>(as_array(r.o[5 + j]));
    } else if (any) {
        const bool wide = slots > INT32_MAX;
        r.o[1] = new_array(wide ? NPY_INT64 : NPY_INT32, m + 1);
        if (!r.o[1]) return nullptr;
        void* ip = PyArray_DATA(as_array(r.o[1]));
        for (npy_intp k = 0; k <= m; ++k) {
            if (wide)
                static_cast<int64_t*>(ip)[k] = plan.start[size_t(k)];
            else
                static_cast<int32_t*>(ip)[k] = int32_t(plan.start[size_t(k)]);
        }
        // the matrices share one structure: one row array, written by the
        // threads, and one indptr
        r.o[2] = result_array(NPY_INT32, slots);
        if (!r.o[2]) return nullptr;
        out.rows = data_of<int32_t>(as_array(r.o[2]));
        for (int j = 0; j < np; ++j) {
            if (!wanted[j]) continue;
            r.o[5 + j] = result_array(NPY_DOUBLE, slots);
            if (!r.o[5 + j]) return nullptr;
            if (j != 1) out.jac[j] = data_of<double>(as_array(r.o[5 + j]));
        }
    }
    // the profiles are kept only as the intensity's column
    if (r.o[5 + 1]) out.profile = data_of<double>(as_array(r.o[5 + 1]));

    Waiting w;
    r.held = false;
    w.ts = PyEval_SaveThread();
    const kp::Status st = kp::evaluate(in, plan, out, threads, poll, &w);
    PyEval_RestoreThread(w.ts);
    r.held = true;
    switch (st) {
        case kp::kDone:
            break;
        case kp::kCancelled:
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            return nullptr;
        case kp::kNoMemory:
            return PyErr_NoMemory();
    }

    if (in_place) Py_RETURN_NONE;
    // each wanted column as (data, indices, indptr), the shared index arrays
    // read-only
    for (int i = 1; i <= 2; ++i)
        if (r.o[i]) PyArray_CLEARFLAGS(as_array(r.o[i]), NPY_ARRAY_WRITEABLE);
    kestrane::Owned<> cols(PyTuple_New(np));
    if (!cols) return nullptr;
    for (int j = 0; j < np; ++j) {
        PyObject* c = r.o[5 + j] ? Py_BuildValue("(OOO)", r.o[5 + j], r.o[2], r.o[1]) : Py_None;
        if (!c) return nullptr;
        if (c == Py_None) Py_INCREF(c);
        PyTuple_SET_ITEM(cols.get(), j, c);
    }
    const int c = 5 + kp::kMaxParams;
    return Py_BuildValue("(OOON(OOOO))", r.o[0], r.o[3], r.o[4], cols.release(), r.o[c], r.o[c + 1],
                         r.o[c + 2], r.o[c + 3]);
}

const char exit_check_doc[] =
    "_exit_check(on)\n"
    "--\n\n"
    "Whether the Ctrl-C poll of a call looks for the interpreter's exit before it\n"
    "takes the lock (default True); returns the previous setting.  For tests: off,\n"
    "a call that the exit overtakes ends with its thread, as when the exit begins\n"
    "just after the look.";

PyObject* set_exit_check(PyObject*, PyObject* arg)
{
    const int on = PyObject_IsTrue(arg);
    if (on < 0) return nullptr;
    const bool was = exit_check.exchange(on != 0);
    return PyBool_FromLong(was);
}

const char default_threads_doc[] =
    "_default_threads(kind, rows)\n"
    "--\n\n"
    "The thread count that evaluate takes for threads=0 on a pattern of the kind\n"
    "(number) whose windows hold rows rows in all: one below the kind's least rows\n"
    "for more, above them one for each so many rows of the kind and at least four,\n"
    "at most the cores this process may use and OMP_NUM_THREADS where it is set.";

PyObject* default_threads(PyObject*, PyObject* args)
{
    int kind;
    long long rows;
    if (!PyArg_ParseTuple(args, "iL:_default_threads", &kind, &rows)) return nullptr;
    if (kind < 0 || kind >= kp::kKinds) {
        PyErr_Format(PyExc_ValueError, "no profile kind %d", kind);
        return nullptr;
    }
    return PyLong_FromLong(kp::threads_for(kp::Kind(kind), rows, kp::usable_threads()));
}

const char drivers_time_doc[] =
    "_drivers_time(x, kind, pos, intensity, shape, window, lambda_ratio, ratio, wanted, threads,\n"
    "              held=None)\n"
    "--\n\n"
    "Seconds spent by the profile evaluations alone of a one-thread evaluate with\n"
    "these arguments (the same driver calls over the same blocks, nothing stored;\n"
    "with derivatives when any of wanted is true): the floor under its time.";

PyObject* drivers_time(PyObject*, PyObject* args)
{
    kp::Input in;
    kp::Plan plan;
    bool wanted[kp::kMaxParams] = {};
    bool any;
    int threads;
    Singles singles;
    if (!parse(args, "OiOOO!dddO!i|O:_drivers_time", in, wanted, &any, &threads, plan, singles))
        return nullptr;
    double t;
    Py_BEGIN_ALLOW_THREADS t = kp::drivers_time(in, plan, any);
    Py_END_ALLOW_THREADS if (t < 0) return PyErr_NoMemory();
    return PyFloat_FromDouble(t);
}

const char outside_doc[] =
    "_outside(shape, codes)\n"
    "--\n\n"
    "The first shape parameter outside its domain: shape a tuple of float32 arrays\n"
    "(or float64, taken as rounded to float32),\n"
    "codes a bytes object of one code per array (0: any value, 1: not negative,\n"
    "2: positive).  Returns (j, k), array j the first in order with a value k\n"
    "outside (the first of that array), or None.  NaN lies within every domain.";

// The first value outside its domain among the arrays of shapeo (see
// _outside): 1 with *j and *k, 0 where there is none, -1 with an exception.
int first_outside(PyObject* shapeo, const char* codes, Py_ssize_t* j, npy_intp* k)
{
    for (*j = 0; *j < PyTuple_GET_SIZE(shapeo); ++*j) {
        if (codes[*j] == 0) continue;
        std::vector<float> own;
        const float* v;
        PyObject* a = PyTuple_GET_ITEM(shapeo, *j);
        if (!take_shape(a, -1, "a shape parameter", own, &v)) return -1;
        const npy_intp m = PyArray_DIM(as_array(a), 0);
        for (*k = 0; *k < m; ++*k)
            if (codes[*j] == 1 ? v[*k] < 0.0f : v[*k] <= 0.0f) return 1;
    }
    return 0;
}

PyObject* outside(PyObject*, PyObject* args)
{
    PyObject *shapeo, *codeso;
    if (!PyArg_ParseTuple(args, "O!O!:_outside", &PyTuple_Type, &shapeo, &PyBytes_Type, &codeso))
        return nullptr;
    if (PyBytes_GET_SIZE(codeso) != PyTuple_GET_SIZE(shapeo)) {
        PyErr_SetString(PyExc_ValueError, "one code per array");
        return nullptr;
    }
    Py_ssize_t j;
    npy_intp k;
    const int r = first_outside(shapeo, PyBytes_AS_STRING(codeso), &j, &k);
    if (r < 0) return nullptr;
    if (r > 0) return Py_BuildValue("(nn)", j, k);
    Py_RETURN_NONE;
}

// ---- a fit's repeated call, without the Python layer ----

const char refill_doc[] =
    "_refill(x, kind, reflections, names, codes, window, ratio, jacobian, threads, out)\n"
    "--\n\n"
    "kestrane_patterns.pattern(x, kind, reflections, window=window, ratio=ratio,\n"
    "jacobian=jacobian, threads=threads, out=out) where that call takes its plainest\n"
    "path (kind the kind's number, names its field names, codes their domains as\n"
    "for _outside; reflections a dict; out a Pattern): every field a 1-D contiguous\n"
    "float64 array of native byte order, as many as the positions, the shape\n"
    "parameters within their domains; window and ratio floats, jacobian True or\n"
    "False, threads None or an int from 1 to MAX_THREADS; out holding the windows\n"
    "of a call without a doublet and the arrays of a result that pattern would\n"
    "write into, as it checks them.  Then does what that call does (the same\n"
    "evaluation, the same errors from it) and returns out; otherwise returns None,\n"
    "having done nothing, and pattern's own path takes the call.";

// Whether o is a 1-D C-contiguous float64 array of native byte order, as the
// Python layer passes such an array on unchanged.
bool plain_column(PyObject* o)
{
    if (!PyArray_CheckExact(o)) return false;
    PyArrayObject* a = as_array(o);
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_NDIM(a) == 1 && PyArray_ISCARRAY_RO(a) &&
           PyArray_ISNOTSWAPPED(a);
}

PyObject* new_ref(PyObject* o)
{
    Py_INCREF(o);
    return o;
}

// None where an attribute that _refill reads is missing (pattern's own path
// then raises what it raises); null with any other exception.
PyObject* missing()
{
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// The attribute names that _refill reads, made once.
struct Names {
    PyObject *rows, *doublet, *y, *lo, *hi, *jac, *indices, *indptr, *data;
};
Names* attribute_names()
{
    static Names names;
    static bool made = false;
    if (!made) {
        PyObject** const at[] = {&names.rows, &names.doublet, &names.y,      &names.lo,  &names.hi,
                                 &names.jac,  &names.indices, &names.indptr, &names.data};
        const char* const text[] = {"_rows", "_doublet", "y",      "lo",  "hi",
                                    "jac",   "indices",  "indptr", "data"};
        for (size_t i = 0; i < sizeof at / sizeof at[0]; ++i) {
            if (*at[i]) continue;
            *at[i] = PyUnicode_InternFromString(text[i]);
            if (!*at[i]) return nullptr;
        }
        made = true;
    }
    return &names;
}

PyObject* refill(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 10) {
        PyErr_SetString(PyExc_TypeError, "_refill takes 10 arguments");
        return nullptr;
    }
    PyObject *x = args[0], *refl = args[2], *fields = args[3], *codes = args[4];
    PyObject *windowo = args[5], *ratioo = args[6], *jacobian = args[7], *threadso = args[8];
    PyObject* out = args[9];
    const long kind = PyLong_Check(args[1]) ? PyLong_AsLong(args[1]) : -1;
    if (kind < 0 || kind >= kp::kKinds || !PyDict_CheckExact(refl) || !PyTuple_Check(fields) ||
        !PyBytes_Check(codes)) {
        if (PyErr_Occurred()) return nullptr;
        PyErr_SetString(PyExc_TypeError, "_refill: a kind number, a dict, names and codes");
        return nullptr;
    }
    const int np = 2 + kp::kinds[kind].nshape;
    if (PyTuple_GET_SIZE(fields) != np || PyBytes_GET_SIZE(codes) != np - 2) {
        PyErr_SetString(PyExc_ValueError, "_refill: the kind's names and codes");
        return nullptr;
    }
    Names* const names = attribute_names();
    if (!names) return nullptr;
    // the plain path, or None
    if (!plain_column(x) || !PyFloat_CheckExact(windowo) || !PyFloat_CheckExact(ratioo) ||
        (jacobian != Py_True && jacobian != Py_False) ||
        (threadso != Py_None && !PyLong_CheckExact(threadso)))
        Py_RETURN_NONE;
    const bool want = jacobian == Py_True;
    long threads = 0;
    if (threadso != Py_None) {
        int overflow;
        threads = PyLong_AsLongAndOverflow(threadso, &overflow);
        if (threads == -1 && PyErr_Occurred()) return nullptr;
        if (overflow || threads < 1 || threads > kp::kMaxThreads) Py_RETURN_NONE;
    }
    // the fields, held here (out's attributes, read below, may run code of any kind)
    kestrane::Owned<> held[kp::kMaxParams];
    PyObject* column[kp::kMaxParams];
    for (int j = 0; j < np; ++j) {
        column[j] = PyDict_GetItemWithError(refl, PyTuple_GET_ITEM(fields, j));
        if (!column[j]) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        }
        held[j] = kestrane::Owned<>(new_ref(column[j]));
        if (!plain_column(column[j]) ||
            PyArray_DIM(as_array(column[j]), 0) != PyArray_DIM(as_array(column[0]), 0))
            Py_RETURN_NONE;
    }
    const npy_intp m = PyArray_DIM(as_array(column[0]), 0);
    kestrane::Owned<> shape(PyTuple_New(np - 2));
    if (!shape) return nullptr;
    for (int j = 2; j < np; ++j) PyTuple_SET_ITEM(shape.get(), j - 2, new_ref(column[j]));
    Py_ssize_t bj;
    npy_intp bk;
    const int bad = first_outside(shape.get(), PyBytes_AS_STRING(codes), &bj, &bk);
    if (bad < 0) return nullptr;
    if (bad > 0) Py_RETURN_NONE;
    // out: the windows it holds, and the arrays written into
    kestrane::Owned<> doublet(PyObject_GetAttr(out, names->doublet));
    kestrane::Owned<> rows(doublet ? PyObject_GetAttr(out, names->rows) : nullptr);
    kestrane::Owned<> y(rows ? PyObject_GetAttr(out, names->y) : nullptr);
    kestrane::Owned<> lo(y ? PyObject_GetAttr(out, names->lo) : nullptr);
    kestrane::Owned<> hi(lo ? PyObject_GetAttr(out, names->hi) : nullptr);
    kestrane::Owned<> jac(hi ? PyObject_GetAttr(out, names->jac) : nullptr);
    if (!jac) return missing();
    if (doublet.get() != Py_False || !PyTuple_CheckExact(rows.get()) ||
        PyTuple_GET_SIZE(rows.get()) != 4 || !PyArray_Check(PyTuple_GET_ITEM(rows.get(), 0)) ||
        PyArray_SIZE(as_array(PyTuple_GET_ITEM(rows.get(), 0))) != m ||
        !PyArray_CheckExact(y.get()) || PyArray_NDIM(as_array(y.get())) != 1 ||
        PyArray_DIM(as_array(y.get()), 0) != PyArray_DIM(as_array(x), 0) ||
        !PyArray_CheckExact(lo.get()) || PyArray_NDIM(as_array(lo.get())) != 1 ||
        PyArray_DIM(as_array(lo.get()), 0) != m)
        Py_RETURN_NONE;
    kestrane::Owned<> data(PyTuple_New(np));
    if (!data) return nullptr;
    kestrane::Owned<> indices, indptr;
    if (!want) {
        // a result without a Jacobian
        if (jac.get() != Py_None &&
            !(PyDict_CheckExact(jac.get()) && PyDict_GET_SIZE(jac.get()) == 0))
            Py_RETURN_NONE;
        for (int j = 0; j < np; ++j) {
            Py_INCREF(Py_None);
            PyTuple_SET_ITEM(data.get(), j, Py_None);
        }
        indices = kestrane::Owned<>(new_ref(Py_None));
        indptr = kestrane::Owned<>(new_ref(Py_None));
    } else {
        // one matrix a parameter, all of one structure
        if (!PyDict_CheckExact(jac.get()) || PyDict_GET_SIZE(jac.get()) != np) Py_RETURN_NONE;
        for (int j = 0; j < np; ++j) {
            PyObject* mat = PyDict_GetItemWithError(jac.get(), PyTuple_GET_ITEM(fields, j));
            if (!mat) {
                if (PyErr_Occurred()) return nullptr;
                Py_RETURN_NONE;
            }
            if (mat == Py_None) Py_RETURN_NONE;
            const kestrane::Owned<> keep(new_ref(mat));
            kestrane::Owned<> ix(PyObject_GetAttr(mat, names->indices));
            kestrane::Owned<> ip(ix ? PyObject_GetAttr(mat, names->indptr) : nullptr);
            PyObject* d = ip ? PyObject_GetAttr(mat, names->data) : nullptr;
            if (!d) return missing();
            PyTuple_SET_ITEM(data.get(), j, d);
            if (j == 0) {
                indices = std::move(ix);
                indptr = std::move(ip);
            } else if (ix.get() != indices.get() || ip.get() != indptr.get()) {
                Py_RETURN_NONE;
            }
        }
    }
    kestrane::Owned<> flags(PyTuple_New(np));
    if (!flags) return nullptr;
    for (int j = 0; j < np; ++j) PyTuple_SET_ITEM(flags.get(), j, new_ref(jacobian));
    kestrane::Owned<> into(
        PyTuple_Pack(6, y.get(), lo.get(), hi.get(), indices.get(), indptr.get(), data.get()));
    if (!into) return nullptr;
    kestrane::Owned<> none(PyFloat_FromDouble(0.0));  // no second wavelength
    kestrane::Owned<> count(none ? PyLong_FromLong(threads) : nullptr);
    kestrane::Owned<> call(count ? PyTuple_Pack(12, x, args[1], column[0], column[1], shape.get(),
                                                windowo, none.get(), ratioo, flags.get(),
                                                count.get(), rows.get(), into.get())
                                 : nullptr);
    if (!call) return nullptr;
    kestrane::Owned<> done(evaluate(nullptr, call.get()));
    if (!done) return nullptr;
    return new_ref(out);
}

const char doublet_doc[] =
    "doublet(pos, lambda_ratio)\n"
    "--\n\n"
    "The second components of a doublet, as evaluate places them: for each 2theta in\n"
    "pos (float64 array), the angle for the wavelength lambda_ratio times the first\n"
    "and its derivative with respect to the first angle; both NaN where there is\n"
    "none.";

PyObject* doublet(PyObject*, PyObject* args)
{
    PyObject* poso;
    double r;
    if (!PyArg_ParseTuple(args, "Od:doublet", &poso, &r)) return nullptr;
    PyArrayObject* posa;
    if (!take(poso, NPY_DOUBLE, -1, "pos", &posa)) return nullptr;
    const npy_intp m = PyArray_DIM(posa, 0);
    Refs refs;
    refs.o[0] = new_array(NPY_DOUBLE, m);
    refs.o[1] = new_array(NPY_DOUBLE, m);
    if (!refs.o[0] || !refs.o[1]) return nullptr;
    const double* pos = data_of<const double>(posa);
    double* tt2 = data_of<double>(as_array(refs.o[0]));
    double* d = data_of<double>(as_array(refs.o[1]));
    for (npy_intp k = 0; k < m; ++k)
        if (!kp::bragg2(pos[k], r, &tt2[k], &d[k])) tt2[k] = d[k] = Py_NAN;
    return Py_BuildValue("(OO)", refs.o[0], refs.o[1]);
}

// ---- the thread pool alone, for its tests ----

// A job of pieces that each take about piece_ns of a processor's time,
// counting how often each piece and each worker slot is taken; cancelled
// by itself after piece cancel_at when that is a piece.
struct CountJob final : kestrane::Job {
    int64_t pieces, cancel_at, piece_ns;
    std::atomic<int64_t> next{0};
    std::unique_ptr<std::atomic<int>[]> runs, slots;
    CountJob(int64_t n, int64_t cancel, int64_t ns)
        : pieces(n),
          cancel_at(cancel),
          piece_ns(ns),
          runs(new std::atomic<int>[size_t(n)]),
          slots(new std::atomic<int>[kp::kMaxThreads])
    {
        for (int64_t k = 0; k < n; ++k) runs[size_t(k)] = 0;
        for (int w = 0; w < kp::kMaxThreads; ++w) slots[size_t(w)] = 0;
    }
    void work(void*, kestrane::Caller* c, int slot) override
    {
        slots[size_t(slot)].fetch_add(1);
        while (!cancel.load(std::memory_order_relaxed)) {
            const int64_t k = next.fetch_add(1);
            if (k >= pieces) break;
            runs[size_t(k)].fetch_add(1);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::nanoseconds(piece_ns);
            while (std::chrono::steady_clock::now() < until) kestrane::cpu_relax();
            if (k == cancel_at) kestrane::stop(*this, kp::kCancelled);
            kestrane::check(*this, c);
        }
    }
};

const char pool_check_doc[] =
    "_pool_check(pieces, threads, piece_ns=0, cancel_at=-1)\n"
    "--\n\n"
    "Runs a job of pieces on the calling thread and threads - 1 threads of the pool,\n"
    "with the interpreter lock released and Ctrl-C polled as evaluate polls it:\n"
    "each piece takes about piece_ns nanoseconds, and the job cancels itself after\n"
    "piece cancel_at.  Returns (status, runs, slots): 0 done, 1 cancelled; how\n"
    "often each piece ran; how often each worker slot was taken.  For the tests\n"
    "of the pool.";

PyObject* pool_check(PyObject*, PyObject* args)
{
    long long pieces, piece_ns = 0, cancel_at = -1;
    int threads;
    if (!PyArg_ParseTuple(args, "Li|LL:_pool_check", &pieces, &threads, &piece_ns, &cancel_at))
        return nullptr;
    if (pieces < 0 || threads < 1 || threads > kp::kMaxThreads) {
        PyErr_SetString(PyExc_ValueError, "pieces >= 0 and threads from 1 to MAX_THREADS");
        return nullptr;
    }
    std::unique_ptr<CountJob> j;
    try {
        j.reset(new CountJob(pieces, cancel_at, piece_ns));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Waiting w;
    w.ts = PyEval_SaveThread();
    kestrane::run_job(*j, threads, nullptr, poll, &w);
    PyEval_RestoreThread(w.ts);
    if (PyErr_Occurred()) return nullptr;  // Ctrl-C
    kestrane::Owned<> runs(PyList_New(Py_ssize_t(pieces)));
    kestrane::Owned<> slots(PyList_New(threads));
    if (!runs || !slots) return nullptr;
    for (long long k = 0; k < pieces; ++k) {
        PyObject* v = PyLong_FromLong(j->runs[size_t(k)].load());
        if (!v) return nullptr;
        PyList_SET_ITEM(runs.get(), Py_ssize_t(k), v);
    }
    for (int w = 0; w < threads; ++w) {
        PyObject* v = PyLong_FromLong(j->slots[size_t(w)].load());
        if (!v) return nullptr;
        PyList_SET_ITEM(slots.get(), w, v);
    }
    return Py_BuildValue("(iNN)", int(j->status.load()), runs.release(), slots.release());
}

PyMethodDef methods[] = {
    {"evaluate", evaluate, METH_VARARGS, evaluate_doc},
    {"doublet", doublet, METH_VARARGS, doublet_doc},
    {"_outside", outside, METH_VARARGS, outside_doc},
    {"_refill", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(refill)),
     METH_FASTCALL, refill_doc},
    {"_drivers_time", drivers_time, METH_VARARGS, drivers_time_doc},
    {"_exit_check", set_exit_check, METH_O, exit_check_doc},
    {"_default_threads", default_threads, METH_VARARGS, default_threads_doc},
    {"_pool_check", pool_check, METH_VARARGS, pool_check_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "kestrane_patterns._core",
    "Whole-pattern evaluation of the kestrane profiles on threads of its own.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

namespace {

void at_exit_close()
{
    kp::stop_threads();
    kestrane::pool_close();
}

}  // namespace

PyMODINIT_FUNC PyInit__core(void)
{
    import_array1(nullptr);
    // at the interpreter's exit the pool's threads end and the kept buffers
    // go back; results freed after that are freed at once.  A first import, or one in a new interpreter
    // after another's exit (which ran the exit function): registered anew.
    static bool at_exit = false;
    if (kestrane::pool_open() || !at_exit) {
        if (Py_AtExit(at_exit_close) < 0) {
            PyErr_SetString(PyExc_RuntimeError, "no room for the module's exit function");
            return nullptr;
        }
        at_exit = true;
    }
    kestrane::Owned<> mod(PyModule_Create(&moduledef));
    if (!mod) return nullptr;
    // kinds: ((name, (shape parameter names...), angle-dispersive), ...) by kind number
    kestrane::Owned<> kinds(PyTuple_New(kp::kKinds));
    if (!kinds) return nullptr;
    for (int k = 0; k < kp::kKinds; ++k) {
        kestrane::Owned<> names(PyTuple_New(kp::kinds[k].nshape));
        if (!names) return nullptr;
        for (int j = 0; j < kp::kinds[k].nshape; ++j) {
            PyObject* name = PyUnicode_FromString(kp::kinds[k].shape[j]);
            if (!name) return nullptr;
            PyTuple_SET_ITEM(names.get(), j, name);
        }
        PyObject* row = Py_BuildValue("(sNO)", kp::kinds[k].name, names.release(),
                                      kp::kinds[k].angle ? Py_True : Py_False);
        if (!row) return nullptr;
        PyTuple_SET_ITEM(kinds.get(), k, row);
    }
    if (PyModule_AddObject(mod.get(), "kinds", kinds.get()) < 0) return nullptr;
    kinds.release();  // the module's reference now
    if (PyModule_AddIntConstant(mod.get(), "MAX_THREADS", kp::kMaxThreads) < 0) return nullptr;
    return mod.release();
}
