// Window extraction over a row-major table: every window is a list of
// (row offset, column) slots relative to its end point, gathered in one pass
// straight into the output. Slots that are contiguous in the table are
// merged into runs copied with memcpy.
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
void gather_windows(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end,
                    int64_t n_windows, const std::vector<Run> &runs, char *out);

// First differences of each row: out has rows x (cols - 1).
void row_differences(const double *in, int64_t rows, int64_t cols, double *out);

// Population mean and deviation of each row; a deviation of exactly 0 is stored as 1.
void row_mean_std(const double *in, int64_t rows, int64_t cols, double *mean, double *std);

// data[r, :] = (data[r, :] - shift[r]) / scale[r]   (scale may be null: 1)
void standardize_rows(double *data, int64_t rows, int64_t cols, const double *shift,
                      const double *scale);

// data[r, :] = data[r, :] * scale[r] + shift[r]      (scale may be null: 1)
void unstandardize_rows(double *data, int64_t rows, int64_t cols, const double *shift,
                        const double *scale);

}  // namespace kvx::kernels
