/*
 * Runs a fitted linear model forward step by step over a ring window of past rows. Each step reads
 * its features from chosen cells of the window, predicts every target, and writes a new row built
 * from the predictions in place of the oldest one. It returns how many steps it wrote to out,
 * stopping at the first value that is not finite.
 */
#include "kvx/kernels/linear_recursion.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvx::kernels {

int64_t linear_recursion(const LinearRecursion &m, double *window, int64_t steps, double *out) {
    if (m.rows <= 0 || m.cols <= 0) return 0;
    std::vector<double> x((size_t)m.n_features), y((size_t)m.n_targets), row((size_t)m.cols);
    auto all_finite = [](const double *v, int64_t n) {
        for (int64_t i = 0; i < n; ++i)
            if (!std::isfinite(v[i])) return false;
        return true;
    };
    // Every cell of the window counts, read or not.
    bool finite = all_finite(window, m.rows * m.cols);
    int64_t oldest = 0;  // the window is a ring: row r lives at (oldest + r) % rows
    for (int64_t s = 0; s < steps; ++s) {
        // Only the row written last needs rechecking, since every older row already passed; a
        // window that is not finite stops the run before any step reads it.
        if (!finite) return s;
        for (int64_t j = 0; j < m.n_features; ++j) {
            // slot_row counts from the oldest row: with rows = 3 and oldest = 1, slot_row 2 maps
            // to row 0, the row written last step.
            const int64_t r = (oldest + m.slot_row[j]) % m.rows;
            x[(size_t)j] = window[r * m.cols + m.slot_col[j]];
        }
        for (int64_t t = 0; t < m.n_targets; ++t) {
            const double *c = m.coef + t * m.n_features;
            double acc = 0.0;
            for (int64_t j = 0; j < m.n_features; ++j) acc += x[(size_t)j] * c[j];
            y[(size_t)t] = acc + m.intercept[t];
        }
        if (m.transformed)
            inverse_transform(y.data(), m.n_targets, m.scheme, m.inverse_means,
                              is_mean_scheme(m.scheme) ? m.n_targets : 1);
        for (int64_t t = 0; t < m.n_targets; ++t) {
            // A step that stops here may already have written earlier targets of its row to out,
            // but it is not counted in the result.
            if (!std::isfinite(y[(size_t)t])) return s;
            out[s * m.n_targets + t] = y[(size_t)t];
        }
        // The new newest row: the predictions at the target columns, zeros elsewhere.
        std::fill(row.begin(), row.end(), 0.0);
        for (int64_t t = 0; t < m.n_targets; ++t) row[(size_t)m.target_cols[t]] = y[(size_t)t];
        if (m.transformed)
            forward_transform(row.data(), 1, m.cols, m.idx, m.n_idx, m.scheme, m.forward_means);
        double *dst = window + oldest * m.cols;
        for (int64_t c = 0; c < m.cols; ++c) dst[c] = row[(size_t)c];
        finite = all_finite(dst, m.cols);
        oldest = (oldest + 1) % m.rows;
    }
    return steps;
}

}  // namespace kvx::kernels
