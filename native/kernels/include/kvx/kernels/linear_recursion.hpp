// The recursive forecast of a one-step window model whose regressor is an
// affine map: each step reads the window row from the newest look-back rows,
// applies the map, inverts the value transform, and feeds the prediction back
// as the newest row (zeros in the other columns, value transform applied).
// Plain C++ over row-major float64 buffers; callers release the interpreter
// lock around the call.
#pragma once

#include <kvx/kernels/value_transforms.hpp>

#include <cstdint>

namespace kvx::kernels {

struct LinearRecursion {
    int64_t rows = 0;                    // window rows (the look-back)
    int64_t cols = 0;                    // columns of the series table
    int64_t n_features = 0;              // width of a window row
    const int64_t *slot_row = nullptr;   // window row of each feature, 0 = oldest
    const int64_t *slot_col = nullptr;   // table column of each feature
    const double *coef = nullptr;        // n_targets x n_features, row-major
    const double *intercept = nullptr;   // n_targets
    int64_t n_targets = 0;
    const int64_t *target_cols = nullptr;
    // Value transform of the table; `transformed` false means none.
    bool transformed = false;
    ValueScheme scheme = ValueScheme::Log;
    int64_t n_idx = 0;                   // transformed columns
    const int64_t *idx = nullptr;
    const double *forward_means = nullptr;  // one per transformed column
    const double *inverse_means = nullptr;  // one per target column
};

// Runs up to `steps` steps on `window` (rows x cols, transformed values,
// oldest row first; rolled in place) and writes steps x n_targets predictions
// in the original scale to `out`. Returns the steps completed: it stops before
// a step whose window holds a value that is not finite (in any cell), or at a
// step whose prediction is not finite (that prediction is not written).
int64_t linear_recursion(const LinearRecursion &m, double *window, int64_t steps, double *out);

}  // namespace kvx::kernels
