// Row windows of a row-major table X of n rows and m columns, and tables
// rebuilt from them.
//
// - row_windows: output row t (t = 0 .. n - 1) holds the rows t + first .. t +
//   first + count - 1 of X, oldest first, each row's m values in column order
//   (count * m values); rows outside 0 .. n - 1 give NaN. A look-back window of
//   L rows is first = -(L - 1), count = L; the next h rows are first = 1, count = h.
// - lag_matrix: row r (r = 0 .. n - k) holds the rows r .. r + k - 1 of X; its
//   position t * m + c holds X[r + t, c]. The rows are consecutive runs of X.
// - fold_mean: the table of n rows and m columns rebuilt from a lag matrix L
//   of window k (at least n - k + 1 rows, `width` values a row): cell (j, c) is
//   the mean of its copies L[r, (j - r) * m + c] for max(0, j - k + 1) <= r <=
//   min(j, n - k), summed from the highest r down; a NaN copy gives NaN.
// - fold_nanmean: the same mean over the copies that are not NaN (NaN when
//   there is none), for a lag matrix of `rows` rows: the table has
//   (rows - 1) + width / m rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvx::kernels {

void row_windows(const double *X, size_t n, size_t m, int64_t first, size_t count, double *out);
void lag_matrix(const double *X, size_t n, size_t m, size_t k, double *out);
void fold_mean(const double *L, size_t width, size_t n, size_t m, size_t k, double *out);
void fold_nanmean(const double *L, size_t rows, size_t width, size_t m, double *out);

}  // namespace kvx::kernels
