// Window extraction over a row-major table X[rows, n_cols].
//
// A window has an end point e (a row index). Its look-back rows are e - L ..
// e - 1 and its target rows e .. e + H - 1. The windows w = 0 .. n_windows - 1
// end at e = first_end + w.
//
// - gather_windows cuts any list of (row offset, column) slots relative to the
//   end point, in one pass straight into the output; slots that are contiguous
//   in the table are merged into runs copied with memcpy. It copies elements
//   of any type (itemsize bytes each).
// - The per-column kernels cut one row per (window, column) pair: row
//   r = w * C + j holds the L look-back values of column fcol[j] of window w
//   (oldest first), and its target row the next H values of column tcol[j].
//
// Callers check that every addressed row lies inside the table; the kernels
// check what they can see (sizes, column indices, no look-back before row 0)
// and throw std::invalid_argument when a precondition fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvx::kernels {

struct Run {
    int64_t src;  // element offset from the start of the window's end-point row
    int64_t len;  // elements
};

// Merges the slots (row_off[k], col[k]) of a table with n_cols columns, in
// order, into runs: slot k + 1 joins slot k's run when it is the next element
// in memory. Needs row_off and col of one length and 0 <= col[k] < n_cols.
std::vector<Run> make_runs(std::span<const int64_t> row_off, std::span<const int64_t> col,
                           int64_t n_cols);

// out[w * width + k] = X[(first_end + w) * n_cols + slot k] for w < n_windows,
// where width is the total length of the runs. Elements are itemsize bytes.
void gather_windows(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end,
                    int64_t n_windows, std::span<const Run> runs, char *out);

// out row w * repeats + k (k < repeats) = left row w * repeats + k followed by
// right row w: every right row is repeated `repeats` times next to the left
// rows of its window. Row sizes in bytes; out rows are left_row + right_row bytes.
void join_repeated_rows(const char *left, int64_t left_row, const char *right, int64_t right_row,
                        int64_t n_right, int64_t repeats, char *out);

// True when none of the n values is NaN or infinite.
bool all_finite(const double *v, int64_t n);
bool all_finite(const float *v, int64_t n);

// The zero rule of the window deviations: a deviation counts as zero when it
// is negligible next to the magnitude of the values it was computed from
// (rounding noise of a constant window), sd <= 1e-12 * mean |v|. Such
// deviations, and exact zeros, become 1; any other sd is returned as it is.
double usable_deviation(double sd, double mean_abs);

// Inverse of the per-row mappings, y and out rows x cols:
// out[r, k] = y[r, k] * scale[r] + shift[r] + shift2[r]. Each of scale,
// shift, shift2 may be null (1, 0, 0); the additions run in that order.
void inverse_rows(const double *y, int64_t rows, int64_t cols, const double *scale,
                  const double *shift, const double *shift2, double *out);

// Standardised per-column windows of a float64 table, L >= 1, W = n_windows:
// with v the look-back values of row r, m_r their mean and s_r their
// population deviation (the zero rule of usable_deviation applied),
//   xt[r, k] = (v[k] - m_r) / s_r            (W*C x L)
//   yt[r, k] = (target[k] - m_r) / s_r       (W*C x H)
//   mean[r] = m_r, std[r] = s_r              (W*C values each).
void normalized_windows(const double *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        double *xt, double *yt, double *mean, double *std);

// Differenced per-column windows in the table's own element type (float64,
// float32 and the 8- to 64-bit integers), L >= 1:
//   last[r] = v[L - 1]
//   xt[r, k] = v[k + 1] - v[k]               (W*C x (L - 1))
//   yt[r, k] = target[k] - last[r]           (W*C x H)
// Integer differences wrap around as the array library's integers do.
template <typename T>
void difference_windows(const T *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        T *xt, T *yt, T *last);

// Differenced and standardised per-column windows of a float64 table, L >= 1:
// the differences d of each row are standardised by their own mean m_r and
// population deviation s_r,
//   xt[r, k] = (d[k] - m_r) / s_r                       (W*C x (L - 1))
//   yt[r, k] = ((target[k] - last[r]) - m_r) / s_r      (W*C x H)
// with last[r] = v[L - 1]. The zero rule measures s_r against the larger of
// the mean magnitude of the differences and of the raw window values, whose
// rounding noise the differences carry. L = 1 has no differences: mean, std
// and the target rows are NaN.
void difference_normalized_windows(const double *X, int64_t n_cols, int64_t first_end,
                                   int64_t n_windows, const int64_t *fcol, const int64_t *tcol,
                                   int64_t C, int64_t L, int64_t H, double *xt, double *yt,
                                   double *last, double *mean, double *std);

}  // namespace kvx::kernels
