#include <kvx/kernels/linear_fit.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvx::kernels {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRows = Eigen::Map<const RowMajor>;

// Column means summed row after row; false when a value is not finite.
bool column_means(const double *A, int64_t rows, int64_t cols, double *means) {
    std::fill(means, means + cols, 0.0);
    for (int64_t r = 0; r < rows; ++r) {
        const double *a = A + r * cols;
        for (int64_t c = 0; c < cols; ++c) means[c] += a[c];
    }
    bool finite = true;
    for (int64_t c = 0; c < cols; ++c) {
        // ridge_fit only calls this with rows >= cols >= 1, so the division is never by zero.
        means[c] /= (double)rows;
        finite = finite && std::isfinite(means[c]);
    }
    return finite;
}

// Rows are centred and multiplied in blocks of this many.
constexpr int64_t kBlock = 256;

}  // namespace

bool ridge_fit(const RidgeProblem &p, double *coef, double *x_mean, double *y_mean,
               double *intercept) {
    const int64_t n = p.rows, m = p.cols, k = p.targets;
    // !(p.alpha >= 0.0) also rejects a NaN alpha.
    if (m < 1 || k < 1 || n < m || !(p.alpha >= 0.0) || !std::isfinite(p.alpha)) return false;
    std::fill(x_mean, x_mean + m, 0.0);
    // Without an intercept the means stay zero, so the centring below leaves the data as given and
    // the intercept comes out as 0.
    std::fill(y_mean, y_mean + k, 0.0);
    // A sum of finite values can still overflow: the means are checked, and
    // so are the products below.
    if (p.intercept && !(column_means(p.X, n, m, x_mean) && column_means(p.Y, n, k, y_mean)))
        return false;

    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(m, m), B = Eigen::MatrixXd::Zero(m, k);
    // Both buffers are reused for every block, and topRows(len) takes the part in use; e.g. n =
    // 600 gives blocks of 256, 256 and 88 rows.
    RowMajor xb(std::min(n, kBlock), m), yb(std::min(n, kBlock), k);
    for (int64_t start = 0; start < n; start += kBlock) {
        const int64_t len = std::min(kBlock, n - start);
        ConstRows X(p.X + start * m, len, m), Y(p.Y + start * k, len, k);
        auto xc = xb.topRows(len);
        auto yc = yb.topRows(len);
        for (int64_t r = 0; r < len; ++r)
            for (int64_t c = 0; c < m; ++c) xc(r, c) = X(r, c) - x_mean[c];
        for (int64_t r = 0; r < len; ++r)
            for (int64_t c = 0; c < k; ++c) yc(r, c) = Y(r, c) - y_mean[c];
        if (!xc.allFinite() || !yc.allFinite()) return false;
        A.noalias() += xc.transpose() * xc;
        B.noalias() += xc.transpose() * yc;
    }
    A.diagonal().array() += p.alpha;
    if (!A.allFinite() || !B.allFinite()) return false;

    Eigen::LLT<Eigen::MatrixXd> llt(A);
    if (llt.info() != Eigen::Success) return false;
    const Eigen::MatrixXd inverse = llt.solve(Eigen::MatrixXd::Identity(m, m));
    // The condition number is taken in the 1-norm, the largest absolute column sum; e.g. A =
    // diag(1, 100) gives 100 * 1 = 100. The test !(condition <= max_condition) also fails when
    // max_condition is NaN.
    const double norm = A.cwiseAbs().colwise().sum().maxCoeff();
    const double inverse_norm = inverse.cwiseAbs().colwise().sum().maxCoeff();
    const double condition = norm * inverse_norm;
    if (!std::isfinite(condition) || !(condition <= p.max_condition)) return false;

    const Eigen::MatrixXd W = llt.solve(B);
    if (!W.allFinite()) return false;
    for (int64_t j = 0; j < m; ++j)
        for (int64_t t = 0; t < k; ++t) coef[j * k + t] = W(j, t);
    for (int64_t t = 0; t < k; ++t) {
        double s = 0.0;
        for (int64_t j = 0; j < m; ++j) s += x_mean[j] * W(j, t);
        intercept[t] = p.intercept ? y_mean[t] - s : 0.0;
        if (!std::isfinite(intercept[t])) return false;
    }
    return true;
}

}  // namespace kvx::kernels
