// Gauss-Legendre quadrature in single precision, the quadrature size
// selection and the half-set fill.
#include <math.h>

#include "numerics/numerics.h"
#include "numerics/quadrature.h"

// Roots of P_n by Newton's method from z = cos(pi (i - 1/4) / (n + 1/2)),
// with P_n from the three-term recurrence j P_j = (2j-1) z P_{j-1} - (j-1) P_{j-2}
// and P_n' = n (z P_n - P_{n-1}) / (z^2 - 1); weight 2 xl / ((1 - z^2) P_n'^2).
// Newton stops once a step is 3e-7 or less.  For n of several thousand the
// outermost root lies within a few ulps of 1 and single precision can cycle
// there for ever (n = 9167 alternates between two values).  Roots that
// converge take at most 49 steps for every n up to 10000, so the cap only
// ends such cycles.
constexpr int kMaxNewton = 100;

KESTRANE_API void gauleg(const float* x1, const float* x2, const int* n, float* gl, float* wt)
{
    const int nn = *n;
    const int m = static_cast<int>((nn + 1LL) / 2);  // no overflow at the top of the range
    if (m <= 0) return;
    const float fn = static_cast<float>(nn);
    const float xm = (*x2 + *x1) * 0.5f;
    const float xl = (*x2 - *x1) * 0.5f;
    for (int i = 1; i <= m; ++i) {
        float z = cosf(((static_cast<float>(i) - 0.25f) * kestrane::pi) / (fn + 0.5f));
        float z1;
        float pp;
        int steps = 0;
        do {
            float p1 = 1.0f;
            float p2 = 0.0f;
            for (int i1 = 0; i1 < nn; ++i1) {  // j = i1 + 1 runs to nn, even nn = INT_MAX
                const float fj = static_cast<float>(i1 + 1);
                const float p3 = p2;
                p2 = p1;
                p1 = (((2.0f * fj - 1.0f) * z) * p2 - (fj - 1.0f) * p3) / fj;
            }
            pp = (fn * (z * p1 - p2)) / (z * z - 1.0f);
            z1 = z;
            z = z1 - p1 / pp;
        } while (fabsf(z - z1) > 3e-7f && ++steps < kMaxNewton);
        gl[i - 1] = xm - xl * z;
        gl[nn - i] = xl * z + xm;
        wt[i - 1] = (2.0f * xl) / (((1.0f - z * z) * pp) * pp);
        wt[nn - i] = wt[i - 1];
    }
}

namespace kestrane {

int select_size(float wanted)
{
    if (isnan(wanted)) return 0;
    if (wanted >= 2147483648.0f) return kSizes - 1;
    if (wanted <= -2147483648.0f) return 0;
    const int k = static_cast<int>(wanted);  // truncation toward zero
    for (int p = 0; p < kSizes - 1; ++p)
        if (nterms[p] >= k) return p;
    return kSizes - 1;
}

void halfset(HalfSetCache& cache, int p, const float*& x, const float*& w)
{
    const int n = nterms[p];
    if (!cache.calclfg[p].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(cache.fill);
        if (!cache.calclfg[p].load(std::memory_order_relaxed)) {
            float gl[kMaxPoints];
            float wt[kMaxPoints];
            const float lo = -1.0f;
            const float hi = 1.0f;
            gauleg(&lo, &hi, &n, gl, wt);
            for (int j = 0; j < n / 2; ++j) {
                cache.xp[fstterm[p] + j] = gl[n / 2 + j];
                cache.wp[fstterm[p] + j] = wt[n / 2 + j];
            }
            cache.calclfg[p].store(true, std::memory_order_release);
        }
    }
    x = cache.xp + fstterm[p];
    w = cache.wp + fstterm[p];
}

}  // namespace kestrane
