// Alignment of stacked multi-step forecasts with the series they predict.
//
// A stacked forecast column holds k forecasts of h steps one after another:
// entries j*h .. j*h+h-1 are forecast j, and its step t predicts time point
// j + t. These kernels average such a column per time point and cut the
// matching ground-truth windows out of a table. A call with a negative size
// (or element size 0) throws std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvx::kernels {

// out[t] = mean of pred[i*h + (t - i)] over the forecasts i that cover time
// point t (max(0, t-h+1) <= i <= min(t, k-1)), NaN values skipped; NaN when
// every value for t is NaN. pred holds k*h values, out k + h - 1 (nothing is
// written when k or h is 0).
void stacked_average(const double *pred, int64_t k, int64_t h, double *out);

// Ground-truth windows of a row-major table a[n, d] (elements of itemsize
// bytes, any type): row j of out (r x h*d elements) is rows j*s, j*s+1, ...,
// j*s+h-1 of a side by side, for j < r = window_row_count(n, h, s).
// r = ceil((n - h + 1) / s) for 1 <= h <= n and s >= 1, otherwise 0 (and
// ground_truth_windows writes nothing).
int64_t window_row_count(int64_t n, int64_t h, int64_t s);
void ground_truth_windows(const char *a, int64_t n, int64_t d, size_t itemsize, int64_t h,
                          int64_t s, char *out);

}  // namespace kvx::kernels
