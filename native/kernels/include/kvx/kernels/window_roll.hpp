// One forecast step of a window row: the oldest block leaves, a new block
// enters as the newest.
//
// A window row of `width` values is a run of blocks of `nf` values (one block
// per time step, oldest first, the row's own time step last). The new block
// of row r holds, at position target_pos[c], the prediction pred[r, c] (a
// single prediction column is written to every target position), and at
// position exo_pos[j] the exogenous value of the same time step: the newest
// block of row r + 1 for every row but the last, future[j] for the last row.
// Positions that are neither stay NaN.
#pragma once

#include <cstdint>

namespace kvx::kernels {

// out (rows x width) = R[:, nf:] followed by the new block. pred is rows x
// pred_cols with pred_cols equal to n_target or 1; future holds n_exo values
// (may be null when n_exo is 0). Requires width >= nf.
void roll_window_rows(const double *R, int64_t rows, int64_t width, int64_t nf,
                      const double *pred, int64_t pred_cols, const int64_t *target_pos,
                      int64_t n_target, const int64_t *exo_pos, int64_t n_exo,
                      const double *future, double *out);

}  // namespace kvx::kernels

namespace kvx::kernels {

// The whole rolled forecast of a linear one-step model: for step k < h,
// pred = R_k coef^T + intercept (coef is n_out x width, row-major) goes to
// out[:, k * n_out : (k + 1) * n_out], and R_{k+1} is R_k rolled with it as
// above (future is h x n_exo, row k used after step k). R (rows x width) is
// the window rows before the first step; `work` holds 2 x rows x width values.
void roll_linear(const double *R, int64_t rows, int64_t width, int64_t nf, const double *coef,
                 const double *intercept, int64_t n_out, const int64_t *target_pos,
                 int64_t n_target, const int64_t *exo_pos, int64_t n_exo, const double *future,
                 int64_t h, double *work, double *out);

}  // namespace kvx::kernels


namespace kvx::kernels {

// means[c] = the mean of column c of X (rows x cols, row-major, rows > 0),
// summed row after row. Returns whether every mean is finite, which holds only
// when every value of X is.
bool column_means(const double *X, int64_t rows, int64_t cols, double *means);

// out (rows x cols) = X with every NaN of column c replaced by fill[c]. Returns
// false, with out partly written, when X holds an infinite value or fill a
// value that is not finite.
bool fill_missing(const double *X, int64_t rows, int64_t cols, const double *fill, double *out);

}  // namespace kvx::kernels
