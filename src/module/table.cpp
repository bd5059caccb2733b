// The routine table: each routine's name, signature line, arguments (name,
// kind, which count sizes which array), results and driver, one row each, and
// Invoke<F>, which calls a driver from an array of pointers.  The module's and
// the routines' docstrings, the parser's format and the parameter lists for
// introspection are generated from the table here.
#include "module/binding.h"

#include <utility>

#include "drivers/drivers.h"

namespace binding {

namespace {

// Left undefined, so a driver whose type fits neither specialisation below stops the build instead
// of being called wrongly.
template <auto F>
struct Invoke;

// Matches drivers that return nothing and so cannot report failure: call ignores the message
// buffer and returns 0.
template <typename... P, void (*F)(P...)>
struct Invoke<F> {
    // Counts arguments and results together, since a driver takes both as parameters.
    static constexpr int arity = sizeof...(P);
    static int call(void* const* argv, char*, size_t)
    {
        // The index sequence 0, 1, ... pairs argv[I] with the I-th parameter type, so argv must
        // hold the row's arguments and then its results, in the driver's own parameter order.
        unpack(argv, std::index_sequence_for<P...>{});
        return 0;
    }
    template <size_t... I>
    static void unpack(void* const* argv, std::index_sequence<I...>)
    {
        // The cast from void* restores each parameter's pointer type. A driver taking an int or
        // float by value would not compile here, but whether argv[I] really points at the type
        // named is not checked.
        F(static_cast<P>(argv[I])...);
    }
};

// Matches the checked form, which takes the message buffer and its size first. Its return code is
// passed on unchanged; call_pieces stops at the first one that is not 0.
template <typename... P, int (*F)(char*, size_t, P...)>
struct Invoke<F> {
    // The two leading message parameters are not in P, so this number means the same as in the
    // void form.
    static constexpr int arity = sizeof...(P);
    static int call(void* const* argv, char* msg, size_t msglen)
    {
        return unpack(argv, msg, msglen, std::index_sequence_for<P...>{});
    }
    template <size_t... I>
    static int unpack(void* const* argv, char* msg, size_t msglen, std::index_sequence<I...>)
    {
        return F(msg, msglen, static_cast<P>(argv[I])...);
    }
};

// Turns a function pointer into the void* that PyCapsule_New takes; static_cast does not allow
// this conversion.
template <typename T>
constexpr void* entry(T* f)
{
    return reinterpret_cast<void*>(f);
}

// A built routine: its plain driver and the call through it (F is the driver,
// or its checked form where the driver can abandon a call).
#define KESTRANE_DRIVER(plain, F) entry(&plain), &Invoke<&F>::call, Invoke<&F>::arity

// In these four helpers len is no length but the index, among the routine's arguments, of the
// count that sizes the array.
constexpr Arg I(const char* n) { return {n, ArgKind::Int}; }
constexpr Arg R(const char* n) { return {n, ArgKind::Real}; }
constexpr Arg A(const char* n, int len) { return {n, ArgKind::Array, len}; }
constexpr Arg H(const char* n, int len) { return {n, ArgKind::Result, len}; }

}  // namespace

// Arguments and results must stand in the driver's parameter order, because argv is filled and
// unpacked by position. The trailing true marks a pointwise routine, whose first argument
// call_driver reads as the number of points; pygauleg and pyfinterp leave it out.
const Routine routines[] = {
    {"pypsvfcj",
     "prfunc = pypsvfcj(npts,dtt,ttheta,cdsig,cdgam,sph)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("cdsig"), R("cdgam"), R("sph")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pypsvfcj, pypsvfcj),
     true},
    {"pydpsvfcj",
     "prfunc,dprdt,sigpart,gampart,slpart = pydpsvfcj(npts,dtt,ttheta,cdsig,cdgam,sph)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("cdsig"), R("cdgam"), R("sph")},
     {H("prfunc", 0), H("dprdt", 0), H("sigpart", 0), H("gampart", 0), H("slpart", 0)},
     KESTRANE_DRIVER(pydpsvfcj, pydpsvfcj),
     true},
    {"pypsvoigt",
     "prfunc = pypsvoigt(npts,dtt,sig,gam)",
     {I("npts"), A("dtt", 0), R("sig"), R("gam")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pypsvoigt, pypsvoigt),
     true},
    {"pydpsvoigt",
     "prfunc,dprdt,sigpart,gampart = pydpsvoigt(npts,dtt,sig,gam)",
     {I("npts"), A("dtt", 0), R("sig"), R("gam")},
     {H("prfunc", 0), H("dprdt", 0), H("sigpart", 0), H("gampart", 0)},
     KESTRANE_DRIVER(pydpsvoigt, pydpsvoigt),
     true},
    {"pypsvfcjo",
     "prfunc = pypsvfcjo(npts,dtt,ttheta,sig,gam,sph)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("sig"), R("gam"), R("sph")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pypsvfcjo, pypsvfcjo),
     true},
    {"pydpsvfcjo",
     "prfunc,dprdt,sigpart,gampart,slpart = pydpsvfcjo(npts,dtt,ttheta,sig,gam,shl)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("sig"), R("gam"), R("shl")},
     {H("prfunc", 0), H("dprdt", 0), H("sigpart", 0), H("gampart", 0), H("slpart", 0)},
     KESTRANE_DRIVER(pydpsvfcjo, pydpsvfcjo),
     true},
    {"pyepsvoigt",
     "prfunc = pyepsvoigt(npts,dtt,alp,bet,sig,gam)",
     {I("npts"), A("dtt", 0), R("alp"), R("bet"), R("sig"), R("gam")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pyepsvoigt, pyepsvoigt),
     true},
    {"pydepsvoigt",
     "prfunc,dprdt,alppart,betpart,sigpart,gampart = pydepsvoigt(npts,dtt,alp,bet,sig,gam)",
     {I("npts"), A("dtt", 0), R("alp"), R("bet"), R("sig"), R("gam")},
     {H("prfunc", 0), H("dprdt", 0), H("alppart", 0), H("betpart", 0), H("sigpart", 0),
      H("gampart", 0)},
     KESTRANE_DRIVER(pydepsvoigt, pydepsvoigt),
     true},
    {"pygauleg",
     "gl,wt = pygauleg(x1,x2,n)",
     {R("x1"), R("x2"), I("n")},
     {H("gl", 2), H("wt", 2)},
     KESTRANE_DRIVER(pygauleg, pygauleg)},
    {"pyfinterp",
     "yout = pyfinterp(nin,xin,yin,nout,xout)",
     {I("nin"), A("xin", 0), A("yin", 0), I("nout"), A("xout", 3)},
     {H("yout", 3)},
     KESTRANE_DRIVER(pyfinterp, kestrane::finterp_checked)},
};

const int kRoutines = sizeof routines / sizeof routines[0];

// Whether the first argument is the count and sizes every array and result,
// as a pointwise routine needs.
bool is_pointwise(const Routine& r)
{
    // The test for no arguments comes first, so that args[0] is read only if it exists. pygauleg
    // ends here, as its first argument is a real.
    if (nargs(r) == 0 || r.args[0].kind != ArgKind::Int) return false;
    // Pieces move every array on by the same number of points, so one sized by another count rules
    // the routine out: pyfinterp fails at xout, whose len is 3 (nout).
    for (int i = 0; i < nargs(r); ++i)
        if (r.args[i].kind == ArgKind::Array && r.args[i].len != 0) return false;
    for (int i = 0; i < nresults(r); ++i)
        if (r.results[i].len != 0) return false;
    return true;
}

namespace {

// Runs parallel to routines: entry k belongs to row k, and is empty until build_texts() has run.
RoutineText texts[kRoutines];

}  // namespace

// Indexed from 0. Six entries cover the longest rows, such as pydepsvoigt with six arguments and
// six results.
const char* const ordinals[] = {"1st", "2nd", "3rd", "4th", "5th", "6th"};

// Must run before text_of() is used for a docstring or signature. Each string is assigned afresh
// before anything is appended, so a second run gives the same texts.
void build_texts()
{
    for (int k = 0; k < kRoutines; ++k) {
        const Routine& r = routines[k];
        RoutineText& t = texts[k];
        t.qualname = std::string("kestrane.") + r.name;
        // For pygauleg this gives "OOO:kestrane.pygauleg": three required objects, taken
        // unconverted, then the name that Python's argument parser puts in its error messages.
        t.format = std::string(nargs(r), 'O') + ":" + t.qualname;
        t.text_signature = "(";
        for (int i = 0; i < nargs(r); ++i) {
            if (i) t.text_signature += ", ";
            t.text_signature += r.args[i].name;
        }
        t.text_signature += ")";
        std::string& d = t.doc;
        d = r.signature;
        d += "\n\nWrapper for ``";
        d += r.name;
        d += "``.\n\nParameters\n----------\n";
        for (int i = 0; i < nargs(r); ++i) {
            const Arg& a = r.args[i];
            if (i) d += "\n";
            d += a.name;
            switch (a.kind) {
                case ArgKind::Int:
                    d += " : input int";
                    break;
                case ArgKind::Real:
                    d += " : input float";
                    break;
                // Arguments are Int, Real or Array, so this is the array case; for xout of
                // pyfinterp the bounds read "(nout)".
                default:
                    d += " : input rank-1 array('f') with bounds (";
                    d += r.args[a.len].name;
                    d += ")";
            }
        }
        d += "\n\nReturns\n-------\n";
        for (int i = 0; i < nresults(r); ++i) {
            const Arg& a = r.results[i];
            if (i) d += "\n";
            d += a.name;
            d += " : rank-1 array('f') with bounds (";
            // A result's len also indexes the arguments, not the results: gl of pygauleg has len
            // 2, giving "(n)".
            d += r.args[a.len].name;
            d += ")";
        }
    }
}

// Reads the table alone, so it does not depend on build_texts().
std::string module_doc()
{
    std::string d =
        "This module 'kestrane' is auto-generated with f2py (version:1.21.2).\nFunctions:\n";
    for (const Routine& r : routines) {
        d += "  ";
        d += r.signature;
        d += "\n";
    }
    d += ".";
    return d;
}

// The row number comes from pointer subtraction, so r must point into routines itself; a copy of a
// row will not do.
const RoutineText& text_of(const Routine* r) { return texts[r - routines]; }

}  // namespace binding
