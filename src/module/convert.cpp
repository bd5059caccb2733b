// Argument conversion: scalars by the integer and real rules, input arrays
// (the caller's own, or a converted copy) with their length checks, and the
// errors of a failed conversion, which carry the routine's message and keep
// the class of the original error.
#include "module/binding.h"

#include <stdio.h>

#include "common/owned.h"

namespace binding {

using kestrane::Owned;

namespace {

Conv long_to_int(PyObject* v, int* out)
{
    int overflow = 0;
    const long x = PyLong_AsLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) return Conv::failed;
    if (overflow || x > 2147483647L || x < -2147483647L - 1) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return Conv::range;
    }
    *out = static_cast<int>(x);
    return Conv::ok;
}

// True when the pending error is not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit ...): it then propagates unchanged, takes no part
// in the fallbacks and keeps its own message.
bool leaves_unchanged()
{
    return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

// Self on an object that obj leads to (its real part, its first element).
template <typename T, Conv (*Self)(PyObject*, T*)>
Conv convert_inner(PyObject* inner, T* out)
{
    const Owned<> held(inner);
    if (!held) return Conv::failed;
    if (Py_EnterRecursiveCall(" while converting an argument") != 0) return Conv::failed;
    const Conv c = Self(held.get(), out);
    Py_LeaveRecursiveCall();
    return c;
}

template <typename T, Conv (*Self)(PyObject*, T*)>
Conv fallback(PyObject* obj, T* out)
{
    if (leaves_unchanged()) return Conv::failed;
    if (PyComplex_Check(obj)) {
        PyErr_Clear();
        // One interned name for every lookup: a fresh string per call would
        // take a new slot of the interpreter's attribute cache each time its
        // address changes.
        static PyObject* const real = PyUnicode_InternFromString("real");
        if (real == nullptr) return Conv::failed;
        return convert_inner<T, Self>(PyObject_GetAttr(obj, real), out);
    }
    if (!PyBytes_Check(obj) && !PyUnicode_Check(obj) && PySequence_Check(obj)) {
        PyErr_Clear();
        return convert_inner<T, Self>(PySequence_GetItem(obj, 0), out);
    }
    return Conv::failed;
}

}  // namespace

Conv to_int(PyObject* obj, int* out)
{
    if (PyLong_Check(obj)) return long_to_int(obj, out);
    const Owned<> v(PyNumber_Long(obj));
    if (v) return long_to_int(v.get(), out);
    return fallback<int, to_int>(obj, out);
}

