#include "common/round_fast.h"

#include "common/numeric.h"

#include <cmath>

namespace qx {

double py_round_fast(double x, int ndigits) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (ndigits < 0 || ndigits > 15 || !std::isfinite(x)) return py_round(x, ndigits);
    const double p = kPow10[ndigits];
    const double y = x * p;  // within half an ulp of the exact product
    if (!(std::fabs(y) < 0x1p52)) return py_round(x, ndigits);
    const double below = std::floor(y);
    const double frac = y - below;  // exact
    // a product this close to a half may lie on either side of it: let the exact decimal rounding decide
    if (std::fabs(frac - 0.5) <= std::fabs(y) * 0x1p-50 + 0x1p-60) return py_round(x, ndigits);
    const double m = frac < 0.5 ? below : below + 1;
    // m / 10**ndigits: both exact, the division correctly rounded, as the interpreter's text read back
    const double r = m / p;
    return r == 0.0 ? std::copysign(0.0, x) : r;
}

}  // namespace qx
