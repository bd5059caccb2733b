// The call of a routine object: its arguments bound to the routine's
// parameters and converted in the table's order, its result arrays made
// (large ones from the pool of result buffers, through NumPy's memory-handler
// interface), the driver called on the schedule of schedule.h, and the
// results returned.
#include "module/binding.h"

#include <stdio.h>

#include "common/owned.h"
#include "common/result_pool.h"
#include "module/schedule.h"

namespace binding {

using kestrane::Owned;
using kestrane::OwnedArray;

namespace {

// NumPy's memory-handler interface, from API feature version 0x0f (NumPy
// 1.22): an array made while a handler capsule is the current one takes its
// data from that handler and keeps the capsule, to free the data through it.
// The module's own large results are made so with the handler of
// common/result_pool.h; with an older NumPy, pool_capsule stays null and they
// come from NumPy's own allocation.
constexpr unsigned kHandlerFeature = 0xf;
constexpr int kSetHandlerSlot = 304;  // PyDataMem_SetHandler in NumPy's table

using SetHandlerFn = PyObject* (*)(PyObject*);
PyObject* pool_capsule = nullptr;  // kept for good: arrays may outlive the module

// Read from the table at each use, not at import: nothing is read from
// NumPy's table before a routine is called.
PyObject* set_handler(PyObject* handler)
{
    return reinterpret_cast<SetHandlerFn>(PyArray_API[kSetHandlerSlot])(handler);
}

void* pool_handler_malloc(void*, size_t size) { return kestrane::pool_malloc(size); }
void* pool_handler_calloc(void*, size_t nelem, size_t elsize)
{
    return kestrane::pool_calloc(nelem, elsize);
}
void* pool_handler_realloc(void*, void* ptr, size_t size)
{
    return kestrane::pool_realloc(ptr, size);
}
void pool_handler_free(void*, void* ptr, size_t) { kestrane::pool_free(ptr); }

PyDataMem_Handler pool_handler = {
    "kestrane_result_pool",
    1,
    {nullptr, pool_handler_malloc, pool_handler_calloc, pool_handler_realloc, pool_handler_free},
};

void close_pool() { kestrane::pool_close(); }

PyObject* new_float_array(npy_intp n)
{
    return PyArray_New(&PyArray_Type, 1, &n, NPY_FLOAT, nullptr, nullptr, 0, 1, nullptr);
}

// A float array of n elements whose data comes from the pool.  The handler
// is set in a copy of the current context, entered for this one creation,
// so that no other allocation, in this context or any other, sees it, and
// the caller's context is left exactly as it was.  Where the copy cannot be
// entered or the handler set, NumPy's own allocation serves.
PyObject* new_pooled_array(npy_intp n)
{
    const Owned<> ctx(PyContext_CopyCurrent());
    if (!ctx || PyContext_Enter(ctx.get()) != 0) {
        PyErr_Clear();
        return new_float_array(n);
    }
    const Owned<> old(set_handler(pool_capsule));
    PyObject* res = old ? new_float_array(n) : nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyContext_Exit(ctx.get()) != 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (!old) {  // the handler could not be set
        PyErr_Clear();
        return new_float_array(n);
    }
    return res;
}

// A result of n single-precision elements, zero-filled by call_driver.  New
// reference or null.
PyArrayObject* create_result(npy_intp n)
{
    if (n < 0) {
        PyErr_Format(PyExc_ValueError,
                     "failed to create intent(cache|hide)|optional array-- must have defined "
                     "dimensions but got (%ld,)",
                     static_cast<long>(n));
        return nullptr;
    }
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    PyObject* res = pool_capsule != nullptr && bytes >= kestrane::kPoolMinBytes
                        ? new_pooled_array(n)
                        : new_float_array(n);
    return reinterpret_cast<PyArrayObject*>(res);
}

// Binds positional and keyword arguments to the routine's parameters.  The
// plain positional call is bound directly; anything else goes through the
// interpreter's standard parser, which also gives the standard errors.
bool bind(const Routine& r, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          PyObject** argv)
{
    const int na = nargs(r);
    if (kwnames == nullptr && nargsf == na) {
        for (int i = 0; i < na; ++i) argv[i] = args[i];
        return true;
    }
    const Owned<> tuple(PyTuple_New(nargsf));
    if (!tuple) return false;
    for (Py_ssize_t i = 0; i < nargsf; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    Owned<> kw;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        kw.reset(PyDict_New());
        if (!kw) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(kw.get(), PyTuple_GET_ITEM(kwnames, i), args[nargsf + i]) < 0)
                return false;
    }
    char* kwlist[kMaxArgs + 1] = {};
    for (int i = 0; i < na; ++i) kwlist[i] = const_cast<char*>(r.args[i].name);
    PyObject* p[kMaxArgs] = {};
    // The bound objects stay alive through args for the rest of the call.
    if (!PyArg_ParseTupleAndKeywords(tuple.get(), kw.get(), text_of(&r).format.c_str(), kwlist,
                                     &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]))
        return false;
    for (int i = 0; i < na; ++i) argv[i] = p[i];
    return true;
}

}  // namespace

