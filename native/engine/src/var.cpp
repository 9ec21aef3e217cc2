/*
 * Fits a vector autoregression to a bounded history of fixed-width rows and forecasts it several
 * steps ahead. update checks the rows, appends those with increasing ticks, trims the history to
 * the newest history_length_ rows and then calls refit. refit picks the lag order by AIC and
 * stores the intercept and lag coefficients in coef_ through var_ols. forecast_ahead runs those
 * coefficients forward from the last p_ stored rows, feeding each forecast back in as a lag.
 * serialize and restore handle three tagged fields in the same order, and restore checks that
 * their sizes agree.
 */
#include "kvx/forecasting/var.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kvx::forecasting {

namespace {
// Highest lag order refit tries; restore rejects any stored order above it.
constexpr std::int64_t kMaxOrder = 8;

// Equation-wise least squares of rows [start, n) on an intercept and p lags.
Eigen::MatrixXd var_ols(const Eigen::MatrixXd &Y, int p, int start, Eigen::MatrixXd *resid) {
    // Row t of X holds 1, then Y(t-1) to Y(t-p), with lag l in columns 1+(l-1)k to lk. start must
    // be at least p so that t-l stays in range. B has 1+kp rows, and its column j is the equation
    // for series j.
    const int n = static_cast<int>(Y.rows()), k = static_cast<int>(Y.cols());
    const int T = n - start;
    Eigen::MatrixXd X(T, 1 + k * p);
    for (int t = start; t < n; ++t) {
        X(t - start, 0) = 1.0;
        for (int l = 1; l <= p; ++l) X.block(t - start, 1 + (l - 1) * k, 1, k) = Y.row(t - l);
    }
    const Eigen::MatrixXd Yt = Y.bottomRows(T);
    Eigen::MatrixXd XtX = X.transpose() * X;
    // Adds a tiny ridge scaled by each diagonal entry, so XtX stays positive definite for LDLT
    // when lagged columns are collinear or constant.
    XtX.diagonal().array() += 1e-10 * (1.0 + XtX.diagonal().array().abs());
    Eigen::MatrixXd B = XtX.ldlt().solve(X.transpose() * Yt);
    // Residuals are formed only on request; refit needs them for the order search but not for the
    // final fit.
    if (resid) *resid = Yt - X * B;
    return B;
}
}  // namespace

void VarModel::reset() {
    // Only the history length survives; every other field comes from a model freshly built with
    // that length.
    const std::int64_t h = history_length_;
    *this = VarModel(h);
}

