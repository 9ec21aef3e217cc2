// The smoothing spline of degree k (1 <= k <= 5) through m points (x_i, y_i),
// x ascending, unit weights, on the base interval [x_0, x_{m-1}]: the spline
// s(x) with the fewest knots, found by the knot-adding strategy below, whose
// sum of squared residuals F = sum_i (y_i - s(x_i))^2 equals the smoothing
// factor S within a relative tolerance of 0.001.
//
// Knots: the search starts from the least-squares polynomial (no interior
// knot, n = 2k + 2 knots with (k + 1)-fold ends at x_0 and x_{m-1}). While the
// least-squares spline on the current knots leaves F > S, knots are added, each
// at the middle data point of the knot interval with the largest share of the
// residual sum (a point on a knot counts half to each side), in batches whose
// size follows the drop of F per knot of the previous batch. The knot count is
// first capped at max(m / 2, 2k + 2); the search then continues, from where it
// stopped, up to m + k + 1 knots (the interpolating spline).
//
// Smoothing: with those knots, the coefficients minimise
// sum_i (y_i - s(x_i))^2 + (1 / p) * sum_j (jump of the k-th derivative at
// interior knot j, scaled)^2; p is found by rational interpolation of F(p) so
// that |F(p) - S| < 0.001 * S (at most 20 steps). Least squares are solved by
// Givens rotations of the banded observation rows.
//
// The coefficients are those of the B-spline basis on the knots t_0 .. t_{n-1};
// the spline is evaluated by de Boor's recurrence, and outside the base
// interval by the polynomial piece of the nearest end interval.
#pragma once

#include <cstddef>
#include <vector>

namespace kvx::kernels {

enum class SplineFitStatus {
    smoothing = 0,      // |F - S| within the tolerance
    interpolating = -1, // F > S with every possible knot: the interpolating spline
    polynomial = -2,    // the least-squares polynomial already has F <= S
    knot_limit = 1,     // the knot count could not grow further
    not_converging = 2, // the search for p left its bracket
    max_iterations = 3, // no p within 20 steps
    invalid = 10,       // k outside 1 .. 5, m <= k, x not ascending, S < 0
};

struct SplineFit {
    std::vector<double> t, c;  // n knots, n coefficients (the last k + 1 are 0)
    double fp = 0.0;           // the residual sum F of the result
    SplineFitStatus status = SplineFitStatus::invalid;
};

// Fit the smoothing spline of degree k with smoothing factor s to the m points.
SplineFit fit_smoothing_spline(const double *x, const double *y, size_t m, int k, double s);

// s(u_i) for the `count` points u of the fitted spline, into out.
void evaluate_spline(const SplineFit &fit, int k, const double *u, size_t count, double *out);

}  // namespace kvx::kernels
