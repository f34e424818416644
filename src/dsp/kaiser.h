// Kaiser window: the weight of a tap of the window that designs the bank's and the decimator's
// filters.
//
// Design-time code, double precision, called at start-up only.
#pragma once

#include <cmath>

// The zeroth-order modified Bessel function of the first kind, by its series.
inline double bessel_i0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200; k++) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

// The window's weight at r, from -1 (the first tap) through 0 (the centre) to
// 1 (the last), for beta (0.1102 (A - 8.7) for A dB of stopband).
inline double kaiser_weight(double beta, double r)
{
    return bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
}