Conv to_double(PyObject* obj, double* out)
{
    if (PyFloat_Check(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return Conv::ok;
    }
    const Owned<> v(PyNumber_Float(obj));
    if (v) {
        *out = PyFloat_AS_DOUBLE(v.get());
        return Conv::ok;
    }
    return fallback<double, to_double>(obj, out);
}

namespace {

// Raises an exception of class type (kestrane.error when type is null) whose
// message is msg, and returns it (borrowed from the pending error), or null
// when even that failed.  A class that cannot be made from a message alone
// (its constructor wants other arguments, as NumPy's memory error and
// ExceptionGroup do) is replaced by the first class of its method resolution
// order that can, and that is an Exception whenever type is one.
PyObject* raise_as(PyObject* type, const char* msg)
{
    const Owned<> text(PyUnicode_FromString(msg));
    if (!text) return nullptr;
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(type != nullptr ? type : kestrane_error);
    const bool is_exception =
        PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) != 0;
    PyObject* mro = cls->tp_mro;  // a tuple once the class is ready
    const Py_ssize_t nmro = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
    Owned<> exc;
    for (Py_ssize_t k = 0; k < nmro; ++k) {
        PyObject* t = PyTuple_GET_ITEM(mro, k);
        if (!PyExceptionClass_Check(t)) continue;
        if (is_exception && !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t),
                                              reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            continue;
        exc.reset(PyObject_CallOneArg(t, text.get()));
        if (exc && PyExceptionInstance_Check(exc.get())) break;
        exc.reset();
        if (leaves_unchanged()) return nullptr;  // an interrupt while the replacement was made
        PyErr_Clear();
    }
    if (!exc) {
        PyErr_SetString(kestrane_error, msg);
        return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return exc.get();  // borrowed: the pending error holds it
}

}  // namespace

void scalar_failed(const Routine& r, int i, const char* what, Conv code)
{
    if (leaves_unchanged() || code == Conv::range) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    const Owned<> type(t);
    Py_XDECREF(v);  // the new error keeps the class alone
    Py_XDECREF(tb);
    char msg[160];
    snprintf(msg, sizeof msg, "kestrane.%s() %s argument (%s) can't be converted to %s", r.name,
             ordinals[i], r.args[i].name, what);
    raise_as(type.get(), msg);
}

namespace {

// ---------------------------------------------------------------------------

// Checks an array's shape against the declared length n, which it may
// replace (n < 0 accepts any length).  Returns false with ValueError set.
bool check_length(PyArrayObject* arr, npy_intp* n)
{
    const int k = PyArray_NDIM(arr);
    const npy_intp* dims = PyArray_DIMS(arr);
    const npy_intp total = PyArray_SIZE(arr);
    char msg[200];
    if (k == 1) {
        const npy_intp d = dims[0];
        if (*n < 0) {
            *n = d;
            return true;
        }
        if (d >= 2 && d != *n) {
            snprintf(msg, sizeof msg, "%d-th dimension must be fixed to %ld but got %ld\n", 0,
                     static_cast<long>(*n), static_cast<long>(d));
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        }
        const npy_intp expected = *n == 0 ? 1 : *n;
        if (d != expected) {
            snprintf(msg, sizeof msg,
                     "unexpected array size: new_size=%ld, got array with arr_size=%ld\n",
                     static_cast<long>(expected), static_cast<long>(d));
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        }
        return true;
    }
    if (k == 0) {
        if (*n >= 2) {
            snprintf(msg, sizeof msg, "%d-th dimension must be %ld but got 0 (not defined).\n", 0,
                     static_cast<long>(*n));
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        }
        return true;
    }
    int e = 0;
    for (int i = 0; i < k; ++i)
        if (dims[i] >= 2) ++e;
    if (*n >= 0 && e >= 2) {
        snprintf(msg, sizeof msg, "too many axes: %d (effrank=%d), expected rank=%d\n", k, e, 1);
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    }
    int r = 0;
    while (r < k && dims[r] < 2) ++r;
    npy_intp len;
    if (r < k) {
        if (*n < 0) {
            len = dims[r];
        } else if (*n != dims[r]) {
            snprintf(msg, sizeof msg,
                     "%d-th dimension must be fixed to %ld but got %ld (real index=%d)\n", 0,
                     static_cast<long>(*n), static_cast<long>(dims[r]), r);
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        } else {
            len = *n;
        }
        for (int i = r + 1; i < k; ++i)
            if (dims[i] >= 2) len *= dims[i];
    } else {
        len = *n <= 0 ? 1 : *n;
    }
    if (len != total) {
        int w = snprintf(msg, sizeof msg,
                         "unexpected array size: size=%ld, arr_size=%ld, rank=%d, effrank=%d, "
                         "arr.nd=%d, dims=[ %ld ], arr.dims=[",
                         static_cast<long>(len), static_cast<long>(total), 1, e, k,
                         static_cast<long>(len));
        for (int i = 0; i < k && w >= 0 && w < static_cast<int>(sizeof msg); ++i)
            w += snprintf(msg + w, sizeof msg - w, " %ld", static_cast<long>(dims[i]));
        if (w >= 0 && w < static_cast<int>(sizeof msg)) snprintf(msg + w, sizeof msg - w, " ]\n");
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    }
    *n = len;
    return true;
}

}  // namespace

// An input array: the caller's own array when it is native single precision,
// aligned and contiguous, otherwise a converted copy.  New reference or null.
PyArrayObject* convert_input(PyObject* obj, npy_intp n)
{
    if (PyArray_Check(obj)) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        if (!check_length(arr, &n)) return nullptr;
        PyArray_Descr* d = PyArray_DESCR(arr);
        if (d->kind == 'f' && PyArray_ITEMSIZE(arr) == 4 && PyArray_ISALIGNED(arr) &&
            PyArray_IS_F_CONTIGUOUS(arr) && d->byteorder != '>') {
            Py_INCREF(obj);
            return arr;
        }
        Owned<PyArrayObject> copy(reinterpret_cast<PyArrayObject*>(
            PyArray_New(&PyArray_Type, PyArray_NDIM(arr), PyArray_DIMS(arr), NPY_FLOAT, nullptr,
                        nullptr, 0, 1, nullptr)));
        if (!copy || PyArray_CopyInto(copy.get(), arr) < 0) return nullptr;
        return copy.release();
    }
    Owned<PyArrayObject> arr(reinterpret_cast<PyArrayObject*>(
        PyArray_FromAny(obj, PyArray_DescrFromType(NPY_FLOAT), 0, 0,
                        NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr)));
    if (!arr || !check_length(arr.get(), &n)) return nullptr;
    return arr.release();
}

// Replaces the pending error by one of the same type with the routine's
// message, the original becoming its __cause__; an error that is not an
// Exception is left as it is.
void array_failed(const char* what)
{
    if (leaves_unchanged()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (t != nullptr) PyErr_NormalizeException(&t, &v, &tb);
    const Owned<> type(t), trace(tb);
    Owned<> value(v);
    if (value && trace) PyException_SetTraceback(value.get(), trace.get());
    PyObject* exc = raise_as(type.get(), what);
    if (exc != nullptr && value) PyException_SetCause(exc, value.release());  // steals it
}

}  // namespace binding
