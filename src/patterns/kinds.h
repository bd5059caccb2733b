// The profile kinds of whole patterns, one row each: what a kind is called,
// its shape parameters, how its window is placed and how its driver is
// called.  Adding a kind is one row here, with its window rule and its
// driver call in kinds.cpp.
#pragma once

namespace kestrane {
struct ProfileState;
}

namespace kestrane_patterns {

// The profile kinds, in the order of the table.
enum class Kind { psvoigt = 0, psvfcj = 1, psvfcjo = 2, epsvoigt = 3 };
constexpr int kKinds = 4;
constexpr int kMaxShape = 4;  // shape parameters of a kind, at most

// The width of a component's window at position c, from the kind's shape
// parameters: the TCH full width f, and the reach of its asymmetric part,
// which lowers the maximum by spreading it over spread and extends the
// window by extl below and extr above the w widths.
struct Reach {
    double f;
    double spread = 0.0;
    double extl = 0.0;
    double extr = 0.0;
};
using WindowRule = Reach (*)(const float* shape, double c, double w);

// One peak at position ttheta (degrees; read by the axial-divergence kinds
// only) with shape parameters shape[0..nshape), at the n offsets dtt in the
// driver's units, by the kind's array driver on state s: out[0] receives
// prfunc; with deriv also out[1] = the driver's dprdt and out[2 + j] = the
// derivative with respect to shape parameter j.
using DriverCall = void (*)(kestrane::ProfileState& s, int n, const float* dtt, float ttheta,
                            const float* shape, bool deriv, float* const* out);

struct KindRow {
    const char* name;
    int nshape;
    const char* shape[kMaxShape];  // in the order of the driver's arguments
    bool angle;                    // abscissae in 2theta: a doublet is possible
    float dprdt_sign;              // the driver's dprdt times this is d/d(peak position)
    WindowRule window;
    DriverCall driver;
};
extern const KindRow kinds[kKinds];

inline const KindRow& row(Kind k) { return kinds[int(k)]; }

}  // namespace kestrane_patterns
