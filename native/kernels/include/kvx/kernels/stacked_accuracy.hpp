// Alignment of stacked multi-step forecasts with the series they predict.
//
// A stacked forecast column holds k forecasts of h steps one after another:
// entries j*h .. j*h+h-1 are forecast j, and its step t predicts time point
// j + t. These kernels average such a column per time point and cut the
// matching ground-truth windows out of a table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvx::kernels {

// out[t] = mean of pred[i*h + (t - i)] over the forecasts i that cover time
// point t (max(0, t-h+1) <= i <= min(t, k-1)), NaN values skipped; NaN when
// every value for t is NaN. out holds k + h - 1 values (none when k is 0).
void stacked_average(const double *pred, int64_t k, int64_t h, double *out);

// Ground-truth windows of a row-major table a[n, d] (elements of itemsize
// bytes): row j of out is rows j*s, j*s+1, ..., j*s+h-1 of a side by side, for
// j < r = ceil((n - h + 1) / s). Needs 1 <= h <= n and s >= 1.
int64_t window_row_count(int64_t n, int64_t h, int64_t s);
void ground_truth_windows(const char *a, int64_t n, int64_t d, size_t itemsize, int64_t h,
                          int64_t s, char *out);

}  // namespace kvx::kernels
