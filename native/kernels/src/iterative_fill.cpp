/*
 * Fills NaN cells of a row-major n-by-p matrix in place by chained regression. Each column is
 * first set to the mean of its known cells. Then, for up to kRounds rounds, every column in turn
 * is regressed on all the others over the rows where it is known, and its missing cells are
 * overwritten with the prediction. Columns are visited from fewest to most missing cells, and each
 * fit is appended to out.steps so iterative_replay can apply the same sequence later. The fill
 * returns false when a column has too few known cells, a known cell is infinite, or a convergence
 * test is too close to its threshold to call.
 */
#include <kvx/kernels/iterative_fill.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kvx::kernels {

namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

constexpr double kPrior = 1e-6;      // shape and rate of both gamma priors
constexpr double kRidgeTol = 1e-3;   // summed |change of coef| that ends the evidence passes
constexpr size_t kRidgePasses = 300;
constexpr double kFillTol = 1e-3;    // share of the largest |known cell| that ends the rounds
constexpr size_t kRounds = 10;
constexpr double kNear = 1e-6;       // relative closeness treated as undecided

// A value within a millionth of the threshold, relative to it, is too close to call. With
// kRidgeTol 1e-3 that is any change in [0.999999e-3, 1.000001e-3], and callers then fail rather
// than pick a side.
bool undecided(double value, double threshold) {
    return std::fabs(value - threshold) <= kNear * std::fabs(threshold);
}

// Fits the Bayesian ridge regression of y on the columns of A (rows > cols);
// false when a convergence test is undecided.
bool ridge_fit(Matrix &A, Vector &y, RidgeStep &step) {
    const Eigen::Index n = A.rows(), q = A.cols();
    const double eps = std::numeric_limits<double>::epsilon();
    double y_mean = y.mean();
    Vector x_mean = A.colwise().mean().transpose();
    // A and y are centred in place, so the caller's A no longer holds raw columns after this call.
    A.rowwise() -= x_mean.transpose();
    y.array() -= y_mean;
    double y_var = y.squaredNorm() / double(n);

    // The right singular vectors of A are those of R in A = QR (a cheaper matrix to decompose).
    Eigen::HouseholderQR<Matrix> qr(A);
    // R is the upper q-by-q triangle of the packed QR result, and its squared singular values ev
    // are the eigenvalues of A'A.
    Matrix R = qr.matrixQR().topRows(q).triangularView<Eigen::Upper>();
    Eigen::BDCSVD<Matrix> svd(R, Eigen::ComputeThinV);
    const Matrix &V = svd.matrixV();
    Vector ev = svd.singularValues().array().square();
    Vector proj = V.transpose() * (A.transpose() * y);  // V' X'y

    double alpha = 1.0 / (y_var + eps), lambda = 1.0;
    auto posterior_mean = [&](double a, double l, Vector &coef) {
        // Computes the posterior mean (A'A + (l/a)I)^-1 A'y in the eigenbasis, so each pass is
        // only vector work; it returns the residual sum of squares.
        coef = V * (proj.array() / (ev.array() + l / a)).matrix();
        return (y - A * coef).squaredNorm();
    };
    Vector coef(q), old(q);
    size_t pass = 0;
    for (; pass < kRidgePasses; ++pass) {
        double sse = posterior_mean(alpha, lambda, coef);
        // gamma is the effective number of determined coefficients, between 0 and q. Both
        // precisions are re-estimated from it.
        double gamma = (alpha * ev.array() / (lambda + alpha * ev.array())).sum();
        lambda = (gamma + 2 * kPrior) / (coef.squaredNorm() + 2 * kPrior);
        alpha = (double(n) - gamma + 2 * kPrior) / (sse + 2 * kPrior);
        if (pass != 0) {
            double change = (old - coef).cwiseAbs().sum();
            if (undecided(change, kRidgeTol)) return false;
            if (change < kRidgeTol) break;
        }
        old = coef;
    }
    // A break at pass index k records k + 1 passes; running out records kRidgePasses.
    step.passes = std::min(pass + 1, kRidgePasses);
    // Solves again because alpha and lambda were updated after the loop's last solve.
    posterior_mean(alpha, lambda, coef);
    step.alpha = alpha;
    step.lambda = lambda;
    step.coef.assign(coef.data(), coef.data() + q);
    step.x_mean.assign(x_mean.data(), x_mean.data() + q);
    // The fit used centred data, so the intercept restores the means.
    step.intercept = y_mean - x_mean.dot(coef);
    // Computes the posterior covariance V diag(1/(alpha·ev + lambda)) V' and stores it flattened
    // row by row.
    Matrix sigma = V * (1.0 / (alpha * ev.array() + lambda)).matrix().asDiagonal() * V.transpose();
    step.sigma.resize(size_t(q * q));
    for (Eigen::Index i = 0; i < q; ++i)
        for (Eigen::Index j = 0; j < q; ++j) step.sigma[size_t(i * q + j)] = sigma(i, j);
    return std::all_of(step.coef.begin(), step.coef.end(), [](double c) { return std::isfinite(c); });
}

}  // namespace

