// Python's round(x, ndigits) of a float for hot loops: the same result as qx::py_round, computed without
// formatting text whenever the rounding direction is plain.
#pragma once

namespace qx {

// round(x, ndigits) for 0 <= ndigits <= 15 as the interpreter rounds a float (halves to even on the exact
// binary value); other ndigits go to py_round.
double py_round_fast(double x, int ndigits);

}  // namespace qx