void VarModel::update(std::span<const std::int64_t> ticks, const double *values, std::size_t rows, std::size_t cols) {
    if (ticks.size() != rows)
        throw ArgumentError("update_model: " + std::to_string(ticks.size()) + " ticks but " + std::to_string(rows) +
                            " rows");
    // An empty batch returns before the width checks, so it neither fixes cols_ nor triggers a
    // refit.
    if (rows == 0) return;
    if (cols == 0) throw ArgumentError("update_model: rows hold no values");
    // A negative cols_ means no width has been seen yet; the first non-empty batch fixes it.
    if (cols_ < 0) cols_ = static_cast<std::int64_t>(cols);
    if (static_cast<std::int64_t>(cols) != cols_)
        throw ArgumentError("update_model: rows of " + std::to_string(cols) + " values, expected " +
                            std::to_string(cols_));
    for (std::size_t i = 0; i < rows; ++i) {
        // Ticks must rise strictly, both across calls and within a batch. Example: with last_tick_
        // 10, the ticks 10, 12, 11 keep only 12, and skipped_ rises by 2.
        if (count_ > 0 && ticks[i] <= last_tick_) {
            ++skipped_;
            continue;
        }
        last_tick_ = ticks[i];
        // A row holding any NaN or infinity still advances last_tick_ and count_ but adds nothing
        // to data_, so count_ can exceed the number of stored rows.
        ++count_;
        const double *row = values + i * cols;
        if (!std::all_of(row, row + cols, [](double v) { return std::isfinite(v); })) continue;
        data_.insert(data_.end(), row, row + cols);
    }
    if (history_length_ > 0) {
        // Trims once per batch, dropping the oldest rows from the front; a history_length_ of 0 or
        // less keeps everything.
        const std::size_t keep = static_cast<std::size_t>(history_length_) * cols;
        if (data_.size() > keep) data_.erase(data_.begin(), data_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    // Runs after every non-empty batch, even one whose rows were all skipped.
    refit();
}

void VarModel::refit() {
    const int k = static_cast<int>(cols_);
    const int n = static_cast<int>(data_.size() / static_cast<std::size_t>(k));
    // Orders with at least as many observations per equation as twice its regressors.
    int pmax = 0;
    // Example with k = 2: order 1 needs n >= 8 and order 2 needs n >= 13, so 12 rows give pmax =
    // 1.
    for (int p = 1; p <= kMaxOrder; ++p)
        if (n - p >= 2 * (1 + k * p) + 1) pmax = p;
    if (pmax == 0) {
        p_ = 0;
        coef_.resize(0, 0);
        return;
    }
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> Y(data_.data(), n, k);
    // data_ is row-major, so the mapped view is copied into a column-major matrix for var_ols.
    const Eigen::MatrixXd Yc = Y;
    double best = std::numeric_limits<double>::infinity();
    int bestp = 1;
    // Every candidate is fitted on the same rows [pmax, n), so all share T and their AIC values
    // are comparable.
    const int T = n - pmax;
    for (int p = 1; p <= pmax; ++p) {
        Eigen::MatrixXd E;
        var_ols(Yc, p, pmax, &E);
        const Eigen::MatrixXd S = E.transpose() * E / T;
        const double det = S.determinant();
        // Flooring the determinant keeps a perfect fit at a finite log. The penalty grows by k*k
        // coefficients per lag, and the strict < keeps the smaller order on ties.
        const double aic = std::log(std::max(det, 1e-300)) + 2.0 * p * k * k / T;
        if (aic < best) {
            best = aic;
            bestp = p;
        }
    }
    p_ = bestp;
    // Refitted from row bestp, which regains the pmax - bestp rows the search left out.
    coef_ = var_ols(Yc, bestp, bestp, nullptr);
}

Eigen::MatrixXd VarModel::forecast_ahead(std::int64_t steps) const {
    // An empty matrix signals no forecast; before any width is known it has zero columns.
    if (!initialized() || steps < 1) return Eigen::MatrixXd(0, std::max<std::int64_t>(cols_, 0));
    const int k = static_cast<int>(cols_), p = static_cast<int>(p_);
    const int n = static_cast<int>(data_.size() / static_cast<std::size_t>(k));
    // hist holds the last p rows then the forecasts.
    Eigen::MatrixXd hist(p + steps, k);
    // Copies the newest p rows, so row p-1 is the latest observation.
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < k; ++j) hist(i, j) = data_[static_cast<std::size_t>(n - p + i) * k + j];
    for (std::int64_t s = 0; s < steps; ++s) {
        Eigen::RowVectorXd y = coef_.row(0);
        // Lag l reads row p+s-l, either an observation or an earlier forecast, against the k-by-k
        // block laid out as in var_ols. With p = 2, step 0 uses rows 1 and 0, and step 1 uses its
        // own first forecast as lag 1.
        for (int l = 1; l <= p; ++l) y += hist.row(p + s - l) * coef_.block(1 + (l - 1) * k, 0, k, k);
        hist.row(p + s) = y;
    }
    return hist.bottomRows(steps);
}

void VarModel::serialize(Writer &w) const {
    const std::uint16_t t = kFirstModelTag;
    const std::vector<std::int64_t> ints{history_length_, cols_, last_tick_, count_, skipped_, p_};
    w.i64s(t, ints);
    w.f64s(t + 1, data_);
    // Written in Eigen's column-major order, which restore maps back with the same layout.
    w.f64s(t + 2, coef_.data(), static_cast<std::size_t>(coef_.size()));
}

std::unique_ptr<VarModel> VarModel::restore(Reader &r) {
    const std::uint16_t t = kFirstModelTag;
    const auto ints = r.i64s(t, "var sizes");
    // The six integers must come in the order serialize writes them.
    if (ints.size() != 6) r.fail("var sizes malformed");
    auto m = std::make_unique<VarModel>(ints[0]);
    m->cols_ = ints[1];
    m->last_tick_ = ints[2];
    m->count_ = ints[3];
    m->skipped_ = ints[4];
    m->p_ = ints[5];
    // A width of -1 is the unset state; larger widths up to 65536, counters of zero or more and
    // orders from 0 to kMaxOrder are accepted.
    if (m->cols_ < -1 || m->cols_ > (1 << 16) || m->count_ < 0 || m->skipped_ < 0 || m->p_ < 0 || m->p_ > kMaxOrder)
        r.fail("var sizes out of range");
    m->data_ = r.f64s(t + 1, "var observations");
    const auto coef = r.f64s(t + 2, "var coefficients");
    const std::size_t k = static_cast<std::size_t>(std::max<std::int64_t>(m->cols_, 0));
    if (k ? m->data_.size() % k != 0 : !m->data_.empty()) r.fail("var observations do not fill whole rows");
    const std::size_t rows = 1 + k * static_cast<std::size_t>(m->p_);
    if (m->p_ > 0 ? coef.size() != rows * k : !coef.empty()) r.fail("var coefficients of the wrong size");
    // forecast_ahead reads the last p_ stored rows, so a fitted model must hold at least that
    // many.
    if (m->p_ > 0 && (k == 0 || m->data_.size() / k < static_cast<std::size_t>(m->p_)))
        r.fail("var holds fewer observations than its order");
    if (m->p_ > 0) m->coef_ = Eigen::Map<const Eigen::MatrixXd>(coef.data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(k));
    return m;
}

}  // namespace kvx::forecasting
