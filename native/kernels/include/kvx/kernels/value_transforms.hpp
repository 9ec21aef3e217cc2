// Value transforms of a series table and their inverses, the one-hot code
// block of per-target-column window rows, and the regrouping of predictions
// made on per-target-column rows into one step-major row per window.
// Plain C++ over row-major float64 buffers; callers release the interpreter
// lock around these calls. Sizes are non-negative and column indices lie in
// the table; a call that breaks a precondition throws std::invalid_argument.
//
// The schemes, value v of a listed column with mean m (forward -> inverse):
//   Log                   slog(v)                 -> islog(w)
//   MeanDivision          v / m                   -> w * m
//   MeanSubtraction       v - m                   -> w + m
//   MeanDivisionLog       slog(v / m)             -> islog(w) * m
//   MeanSubtractionLog    slog(v - m)             -> islog(w) + m
//   Sqrt                  sqrt(v)                 -> w^2
//   Reciprocal            1 / (v + 1)             -> 1 / w - 1
//   Anscombe              2 sqrt(v + 3/8)         -> w^2 / 4 - 3/8
//   Fisher                atanh(clip(v, +-0.99999999)) -> tanh(w)
// with slog = signed_log and islog = inv_signed_log below.
#pragma once

#include <cstdint>

namespace kvx::kernels {

enum class ValueScheme {
    Log,
    MeanDivision,
    MeanSubtraction,
    MeanDivisionLog,
    MeanSubtractionLog,
    Sqrt,
    Reciprocal,
    Anscombe,
    Fisher,
};

inline bool is_mean_scheme(ValueScheme s) {
    return s == ValueScheme::MeanDivision || s == ValueScheme::MeanSubtraction ||
           s == ValueScheme::MeanDivisionLog || s == ValueScheme::MeanSubtractionLog;
}
inline bool is_division_scheme(ValueScheme s) {
    return s == ValueScheme::MeanDivision || s == ValueScheme::MeanDivisionLog;
}

// ln(1 + x) for x >= 0, -ln(1 - x) below: defined everywhere, keeps the sign.
double signed_log(double x);
// e^x - 1 for x >= 0, 1 - e^(-x) below.
double inv_signed_log(double x);

// Rows holding at least one value <= 0 (NaN compares false and does not count).
int64_t count_rows_with_nonpositive(const double *X, int64_t rows, int64_t cols);

// Plain mean of each listed column over all rows (a NaN makes that mean NaN;
// no rows give NaN). Under the division schemes a mean of exactly 0 becomes 1.
void column_means(const double *X, int64_t rows, int64_t cols, const int64_t *idx, int64_t n_idx,
                  bool zero_as_one, double *means);

// Apply `scheme` in place to the listed columns of X. `means` (one per listed
// column) is read by the mean schemes only.
void forward_transform(double *X, int64_t rows, int64_t cols, const int64_t *idx, int64_t n_idx,
                       ValueScheme scheme, const double *means);

// Inverse of `scheme` in place over n values read in row-major order. Value i
// belongs to target column i % k (k >= 1); `means` holds one mean per target
// column (read by the mean schemes only; k = 1 applies means[0] to every value).
void inverse_transform(double *y, int64_t n, ValueScheme scheme, const double *means, int64_t k);

// Every +inf / -inf becomes NaN.
void infinities_to_nan(double *y, int64_t n);

// out (rows x (cols + T)) = Xt (rows x cols) followed by a one-hot block: row
// i*T + j carries 1 in code column j for the complete groups of T rows, rows
// of a trailing incomplete group carry zeros.
void append_target_code(const double *Xt, int64_t rows, int64_t cols, int64_t T, double *out);

// Predictions on per-target-column rows (T >= 1 consecutive rows of k values
// per window) to one row per window: out[w, s*T + t] = y[w*T + t, s], for the
// complete groups W = rows / T. out is W x (k*T).
void regroup_target_rows(const double *y, int64_t rows, int64_t k, int64_t T, double *out);

}  // namespace kvx::kernels
