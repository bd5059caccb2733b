// The extension module kestrane: its initialisation (NumPy's C interface
// fetched and checked, the module's attributes, the exception class, the
// table checked and a routine object for each row) and the refusals of a
// second interpreter and of a free-threaded interpreter without its lock.
#define KESTRANE_FETCHES_NUMPY
#include "module/binding.h"

#include "common/owned.h"

namespace binding {

using kestrane::Owned;

PyObject* kestrane_error = nullptr;

namespace {

constexpr unsigned kAbiNumpy1 = 0x1000009;
constexpr unsigned kAbiNumpy2 = 0x2000000;
constexpr unsigned kMinFeature = 0xe;

// Fetches NumPy's interface table and checks its ABI, feature version and
// byte order.  Returns -1 with the specific error set.
int import_numpy()
{
    Owned<> mod(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!mod && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        mod.reset(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    if (!mod) return -1;
    const Owned<> c(PyObject_GetAttrString(mod.get(), "_ARRAY_API"));
    if (!c) {
        PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        return -1;
    }
    if (!PyCapsule_CheckExact(c.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return -1;
    }
    // The table lives as long as NumPy's module, which the interpreter keeps.
    PyArray_API = static_cast<void**>(PyCapsule_GetPointer(c.get(), nullptr));
    if (PyArray_API == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    const unsigned abi = PyArray_GetNDArrayCVersion();
    if (abi != kAbiNumpy1 && abi != kAbiNumpy2) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     kAbiNumpy1, abi);
        return -1;
    }
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < kMinFeature) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     kMinFeature, feature);
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
    const int endian = PyArray_GetEndianness();
    if (endian == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
    if (endian != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different "
                        "endianness at runtime");
        return -1;
    }
    return init_pool_handler(feature);
}

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "kestrane", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

int set_string(PyObject* dict, const char* key, const char* value)
{
    const Owned<> s(PyUnicode_FromString(value));
    if (!s) return -1;
    return PyDict_SetItemString(dict, key, s.get());
}

#ifdef Py_GIL_DISABLED
// A free-threaded interpreter turns its lock back on when it loads a module
// that does not declare itself safe without it, as this one does not, unless
// the user forced the lock off (sys.flags.gil == 0).  Then the caches would
// be raced on: refuse.  Returns 0, or -1 with ImportError set.
int gil_forced_off()
{
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    const Owned<> gil(flags != nullptr ? PyObject_GetAttrString(flags, "gil") : nullptr);
    if (!gil) {
        PyErr_Clear();
        return 0;
    }
    if (!PyLong_Check(gil.get()) || PyLong_AsLong(gil.get()) != 0) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "module kestrane needs the global interpreter lock, which is disabled");
    return -1;
}
#endif

}  // namespace

}  // namespace binding

using namespace binding;

PyMODINIT_FUNC PyInit_kestrane(void)
{
    // Initialisation runs once per process, in the main interpreter: it sets
    // the process-wide pointers (exception class, NumPy's table) that every
    // routine uses.
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, kOneInterpreter);
        return nullptr;
    }
#ifdef Py_GIL_DISABLED
    if (gil_forced_off() != 0) return nullptr;
#endif
    Owned<> m(PyModule_Create(&moduledef));
    if (!m || ready_type() < 0) return nullptr;
    if (import_numpy() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        return nullptr;
    }
    build_texts();
    PyObject* d = PyModule_GetDict(m.get());  // borrowed
    if (set_string(d, "__version__", "1.21.2") < 0 ||
        set_string(d, "__doc__", module_doc().c_str()) < 0 ||
        set_string(d, "__f2py_numpy_version__", "1.21.2") < 0)
        return nullptr;
    const Owned<> err(PyErr_NewException("kestrane.error", nullptr, nullptr));
    if (!err || PyDict_SetItemString(d, "_kestrane_error", err.get()) < 0) return nullptr;
    kestrane_error = err.get();  // the module dictionary holds it
    for (int k = 0; k < kRoutines; ++k) {
        const Routine& r = routines[k];
        if (r.pointwise && !is_pointwise(r)) {
            PyErr_Format(PyExc_SystemError, "kestrane.%s: not sized by its first argument alone",
                         r.name);
            return nullptr;
        }
        if (r.arity != nargs(r) + nresults(r)) {
            PyErr_Format(PyExc_SystemError,
                         "kestrane.%s: driver takes %d arguments, table lists %d", r.name, r.arity,
                         nargs(r) + nresults(r));
            return nullptr;
        }
        const Owned<> f(fortran_new(&r));
        if (!f || PyDict_SetItemString(d, r.name, f.get()) < 0) return nullptr;
    }
    return m.release();
}
