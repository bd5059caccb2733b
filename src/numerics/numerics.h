// Numerical utilities: quadrature, special functions, degree trigonometry.
// Pure functions; every argument is passed by reference.
#pragma once

#include "export.h"

// n-point Gauss-Legendre abscissas gl(1..n) and weights wt(1..n) on [x1, x2].
KESTRANE_API void gauleg(const float* x1, const float* x2, const int* n, float* gl, float* wt);

// Complementary error function erfc(x).
KESTRANE_API float gerfc(const float* x);

// Scaled exponential integral e^z E1(z) of z = zr + i zi.
KESTRANE_API void expint(const float* zr, const float* zi, float* er, float* ei);

// Trigonometry in degrees (single precision, no reduction in degrees).
KESTRANE_API float sind(const float* x);
KESTRANE_API float cosd(const float* x);
KESTRANE_API float tand(const float* x);
KESTRANE_API float acosd(const float* x);

namespace kestrane {

constexpr float pi = 3.1415927f;  // the single-precision value of pi

// expint at the m <= expint_block arguments zr(1..m) + i zi(1..m): element for
// element expint's results.  er may be null when only the imaginary parts are
// wanted.
void expint_points(int m, const float* zr, const float* zi, float* er, float* ei);

// gerfc at the m <= expint_block arguments v(1..m): element for element
// gerfc's results.
void gerfc_points(int m, const float* v, float* g);

}  // namespace kestrane
