// Python- and numpy-exact number helpers.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

// round(x, ndigits) of a Python float (correctly rounded, halves to even on the exact binary value);
// cheap enough for per-node loops: text is formatted only next to a half.
double py_round(double x, int ndigits);

// numpy's round of a float64 (np.round / np.around): rint(x * 10**d) / 10**d for d >= 0.
double np_round(double x, int decimals);

// repr() of a Python float: the shortest text that reads back to the same double ("0.1", "1e-05").
std::string float_repr(double x);

// numpy's pairwise summation of n contiguous doubles (the order np.sum uses on a contiguous axis).
double np_pairwise_sum(const double* a, std::ptrdiff_t n, std::ptrdiff_t stride = 1);

}  // namespace qx
