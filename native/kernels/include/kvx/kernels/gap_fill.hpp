// Gap filling of a row-major table x of n rows and m columns (fill_linear,
// fill_edges: every column, in one sweep over the rows) or of one column of it,
// whose values are x[i * stride] for rows i = 0 .. n - 1 (fill_spline,
// fill_akima, fill_barycentric). NaN marks a missing value. Rows are
// equally spaced positions 0, 1, 2, ...; the known values of a column are its
// non-NaN values, at positions p_0 < p_1 < ... < p_{K-1}. Every fill writes
// only missing cells; known cells keep their bits.
//
// - linear: a missing cell between two known ones takes the straight line
//   through them, slope * (i - p_a) + y_a with slope = (y_b - y_a) / (p_b - p_a);
//   a missing cell after the last known one takes the last known value; cells
//   before the first known one stay NaN. One known value fills the cells after it.
// - spline of degree k: the interpolating B-spline of degree k through the K
//   known points (coefficients from the collocation system), evaluated at the
//   missing cells between p_0 and p_{K-1}; cells outside that range stay NaN.
//   Knots: odd k "not-a-knot" (the k + 1 fold end knots and the interior data
//   sites p_{(k+1)/2} .. p_{K-1-(k+1)/2}); k = 2 the midpoints of consecutive
//   sites, less the first and the last midpoint, between 3-fold end knots.
//   Needs K >= k + 1; even k other than 2 is not offered. k = 1 is the straight
//   line between neighbours; k = 3 is solved as the not-a-knot cubic spline's
//   tridiagonal system for the slopes at the sites (the same curve).
// - akima: the piecewise cubic Hermite curve whose slope at each known site is
//   Akima's weighted mean of the neighbouring secant slopes (two extra slopes
//   extended linearly at each end; where both weights vanish, the plain mean
//   of the two inner slopes); NaN outside [p_0, p_{K-1}]. Needs K >= 2.
// - barycentric: the one polynomial of degree K - 1 through the K known
//   points, p(t) = sum_j l_j(t) y_j with the Lagrange basis
//   l_j(t) = prod_{k != j} (t - p_k) / (p_j - p_k), computed in ascending
//   order of the sites (the same bits on every call), at every missing cell
//   after p_0 (those after p_{K-1} extrapolate it); cells before p_0 stay NaN.
//   One known value fills the cells after it. The sum is backward stable: its
//   rounding error is at most (5K + 5) u sum_j |l_j(t) y_j| (u = 2^-53). A fill
//   is ill-conditioned when that bound exceeds 1e-6 * max(|p(t)|, max_j |y_j|):
//   rounding could then change its first digits.
// - edges: a missing cell takes the nearest earlier known value of its column,
//   else the nearest later one, else 0.0 (forward, backward, then zero fill).
//
// A column without a known value is left as it is by every fill; a column of
// known values only is left as it is too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx::kernels {

// Scratch space of the column fills, reused from one column to the next.
struct FillWork {
    std::vector<double> p, y, a, b, c, d;
};

void fill_linear(double *x, size_t n, size_t m);
void fill_edges(double *x, size_t n, size_t m);
// False (nothing written) when the column has fewer than k + 1 known values
// but at least one, or k is not 1, 2 or an odd number.
bool fill_spline(double *x, size_t n, size_t stride, int k, FillWork &work);
// False (nothing written) when the column has exactly one known value.
bool fill_akima(double *x, size_t n, size_t stride, FillWork &work);
// False (nothing written) when the fill of some cell is ill-conditioned;
// `unstable_row` is then the first such row. With a known value that is not
// finite no fill counts as ill-conditioned (the fill is NaN or infinite).
bool fill_barycentric(double *x, size_t n, size_t stride, FillWork &work, size_t &unstable_row);

// Mean absolute difference |truth[c] - filled[c]| over the `count` cells
// c = cells[i] (element offsets); NaN when a filled cell is NaN or count is 0.
double mean_abs_error_at(const double *truth, const double *filled, const size_t *cells,
                         size_t count);

// Distance of a fill from a first fill, per missing cell, in the units of each
// column's spread: sum over the rows x cols table of (now - first)^2 / (var_j + 1e-6),
// var_j the population variance of column j of `now`, divided by (missing + 1e-6).
double fill_distance(const double *now, const double *first, size_t rows, size_t cols,
                     size_t missing);

}  // namespace kvx::kernels
