#include "common/numeric.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qx {

double py_round(double x, int ndigits) {
    // CPython: beyond these bounds the result is x itself or a signed zero
    const int NDIGITS_MAX = static_cast<int>((53 - (-1021)) * 0.30103);
    const int NDIGITS_MIN = -static_cast<int>((1024 + 1) * 0.30103);
    if (!std::isfinite(x) || ndigits > NDIGITS_MAX) return x;
    if (ndigits < NDIGITS_MIN) return 0.0 * x;
    if (ndigits <= 15 && ndigits >= 0) {
        // Fast path: the rounding direction is plain unless x * 10**ndigits lies next to a half.
        static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double p = kPow10[ndigits];
        const double y = x * p;  // within half an ulp of the exact product
        if (std::fabs(y) < 0x1p52) {
            const double below = std::floor(y);
            const double frac = y - below;  // exact
            if (std::fabs(frac - 0.5) > std::fabs(y) * 0x1p-50 + 0x1p-60) {
                const double m = frac < 0.5 ? below : below + 1;
                // m and p are exact, so the division is the correctly rounded decimal, as CPython reads it back
                const double r = m / p;
                return r == 0.0 ? std::copysign(0.0, x) : r;
            }
        }
    }
    if (ndigits >= 0) {
        // printf rounds the exact binary value correctly, halves to even, as CPython's dtoa does; room for
        // 309 integer digits, the point and NDIGITS_MAX decimals
        char buf[700];
        std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
        double r = std::strtod(buf, nullptr);
        return r == 0.0 ? std::copysign(0.0, x) : r;
    }
    PyObject* f = PyFloat_FromDouble(x);
    if (!f) throw pybind11::error_already_set();
    PyObject* r = PyObject_CallMethod(f, "__round__", "i", ndigits);
    Py_DECREF(f);
    if (!r) throw pybind11::error_already_set();
    double out = PyFloat_AsDouble(r);
    Py_DECREF(r);
    if (out == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
    return out;
}

double np_round(double x, int decimals) {
    if (decimals >= 0) {
        double f = std::pow(10.0, decimals);
        return std::nearbyint(x * f) / f;
    }
    double f = std::pow(10.0, -decimals);
    return std::nearbyint(x / f) * f;
}

std::string float_repr(double x) {
    char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw pybind11::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

double np_pairwise_sum(const double* a, std::ptrdiff_t n, std::ptrdiff_t stride) {
    if (n < 8) {
        double res = 0.;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += a[i * stride];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k * stride];
        std::ptrdiff_t i;
        for (i = 8; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k) r[k] += a[(i + k) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return np_pairwise_sum(a, n2, stride) + np_pairwise_sum(a + n2 * stride, n - n2, stride);
}

}  // namespace qx
