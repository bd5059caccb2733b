// The routine object ("fortran"): one per table row, callable through
// calls.cpp, with an attribute dictionary, a docstring and a capsule of the
// driver made on first read, the attributes that pickling, copying, pydoc and
// inspect look for on a function, and no binding as a method.
#include "module/binding.h"

#include "common/owned.h"

namespace binding {

using kestrane::Owned;

namespace {

// The slots are filled in by ready_type() before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FortranType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void fortran_dealloc(PyObject* self)
{
    Py_XDECREF(fortran(self)->dict);
    PyObject_Free(self);
}

PyObject* fortran_repr(PyObject* self)
{
    FortranObject* fp = fortran(self);
    PyObject* name = PyDict_GetItemString(fp->dict, "__name__");  // borrowed
    if (name != nullptr && PyUnicode_Check(name)) return PyUnicode_FromFormat("<fortran %U>", name);
    return PyUnicode_FromString("<fortran object>");
}

// __doc__ and _cpointer are made on first read and then kept in the attribute
// dictionary, so that later reads return the same object.  Returns a new
// reference, or null: with an exception set on failure, without one when name
// is neither.
PyObject* made_on_first_read(FortranObject* fp, PyObject* name)
{
    Owned<> made;
    if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) {
        made.reset(PyUnicode_FromFormat("%s\n", text_of(fp->def).doc.c_str()));
    } else if (PyUnicode_CompareWithASCIIString(name, "_cpointer") == 0) {
        made.reset(PyCapsule_New(fp->def->driver, nullptr, nullptr));
    } else {
        return nullptr;
    }
    if (made && PyDict_SetItem(fp->dict, name, made.get()) < 0) return nullptr;
    return made.release();
}

PyObject* fortran_getattro(PyObject* self, PyObject* name)
{
    FortranObject* fp = fortran(self);
    PyObject* v = PyDict_GetItemWithError(fp->dict, name);
    if (v != nullptr) {
        Py_INCREF(v);
        return v;
    }
    if (PyErr_Occurred()) return nullptr;
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "__dict__") == 0) {
            Py_INCREF(fp->dict);
            return fp->dict;
        }
        PyObject* made = made_on_first_read(fp, name);
        if (made != nullptr || PyErr_Occurred()) return made;
    }
    return PyObject_GenericGetAttr(self, name);
}

// Attributes found on the type, after the attribute dictionary: what pickling,
// copying, pydoc and inspect look for on a function.  A value stored under the
// same name in the attribute dictionary takes precedence on every road to the
// attribute (pydoc reads __doc__ through object.__getattribute__, which
// bypasses fortran_getattro).

// The value stored under key (a new reference), else a new string of text.
PyObject* stored_or(PyObject* self, const char* key, const char* text)
{
    PyObject* v = PyDict_GetItemString(fortran(self)->dict, key);  // borrowed
    if (v == nullptr) return PyUnicode_FromString(text);
    Py_INCREF(v);
    return v;
}

PyObject* get_doc(PyObject* self, void*)
{
    PyObject* v = PyDict_GetItemString(fortran(self)->dict, "__doc__");  // borrowed
    if (v != nullptr) {
        Py_INCREF(v);
        return v;
    }
    const Owned<> name(PyUnicode_FromString("__doc__"));
    if (!name) return nullptr;
    return made_on_first_read(fortran(self), name.get());
}

// __name__ and __qualname__: the routine's name (key is the attribute's name).
PyObject* get_name(PyObject* self, void* key)
{
    return stored_or(self, static_cast<const char*>(key), fortran(self)->def->name);
}

PyObject* get_module(PyObject* self, void*) { return stored_or(self, "__module__", "kestrane"); }

// The parameter list inspect.signature reads for a routine it cannot look
// into: every parameter positional or keyword, none optional.
PyObject* get_text_signature(PyObject* self, void*)
{
    return stored_or(self, "__text_signature__",
                     text_of(fortran(self)->def).text_signature.c_str());
}

// Pickled by reference, as a global of the module: unpickling yields the
// routine object of the importing process, and copy.copy and copy.deepcopy
// return the object itself.
PyObject* fortran_reduce(PyObject* self, PyObject*)
{
    return PyUnicode_FromString(fortran(self)->def->name);
}

// A routine read from a class or an instance is the routine itself, never
// bound, as for a built-in function.  With this, inspect and pydoc treat the
// object as a routine and read its signature from __text_signature__.
PyObject* fortran_descr_get(PyObject* self, PyObject*, PyObject*)
{
    Py_INCREF(self);
    return self;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyMethodDef fortran_methods[] = {
    {"__reduce__", fortran_reduce, METH_NOARGS,
     "Return the routine's name: routines are pickled by reference to the module."},
    {nullptr},
};

PyGetSetDef fortran_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_name, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr},
};
#pragma GCC diagnostic pop

int fortran_setattro(PyObject* self, PyObject* name, PyObject* v)
{
    FortranObject* fp = fortran(self);
    if (v != nullptr && PyUnicode_Check(name) &&
        PyUnicode_CompareWithASCIIString(name, fp->def->name) == 0) {
        PyErr_SetString(PyExc_AttributeError, "over-writing fortran routine");
        return -1;
    }
    if (v != nullptr) return PyDict_SetItem(fp->dict, name, v);
    const int rv = PyDict_DelItem(fp->dict, name);
    if (rv < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_SetString(PyExc_AttributeError, "delete non-existing fortran attribute");
    }
    return rv;
}

}  // namespace

PyObject* fortran_new(const Routine* def)
{
    Owned<FortranObject> fp(PyObject_New(FortranObject, &FortranType));
    if (!fp) return nullptr;
    fp->def = def;
    fp->vectorcall = fortran_vectorcall;
    fp->dict = PyDict_New();
    if (fp->dict == nullptr) return nullptr;
    return reinterpret_cast<PyObject*>(fp.release());
}

int ready_type()
{
    FortranType.tp_name = "fortran";
    FortranType.tp_basicsize = sizeof(FortranObject);
    FortranType.tp_dealloc = fortran_dealloc;
    FortranType.tp_vectorcall_offset = offsetof(FortranObject, vectorcall);
    FortranType.tp_repr = fortran_repr;
    FortranType.tp_str = fortran_repr;
    FortranType.tp_call = PyVectorcall_Call;
    FortranType.tp_getattro = fortran_getattro;
    FortranType.tp_setattro = fortran_setattro;
    FortranType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    FortranType.tp_doc =
        "A routine of the module kestrane; its docstring gives its arguments and results.";
    FortranType.tp_methods = fortran_methods;
    FortranType.tp_getset = fortran_getset;
    FortranType.tp_descr_get = fortran_descr_get;
    return PyType_Ready(&FortranType);
}

}  // namespace binding
