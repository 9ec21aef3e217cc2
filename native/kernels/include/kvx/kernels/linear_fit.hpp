// Least-squares fits of linear models by their normal equations.
#pragma once

#include <cstdint>

namespace kvx::kernels {

// A ridge regression problem: X (rows x cols, row-major) and Y (rows x
// targets, row-major), penalty alpha >= 0 on every coefficient.
struct RidgeProblem {
    const double *X = nullptr;
    int64_t rows = 0, cols = 0;
    const double *Y = nullptr;
    int64_t targets = 0;
    double alpha = 1.0;
    bool intercept = true;
    // The fit is refused when the 1-norm condition number of the system
    // matrix exceeds this.
    double max_condition = 1e7;
};

// Solves the ridge normal equations as a Cholesky solver does: with an
// intercept, the columns of X and Y are centred by their means (summed row
// after row, then divided by rows); A = Xc' Xc + alpha I, B = Xc' Yc and
// coef = A^-1 B from the Cholesky factor of A; intercept[t] = y_mean[t] -
// x_mean . coef[:, t]. Without an intercept nothing is centred and the means
// and intercepts are 0.
//
// coef is cols x targets, row-major; x_mean has cols values, y_mean and
// intercept targets values. Returns false, with the outputs unspecified, when
// a value of X or Y is not finite, rows < cols or cols < 1, A is not positive
// definite or its condition number exceeds max_condition.
bool ridge_fit(const RidgeProblem &p, double *coef, double *x_mean, double *y_mean,
               double *intercept);

}  // namespace kvx::kernels