// Sets up the pool's handler where NumPy has the interface.  Returns -1 with
// an error set only when it has and the capsule cannot be made.
int init_pool_handler(unsigned feature)
{
    if (feature < kHandlerFeature) return 0;
    // A first import, or one in a new interpreter after the exit of another
    // (whose capsule went with it): a capsule and an exit function of its own.
    if (kestrane::pool_open() || pool_capsule == nullptr) {
        pool_capsule = PyCapsule_New(&pool_handler, "mem_handler", nullptr);
        if (pool_capsule == nullptr) return -1;
        // At the interpreter's exit the pool frees its buffers; arrays freed
        // later still free theirs, straight to the C library.
        Py_AtExit(close_pool);
    }
    return 0;
}

// The arguments bound to the parameters; the scalars converted, then the
// input arrays, then the results made, each in the table's order; the driver
// called; the results returned: one array, or a tuple of them.  One function,
// so that the compiler keeps the path of every call in one piece: with the
// conversions and the results in a function of their own, which it would not
// inline, one-point calls took up to 3 % longer.
PyObject* fortran_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames)
{
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, kOneInterpreter);
        return nullptr;
    }
    const Routine& r = *fortran(self)->def;
    PyObject* argv[kMaxArgs];
    if (!bind(r, args, PyVectorcall_NARGS(nargsf), kwnames, argv)) return nullptr;
    const int na = nargs(r);
    const int nr = nresults(r);
    union Scalar {
        int i;
        float f;
    };
    Scalar scalar[kMaxArgs];
    OwnedArray<PyArrayObject, kMaxArgs> arrays;
    OwnedArray<PyArrayObject, kMaxResults> results;
    void* dargs[kMaxArgs + kMaxResults];
    size_t bytes[kMaxResults];
    char msg[160];

    for (int i = 0; i < na; ++i) {
        const Arg& a = r.args[i];
        if (a.kind == ArgKind::Int) {
            const Conv c = to_int(argv[i], &scalar[i].i);
            if (c != Conv::ok) {
                scalar_failed(r, i, "int", c);
                return nullptr;
            }
        } else if (a.kind == ArgKind::Real) {
            double v;
            const Conv c = to_double(argv[i], &v);
            if (c != Conv::ok) {
                scalar_failed(r, i, "float", c);
                return nullptr;
            }
            scalar[i].f = static_cast<float>(v);
        }
        dargs[i] = &scalar[i];
    }
    for (int i = 0; i < na; ++i) {
        const Arg& a = r.args[i];
        if (a.kind != ArgKind::Array) continue;
        arrays[i] = convert_input(argv[i], scalar[a.len].i);
        if (arrays[i] == nullptr) {
            snprintf(msg, sizeof msg,
                     "failed in converting %s argument `%s' of kestrane.%s to C/Fortran array",
                     ordinals[i], a.name, r.name);
            array_failed(msg);
            return nullptr;
        }
        dargs[i] = PyArray_DATA(arrays[i]);
    }
    for (int i = 0; i < nr; ++i) {
        const Arg& a = r.results[i];
        results[i] = create_result(scalar[a.len].i);
        if (results[i] == nullptr) {
            snprintf(msg, sizeof msg,
                     "failed in converting hidden `%s' of kestrane.%s to C/Fortran array", a.name,
                     r.name);
            array_failed(msg);
            return nullptr;
        }
        dargs[na + i] = PyArray_DATA(results[i]);
        bytes[i] = static_cast<size_t>(PyArray_NBYTES(results[i]));
    }
    if (call_driver(r, dargs, na, nr, bytes, msg, sizeof msg) != 0) {
        PyErr_SetString(kestrane_error, msg);
        return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (nr == 1) return reinterpret_cast<PyObject*>(results.release(0));
    PyObject* out = PyTuple_New(nr);
    if (out == nullptr) return nullptr;
    for (int i = 0; i < nr; ++i)
        PyTuple_SET_ITEM(out, i, reinterpret_cast<PyObject*>(results.release(i)));
    return out;
}

}  // namespace binding