bool iterative_fill(double *X, size_t n, size_t p, IterativeFill &out) {
    // Clears out so a false return leaves no steps from an earlier call.
    out = IterativeFill{};
    if (p < 2) return false;
    std::vector<unsigned char> mask(n * p);
    std::vector<size_t> missing(p, 0);
    double largest = 0.0;
    for (size_t c = 0; c < p; ++c) {
        double total = 0.0;
        size_t known = 0;
        for (size_t r = 0; r < n; ++r) {
            double v = X[r * p + c];
            if (std::isnan(v)) {
                mask[r * p + c] = 1;
                continue;
            }
            if (!std::isfinite(v)) return false;
            total += v;
            ++known;
            largest = std::max(largest, std::fabs(v));
        }
        // p - 1 is the regressor count, so with p = 4 each column needs at least 4 known rows.
        if (known <= p - 1) return false;  // no known cell, or too few rows to train on
        missing[c] = n - known;
        double mean = total / double(known);
        for (size_t r = 0; r < n; ++r)
            if (mask[r * p + c]) X[r * p + c] = mean;
    }
    std::vector<size_t> order(p);
    std::iota(order.begin(), order.end(), size_t(0));
    // Columns with the fewest missing cells are fitted first; stable_sort keeps ties in column
    // order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return missing[a] < missing[b]; });

    // The tolerance scales with the data: if the largest known magnitude is 250, the fill stops
    // once no row moved 0.25 or more in total.
    const double tol = kFillTol * largest;
    std::vector<double> previous(X, X + n * p);
    Matrix A;
    Vector y;
    for (size_t round = 1; round <= kRounds; ++round) {
        out.rounds = round;
        for (size_t f : order) {
            size_t rows = n - missing[f];
            // Trains only on rows where f was known, so the targets are original values while the
            // regressors include current fills.
            A.resize(Eigen::Index(rows), Eigen::Index(p - 1));
            y.resize(Eigen::Index(rows));
            Eigen::Index i = 0;
            for (size_t r = 0; r < n; ++r) {
                if (mask[r * p + f]) continue;
                const double *row = X + r * p;
                for (size_t c = 0, j = 0; c < p; ++c)
                    if (c != f) A(i, Eigen::Index(j++)) = row[c];
                y(i++) = row[f];
            }
            RidgeStep step;
            step.feature = f;
            if (!ridge_fit(A, y, step)) return false;
            // Writes each column's fills before the next fit, so later fits in the same round see
            // them.
            for (size_t r = 0; r < n; ++r) {
                if (!mask[r * p + f]) continue;
                double *row = X + r * p;
                double v = 0.0;
                for (size_t c = 0, j = 0; c < p; ++c)
                    if (c != f) v += row[c] * step.coef[j++];
                row[f] = v + step.intercept;
            }
            out.steps.push_back(std::move(step));
        }
        double change = 0.0;
        for (size_t r = 0; r < n; ++r) {
            double sum = 0.0;
            for (size_t c = 0; c < p; ++c) sum += std::fabs(X[r * p + c] - previous[r * p + c]);
            change = std::max(change, sum);
        }
        if (undecided(change, tol)) return false;
        if (change < tol) {
            out.converged = true;
            break;
        }
        std::copy(X, X + n * p, previous.begin());
    }
    return true;
}

// Reapplies recorded steps in the order given: step s reads p - 1 coefficients at coefs + s·(p -
// 1) and rewrites only the cells flagged in mask, using rows already updated by earlier steps.
void iterative_replay(double *X, const unsigned char *mask, size_t n, size_t p,
                      const size_t *features, const double *coefs, const double *intercepts,
                      size_t n_steps) {
    for (size_t s = 0; s < n_steps; ++s) {
        size_t f = features[s];
        const double *coef = coefs + s * (p - 1);
        for (size_t r = 0; r < n; ++r) {
            if (!mask[r * p + f]) continue;
            double *row = X + r * p;
            double v = 0.0;
            for (size_t c = 0, j = 0; c < p; ++c)
                if (c != f) v += row[c] * coef[j++];
            row[f] = v + intercepts[s];
        }
    }
}

}  // namespace kvx::kernels
