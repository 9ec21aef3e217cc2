// Window extraction over a row-major table: every window is a list of
// (row offset, column) slots relative to its end point, gathered in one pass
// straight into the output. Slots that are contiguous in the table are
// merged into runs copied with memcpy.
//
// The per-column kernels below cut one row per (window, column) pair: row
// r = w * C + j holds the L look-back values of column fcol[j] of window w
// (oldest first), and its target row the next H values of column tcol[j].
// Window w has the end point e = first_end + w: its look-back rows are
// e - L .. e - 1 and its target rows e .. e + H - 1. Callers check that
// every addressed row lies inside the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx::kernels {

struct Run {
    int64_t src;  // element offset from the start of the window's end-point row
    int64_t len;  // elements
};

// Merge slots (row_off[k], col[k]) of a table with n_cols columns into runs.
std::vector<Run> make_runs(const std::vector<int64_t> &row_off, const std::vector<int64_t> &col,
                           int64_t n_cols);

// out[w * width + k] = X[(first_end + w) * n_cols + slot k] for w < n_windows,
// where width is the total length of the runs. Elements are itemsize bytes.
// Runs on the calling thread.
void gather_windows(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end,
                    int64_t n_windows, const std::vector<Run> &runs, char *out);

// out row w * repeats + k (k < repeats) = left row w * repeats + k followed by
// right row w: every right row is repeated `repeats` times next to the left
// rows of its window. Row sizes in bytes; out rows are left_row + right_row bytes.
void join_repeated_rows(const char *left, int64_t left_row, const char *right, int64_t right_row,
                        int64_t n_right, int64_t repeats, char *out);

// True when none of the n values is NaN or infinite.
bool all_finite(const double *v, int64_t n);
bool all_finite(const float *v, int64_t n);

// First differences of each row: out has rows x (cols - 1).
void row_differences(const double *in, int64_t rows, int64_t cols, double *out);

// A deviation counts as zero when it is negligible next to the magnitude of
// the values it was computed from (rounding noise of a constant window):
// sd <= 1e-12 * mean |v|. Such deviations, and exact zeros, become 1.
double usable_deviation(double sd, double mean_abs);

// Population mean and deviation of each row; a zero (or negligible) deviation is stored as 1.
void row_mean_std(const double *in, int64_t rows, int64_t cols, double *mean, double *std);

// data[r, :] = (data[r, :] - shift[r]) / scale[r]   (scale may be null: 1)
void standardize_rows(double *data, int64_t rows, int64_t cols, const double *shift,
                      const double *scale);

// data[r, :] = data[r, :] * scale[r] + shift[r]      (scale may be null: 1)
void unstandardize_rows(double *data, int64_t rows, int64_t cols, const double *shift,
                        const double *scale);

// out[r, k] = y[r, k] * scale[r] + shift[r] + shift2[r]; each of scale,
// shift, shift2 may be null (1, 0, 0). The additions run in that order.
void inverse_rows(const double *y, int64_t rows, int64_t cols, const double *scale,
                  const double *shift, const double *shift2, double *out);

// Standardised per-column windows: xt row r = (v - m_r) / s_r (W*C x L),
// yt row r = (targets - m_r) / s_r (W*C x H); mean[r] = m_r and std[r] = s_r,
// the population deviation with the zero rule of usable_deviation.
void normalized_windows(const double *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        double *xt, double *yt, double *mean, double *std);

// Differenced per-column windows: last[r] = v[L - 1], xt row r = v[k + 1] - v[k]
// (W*C x (L - 1)), yt row r = targets - last[r] (W*C x H). Integer types wrap
// around as the array library's integers do.
template <typename T>
void difference_windows(const T *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        T *xt, T *yt, T *last);

// Differenced and standardised per-column windows: the differences d of each
// row are standardised by their own mean m_r and population deviation s_r
// (zero rule as above, measured against the larger of the mean magnitude of the
// differences and of the raw window values, whose rounding noise the
// differences carry; NaN for L = 1, which has no differences):
// xt = (d - m_r) / s_r, yt = ((targets - last_r) - m_r) / s_r.
void difference_normalized_windows(const double *X, int64_t n_cols, int64_t first_end,
                                   int64_t n_windows, const int64_t *fcol, const int64_t *tcol,
                                   int64_t C, int64_t L, int64_t H, double *xt, double *yt,
                                   double *last, double *mean, double *std);

}  // namespace kvx::kernels
