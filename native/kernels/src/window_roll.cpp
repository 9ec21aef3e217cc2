/*
 * Rolls fixed-width feature rows one forecast step forward, runs a linear model over h steps by
 * predicting and rolling in turn, and computes column means and fills missing values. roll_linear
 * calls roll_window_rows after every step but the last, alternating between two halves of a caller
 * buffer. The rows are treated as consecutive windows, so row r+1 supplies the exogenous values
 * that row r needs next.
 */
#include <kvx/kernels/window_roll.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace kvx::kernels {

void roll_window_rows(const double *R, int64_t rows, int64_t width, int64_t nf,
                      const double *pred, int64_t pred_cols, const int64_t *target_pos,
                      int64_t n_target, const int64_t *exo_pos, int64_t n_exo,
                      const double *future, double *out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // keep is how many old values survive; e.g. width 6 and nf 2 give keep 4, so dst[0..3] =
    // src[2..5] and dst[4..5] becomes the new block.
    const int64_t keep = width - nf;
    for (int64_t r = 0; r < rows; ++r) {
        const double *src = R + r * width;
        double *dst = out + r * width;
        if (keep > 0) std::memcpy(dst, src + nf, sizeof(double) * keep);
        double *block = dst + keep;
        // Block slots that are neither target nor exogenous positions stay NaN.
        for (int64_t i = 0; i < nf; ++i) block[i] = nan;
        for (int64_t c = 0; c < n_target; ++c)
            block[target_pos[c]] = pred[r * pred_cols + (pred_cols == 1 ? 0 : c)];
        for (int64_t j = 0; j < n_exo; ++j)
            block[exo_pos[j]] =
                r + 1 < rows ? R[(r + 1) * width + keep + exo_pos[j]] : future[j];
    }
}

}  // namespace kvx::kernels

namespace kvx::kernels {

void roll_linear(const double *R, int64_t rows, int64_t width, int64_t nf, const double *coef,
                 const double *intercept, int64_t n_out, const int64_t *target_pos,
                 int64_t n_target, const int64_t *exo_pos, int64_t n_exo, const double *future,
                 int64_t h, double *work, double *out) {
    // work must hold 2*rows*width doubles; cur and next swap each step, so R itself is never
    // written.
    double *cur = work, *next = work + rows * width;
    std::memcpy(cur, R, sizeof(double) * rows * width);
    std::vector<double> pred(rows * n_out);
    const int64_t out_width = h * n_out;
    for (int64_t k = 0; k < h; ++k) {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t o = 0; o < n_out; ++o) {
                const double *x = cur + r * width, *c = coef + o * width;
                double s = intercept[o];
                for (int64_t i = 0; i < width; ++i) s += x[i] * c[i];
                pred[r * n_out + o] = s;
                // out is rows x (h*n_out); e.g. h 3 and n_out 2 put step 1, output 1 at column 3
                // of each row.
                out[r * out_width + k * n_out + o] = s;
            }
        // The last step's predictions are only output, so no roll follows it.
        if (k + 1 == h) break;
        roll_window_rows(cur, rows, width, nf, pred.data(), n_out, target_pos, n_target, exo_pos,
                         n_exo, future ? future + k * n_exo : nullptr, next);
        std::swap(cur, next);
    }
}

}  // namespace kvx::kernels

namespace kvx::kernels {

bool column_means(const double *X, int64_t rows, int64_t cols, double *means) {
    // Each column is summed row after row; the sums live apart from X so the
    // row loop adds whole rows at a time.
    std::vector<double> sums(cols, 0.0);
    double *__restrict s = sums.data();
    for (int64_t r = 0; r < rows; ++r) {
        const double *__restrict row = X + r * cols;
        for (int64_t c = 0; c < cols; ++c) s[c] += row[c];
    }
    // Means are written even when the result is false; with rows 0 and cols > 0 every mean is 0/0,
    // so the result is false.
    for (int64_t c = 0; c < cols; ++c) means[c] = s[c];
    bool finite = true;
    for (int64_t c = 0; c < cols; ++c) {
        means[c] /= static_cast<double>(rows);
        finite = finite && std::isfinite(means[c]);
    }
    return finite;
}

bool fill_missing(const double *X, int64_t rows, int64_t cols, const double *fill, double *out) {
    // All fill values are checked before anything is written, so a bad fill leaves out untouched.
    for (int64_t c = 0; c < cols; ++c)
        if (!std::isfinite(fill[c])) return false;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            const double v = X[r * cols + c];
            // An infinity stops with false, leaving the cells before it already written.
            if (std::isinf(v)) return false;
            out[r * cols + c] = std::isnan(v) ? fill[c] : v;
        }
    return true;
}

}  // namespace kvx::kernels
