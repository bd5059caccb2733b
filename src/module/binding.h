// What the files of the extension kestrane share: the routine table's types,
// the routine object's layout, and the functions that one file of the binding
// calls in another.  The files, by subject:
//   table.cpp     the routine table, Invoke<F>, and the texts made from the table
//   convert.cpp   argument conversion: scalars, input arrays, the errors of both
//   calls.cpp     the call: binding, conversion in order, result arrays, the result
//   schedule.h    the driver's call: zero-filled results, long calls in pieces
//   schedule.cpp  the long calls' chunks and streamed pieces
//   routine.cpp   the "fortran" routine object: its type and attributes
//   init.cpp      module initialisation and NumPy's C interface
// The result pool, the streamed copy and the holders of owned references are
// in common/, shared with the whole-pattern extension.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#include <string>

// NumPy's table of functions, one for the whole extension: init.cpp fetches
// it, every other file refers to that one.
#define PY_ARRAY_UNIQUE_SYMBOL kestrane_ARRAY_API
#ifndef KESTRANE_FETCHES_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace binding {

// ---------------------------------------------------------------------------
// The routine table (table.cpp)
// ---------------------------------------------------------------------------

enum class ArgKind { Int, Real, Array, Result };

struct Arg {
    const char* name;
    ArgKind kind;
    int len = -1;  // for arrays and results: index of the integer argument giving the length
};

constexpr int kMaxArgs = 6;
constexpr int kMaxResults = 6;

// Calls a driver with its arguments as an array of pointers, in the order of
// the routine's parameters followed by its results.  Returns 0, or non-zero
// with a message for kestrane.error when the driver abandoned the call.
using CallFn = int (*)(void* const* argv, char* msg, size_t msglen);

struct Routine {
    const char* name;
    const char* signature;  // also the first line of the docstring
    Arg args[kMaxArgs];
    Arg results[kMaxResults];
    void* driver;  // the plain entry point
    CallFn call;
    int arity;  // the driver's parameter count
    // Each point's results depend on its own offset and the other arguments
    // alone: the count is the first argument and sizes every array and
    // result, and a call may run as calls over consecutive chunks of points.
    bool pointwise = false;
};

// Every routine of the module, in the order of the module's docstring.
extern const Routine routines[];
extern const int kRoutines;

constexpr int listed(const Arg* a, int cap)
{
    int n = 0;
    while (n < cap && a[n].name != nullptr) ++n;
    return n;
}

inline int nargs(const Routine& r) { return listed(r.args, kMaxArgs); }
inline int nresults(const Routine& r) { return listed(r.results, kMaxResults); }

// Whether the first argument is the count and sizes every array and result,
// as a pointwise routine needs.
bool is_pointwise(const Routine& r);

// Texts generated from the table once, at initialisation.
struct RoutineText {
    std::string doc;     // the routine docstring
    std::string format;  // argument format for the standard parser: "OOOO:kestrane.name"
    std::string qualname;
    std::string text_signature;  // the parameter list for introspection: "(npts, dtt, sig, gam)"
};

// The texts of routine r; build_texts() makes them, at initialisation.
const RoutineText& text_of(const Routine* r);
void build_texts();
std::string module_doc();

// "1st", "2nd", ...: the argument's place in the routine's messages.
extern const char* const ordinals[];

// ---------------------------------------------------------------------------
// Argument conversion (convert.cpp)
// ---------------------------------------------------------------------------

// The integer and real rules: the number itself, else the interpreter's
// conversion, else the real part of a complex, else the first element of a
// sequence (bounded by the interpreter's recursion limit).  The outcome is a
// code: converted; failed, with an exception set (or none when no conversion
// applies), which the routine's message replaces; or outside the 32-bit
// range, whose OverflowError keeps its own message.
enum class Conv { ok, failed, range };

Conv to_int(PyObject* obj, int* out);
Conv to_double(PyObject* obj, double* out);

// Replaces the pending error of a failed conversion of scalar argument i by
// one with the routine's message (what: "int" or "float").
void scalar_failed(const Routine& r, int i, const char* what, Conv code);

// An input array: the caller's own array when it is native single precision,
// aligned and contiguous, otherwise a converted copy; its length checked
// against n (n < 0 accepts any).  New reference or null.
PyArrayObject* convert_input(PyObject* obj, npy_intp n);

// Replaces the pending error by one of the same type with the routine's
// message what, the original becoming its __cause__.
void array_failed(const char* what);

// ---------------------------------------------------------------------------
// Calls and results (calls.cpp)
// ---------------------------------------------------------------------------

// The call of a routine object (its type's vectorcall).
PyObject* fortran_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames);

// Sets up the pool's memory handler where NumPy (of API feature version
// feature) has the interface.  Returns -1 with an error set only when it has
// and the capsule cannot be made.
int init_pool_handler(unsigned feature);

// ---------------------------------------------------------------------------
// The routine object (routine.cpp)
// ---------------------------------------------------------------------------

struct FortranObject {
    PyObject_HEAD const Routine* def;  // its table entry
    PyObject* dict;                    // attribute dictionary
    vectorcallfunc vectorcall;
};

inline FortranObject* fortran(PyObject* self) { return reinterpret_cast<FortranObject*>(self); }

// A new routine object for the table entry def, or null.
PyObject* fortran_new(const Routine* def);

// Readies the routine objects' type.  Returns -1 with an error set.
int ready_type();

// ---------------------------------------------------------------------------
// The module (init.cpp)
// ---------------------------------------------------------------------------

extern PyObject* kestrane_error;  // borrowed: the module dictionary holds it

// The caches behind the routines are process-wide and guarded only by the
// interpreter lock of the interpreter that loaded the module; a second
// interpreter (which gets copies of the routine objects from the first) may
// not call them.
constexpr const char* kOneInterpreter =
    "module kestrane does not support loading in subinterpreters";

inline bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

}  // namespace binding
