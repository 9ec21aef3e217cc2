/*
 * Fits an exponential smoothing state model with level, optional linear or damped trend, up to two
 * seasonal components, optional ARMA errors and an optional Box-Cox transform with lambda chosen
 * by the Guerrero method. fit_bats tries no seasons and the detected periods, each with three
 * trend types. Every candidate is fitted first without ARMA terms and then with the orders
 * auto_arima picks on its residuals, and the lowest AIC wins. Each candidate's parameters are
 * tuned by BFGS on an unconstrained vector that decode maps into bounded values. BatsModel buffers
 * values until a training size is reached, fits, replays the block and then steps the state per
 * value. bats_forecast steps until the ARMA lags fade and then finishes in closed form.
 */
#include "kvx/forecasting/bats.hpp"

#include <kvx/core/stats.hpp>
#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/season_selector.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kvx::forecasting {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// logistic and logit map between the real line and (0,1), so the optimiser works unconstrained.
double logistic(double u) { return 1.0 / (1.0 + std::exp(-u)); }
double logit(double p) { return std::log(p / (1.0 - p)); }

// Layout of the unconstrained parameters of one candidate.
struct Spec {
    int trend = 0;  // 0 none, 1 linear, 2 damped
    int nseason = 0;
    int p = 0, q = 0;
    // Counts alpha, beta if trended, phi if damped, one gamma per season, then p and q. Example:
    // damped, one season, p=q=1 gives 6.
    int size() const { return 1 + (trend > 0) + (trend == 2) + nseason + p + q; }
};

// Reads u in the order fit_candidate writes it. beta is scaled by alpha, so beta < alpha, phi lies
// in (0.8, 0.98) and each gamma is below 1−alpha. MA coefficients are stored with the sign
// flipped, and all ARMA lags start at zero.
void decode(const Spec &sp, const Vec &u, BatsState &s) {
    int i = 0;
    s.alpha = logistic(u[i++]);
    s.trend = sp.trend > 0;
    s.beta = sp.trend > 0 ? s.alpha * logistic(u[i++]) : 0.0;
    s.phi = sp.trend == 2 ? 0.8 + 0.18 * logistic(u[i++]) : 1.0;
    s.gamma.resize(sp.nseason);
    for (int k = 0; k < sp.nseason; ++k) s.gamma[k] = (1.0 - s.alpha) * logistic(u[i++]);
    const Vec ar = pacf_to_ar(u.segment(i, sp.p));
    i += sp.p;
    const Vec ma = -pacf_to_ar(u.segment(i, sp.q));
    s.ar.assign(ar.data(), ar.data() + ar.size());
    s.ma.assign(ma.data(), ma.data() + ma.size());
    s.dlags.assign(sp.p, 0.0);
    s.elags.assign(sp.q, 0.0);
}

// Initial level, slope and seasons by regression on the first cycles.
void initial_states(const std::vector<double> &x, const std::vector<std::int64_t> &periods, bool trend, BatsState &s) {
    const int n = static_cast<int>(x.size());
    std::int64_t mmax = 0;
    for (auto m : periods) mmax = std::max(mmax, m);
    // Window of max(2·longest period, 10) values, capped at n.
    const int w = static_cast<int>(std::min<std::int64_t>(n, std::max<std::int64_t>(2 * mmax, 10)));
    std::vector<double> t(w);
    for (int i = 0; i < w; ++i) t[i] = i;
    const LineFit line = fit_line(t.data(), x.data(), static_cast<std::size_t>(w));
    const double b = trend ? line.slope : 0.0;
    const double a = trend ? line.intercept : mean(x.data(), static_cast<std::size_t>(w));
    // level = a − b, so one trend step with phi = 1 reaches the intercept a at t = 0.
    s.level = a - b;
    s.slope = b;
    std::vector<double> r(w);
    for (int i = 0; i < w; ++i) r[i] = x[i] - (a + b * i);
    s.season.clear();
    s.pos.clear();
    // Each season is the mean detrended residual per phase, centred to sum zero. It is taken off
    // the residuals before the next period is fitted, so a second season sees only what the first
    // left.
    for (auto m : periods) {
        std::vector<double> buf(static_cast<std::size_t>(m), 0.0), cnt(static_cast<std::size_t>(m), 0.0);
        for (int i = 0; i < w; ++i) {
            buf[i % m] += r[i];
            cnt[i % m] += 1.0;
        }
        double c = 0.0;
        for (std::int64_t j = 0; j < m; ++j) {
            buf[j] = cnt[j] > 0 ? buf[j] / cnt[j] : 0.0;
            c += buf[j];
        }
        c /= static_cast<double>(m);
        for (auto &v : buf) v -= c;
        for (int i = 0; i < w; ++i) r[i] -= buf[i % m];
        s.season.push_back(std::move(buf));
        s.pos.push_back(0);
    }
}

// Sum of squared one-step errors over the finite values, run from the state.
double run_sse(BatsState s, const std::vector<double> &x, std::vector<double> *errors = nullptr) {
    double sse = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double e = x[t] - s.predict();
        if (std::isfinite(x[t])) sse += e * e;
        if (errors) errors->push_back(std::isfinite(x[t]) ? e : std::nan(""));
        s.step(x[t]);
        if (!std::isfinite(s.level)) return kInf;
    }
    return sse;
}

BatsState fit_candidate(const std::vector<double> &x, const std::vector<double> &xfilled, int neff, const std::vector<std::int64_t> &periods, int trend,
                        int p, int q, const Vec &ar0, const Vec &ma0) {
    Spec sp{trend, static_cast<int>(periods.size()), p, q};
    BatsState base;
    base.periods = periods;
    initial_states(xfilled, periods, trend > 0, base);
    Vec u(sp.size());
    int i = 0;
    // Starts at alpha 0.2, beta at 0.1·alpha, phi at 0.89 (logistic(0) = 0.5), each gamma at
    // 0.05·(1−alpha), and the AR and MA values given.
    u[i++] = logit(0.2);
    if (trend > 0) u[i++] = logit(0.1);
    if (trend == 2) u[i++] = 0.0;
    for (int k = 0; k < sp.nseason; ++k) u[i++] = logit(0.05);
    u.segment(i, p) = ar_to_pacf(ar0);
    i += p;
    u.segment(i, q) = ar_to_pacf(-ma0);
    auto obj = [&](const Vec &v) {
        BatsState s = base;
        decode(sp, v, s);
        const double sse = run_sse(std::move(s), x);
        // Objective neff·log(sse/neff), infinite on divergence.
        return std::isfinite(sse) ? neff * std::log(std::max(sse / neff, 1e-300)) : kInf;
    };
    double fbest = 0.0;
    u = minimize_bfgs(obj, u, 150, 1e-5, nullptr, &fbest);
    BatsState s = base;
    decode(sp, u, s);
    // The penalty counts the parameters plus the initial states. Example: linear trend and period
    // 12 give 14 states.
    std::int64_t states = 1 + (trend > 0);
    for (auto m : periods) states += m;
    s.aic = fbest + 2.0 * (sp.size() + states);
    return s;
}

}  // namespace

// Sums level, damped slope, each season at its current phase, AR terms on past structural errors
// and MA terms on past innovations.
double BatsState::predict() const {
    double y = level + (trend ? phi * slope : 0.0);
    for (std::size_t i = 0; i < season.size(); ++i) y += season[i][pos[i]];
    for (std::size_t j = 0; j < ar.size(); ++j) y += ar[j] * dlags[j];
    for (std::size_t j = 0; j < ma.size(); ++j) y += ma[j] * elags[j];
    return y;
}

void BatsState::step(double x) {
    const double yhat = predict();
    // A missing value gives zero error, so the state follows its own prediction.
    const double e = std::isfinite(x) ? x - yhat : 0.0;
    // d is x minus the structural part of the prediction. It drives level, slope and seasons and
    // feeds the AR lags, while e feeds the MA lags.
    double d = e;
    for (std::size_t j = 0; j < ar.size(); ++j) d += ar[j] * dlags[j];
    for (std::size_t j = 0; j < ma.size(); ++j) d += ma[j] * elags[j];
    const double b = trend ? phi * slope : 0.0;
    level = level + b + alpha * d;
    slope = trend ? b + beta * d : 0.0;
    for (std::size_t i = 0; i < season.size(); ++i) {
        season[i][pos[i]] += gamma[i] * d;
        // The seasonal phase wraps at the period.
        pos[i] = (pos[i] + 1) % periods[i];
    }
    if (!dlags.empty()) {
        std::copy_backward(dlags.begin(), dlags.end() - 1, dlags.end());
        dlags[0] = d;
    }
    if (!elags.empty()) {
        std::copy_backward(elags.begin(), elags.end() - 1, elags.end());
        elags[0] = e;
    }
}

// Non-positive input gives NaN, which step() treats as missing.
double boxcox(double y, double lambda) {
    if (!(y > 0.0)) return std::nan("");
    return lambda == 0.0 ? std::log(y) : (std::pow(y, lambda) - 1.0) / lambda;
}

double inv_boxcox(double x, double lambda) {
    if (lambda == 0.0) return std::exp(x);
    const double b = lambda * x + 1.0;
    // A base at or below zero maps to 0.
    return b > 0.0 ? std::pow(b, 1.0 / lambda) : 0.0;
}

// Splits y into whole blocks of length max(2, period), dropping a trailing partial block, and
// keeps blocks with positive mean and variance. Over lambda = 0, 0.01, …, 1 it picks the one
// minimising the coefficient of variation of sd/mean^(1−lambda). With fewer than two blocks it
// returns 1.
double guerrero_lambda(const std::vector<double> &y, std::int64_t period) {
    const std::size_t m = static_cast<std::size_t>(std::max<std::int64_t>(2, period));
    std::vector<double> mu, sd;
    for (std::size_t s = 0; s + m <= y.size(); s += m) {
        const double a = mean(y.data() + s, m);
        const double v = variance(y.data() + s, m);
        if (a > 0 && v > 0) {
            mu.push_back(a);
            sd.push_back(std::sqrt(v));
        }
    }
    if (mu.size() < 2) return 1.0;
    double best = kInf, best_lambda = 1.0;
    std::vector<double> ratio(mu.size());
    for (int g = 0; g <= 100; ++g) {
        const double lambda = g / 100.0;
        for (std::size_t i = 0; i < mu.size(); ++i) ratio[i] = sd[i] / std::pow(mu[i], 1.0 - lambda);
        const double a = mean(ratio.data(), ratio.size());
        const double cv = std::sqrt(variance(ratio.data(), ratio.size())) / a;
        if (cv < best) {
            best = cv;
            best_lambda = lambda;
        }
    }
    return best_lambda;
}

BatsState fit_bats(const std::vector<double> &y, std::vector<std::int64_t> periods, bool box_cox) {
    const std::size_t n = y.size();
    std::vector<std::int64_t> ps;
    // Keeps at most two distinct periods, each at least 2 and no more than n/2.
    for (auto m : periods)
        if (m >= 2 && 2 * static_cast<std::size_t>(m) <= n && std::find(ps.begin(), ps.end(), m) == ps.end() &&
            ps.size() < 2)
            ps.push_back(m);
    bool positive = true;
    int neff = 0;
    for (double v : y)
        if (std::isfinite(v)) {
            ++neff;
            positive = positive && v > 0.0;
        }
    double lambda = 1.0;
    // Box-Cox is used only when every finite value is positive.
    bool use_bc = box_cox && positive;
    if (use_bc) {
        std::vector<double> f = y;
        fill_linear_hold(f.data(), f.size());
        lambda = guerrero_lambda(f, ps.empty() ? 2 : ps.front());
    }
    std::vector<double> x(n);
    for (std::size_t t = 0; t < n; ++t) x[t] = use_bc ? boxcox(y[t], lambda) : y[t];
    // Initial states need values at the start: a filled copy serves them only.
    std::vector<double> xf = x;
    fill_linear_hold(xf.data(), xf.size());
    BatsState best;
    best.aic = kInf;
    std::vector<std::vector<std::int64_t>> season_sets{{}};
    // Candidate season sets: none, and all kept periods together.
    if (!ps.empty()) season_sets.push_back(ps);
    for (const auto &set : season_sets)
        for (int trend = 0; trend <= 2; ++trend) {
            BatsState s = fit_candidate(x, xf, neff, set, trend, 0, 0, Vec(), Vec());
            if (s.aic < best.aic) best = s;
            // ARMA errors chosen on the residuals of the plain candidate.
            std::vector<double> errors;
            errors.reserve(n);
            // Residuals of the plain candidate, NaN where the value is missing, choose ARMA orders
            // up to (2,2) without differencing or constant.
            run_sse(s, x, &errors);
            OrderBounds b;
            b.p_max = 2;
            b.q_max = 2;
            b.d = 0;
            b.allow_constant = false;
            const ArimaFit af = auto_arima(Eigen::Map<const Vec>(errors.data(), static_cast<Eigen::Index>(n)), b);
            // The ARMA candidate is fitted only when auto_arima picks a nonzero order.
            if (af.ok && af.order.p + af.order.q > 0) {
                BatsState sa = fit_candidate(x, xf, neff, set, trend, af.order.p, af.order.q, af.phi, af.theta);
                if (sa.aic < best.aic) best = sa;
            }
        }
    best.boxcox = use_bc;
    best.lambda = lambda;
    return best;
}

// ---- Model ----

double BatsModel::forecast(std::int64_t h) const {
    // Forecasts on the transformed scale and maps back when Box-Cox is on.
    if (!fitted_ || h < 1) return kNaN;
    const double x = bats_forecast(state_, h);
    return state_.boxcox ? inv_boxcox(x, state_.lambda) : x;
}

double bats_forecast(const BatsState &state, std::int64_t h) {
    if (h < 1) return kNaN;
    BatsState s = state;
    // Step while the ARMA errors still move the states; after that the forecast is
    // the damped trend plus the seasons in closed form.
    std::int64_t i = 1;
    auto active = [&] {
        for (double v : s.dlags)
            if (std::fabs(v) > 1e-13 * (1.0 + std::fabs(s.level))) return true;
        for (double v : s.elags)
            if (v != 0.0) return true;
        return false;
    };
    while (i < h && active()) {
        s.step(kNaN);
        ++i;
    }
    // Example: h=1 skips the loop, k=0 and phi_sum = phi, which matches predict().
    const std::int64_t k = h - i;  // steps still to go from s
    double x = s.level;
    if (s.trend) {
        // phi + phi^2 + ... + phi^(k+1)
        const double phi_sum = s.phi == 1.0 ? static_cast<double>(k + 1)
                                            : s.phi * (1.0 - std::pow(s.phi, static_cast<double>(k + 1))) / (1.0 - s.phi);
        x += phi_sum * s.slope;
    }
    for (std::size_t j = 0; j < s.season.size(); ++j)
        x += s.season[j][static_cast<std::size_t>((s.pos[j] + k) % s.periods[j])];
    // ARMA terms still set when the loop stopped at step h.
    for (std::size_t j = 0; j < s.ar.size(); ++j) x += s.ar[j] * s.dlags[j];
    for (std::size_t j = 0; j < s.ma.size(); ++j) x += s.ma[j] * s.elags[j];
    return x;
}

// After fitting, each value records its back-transformed prediction before the state steps.
void BatsModel::absorb(const double *ys, std::size_t n) {
    auto tr = [&](double y) { return state_.boxcox ? boxcox(y, state_.lambda) : y; };
    auto back = [&](double x) { return state_.boxcox ? inv_boxcox(x, state_.lambda) : x; };
    if (fitted_) {
        for (std::size_t i = 0; i < n; ++i) {
            record(ys[i], back(state_.predict()));
            state_.step(tr(ys[i]));
        }
        return;
    }
    // The training size is set on the first call: a count when the setting is ≥ 1, a fraction of
    // this first batch when it is in (0,1), and the whole batch otherwise, never below 10.
    // Example: 0.3 of 100 gives 30.
    if (required_ == 0) {
        const double t = training_sample_size_;
        required_ = t >= 1.0 ? static_cast<std::int64_t>(t)
                    : t > 0.0 ? std::max<std::int64_t>(1, static_cast<std::int64_t>(t * static_cast<double>(n)))
                              : static_cast<std::int64_t>(n);
        required_ = std::max<std::int64_t>(required_, 10);
    }
    pending_.insert(pending_.end(), ys, ys + n);
    if (static_cast<std::int64_t>(pending_.size()) < required_) return;
    const std::size_t nt = static_cast<std::size_t>(required_);
    // A long block is fitted on its last values; the state starts there.
    const std::size_t start = nt - std::min<std::size_t>(nt, kMaxEstimationSample);
    std::vector<double> block(pending_.begin() + static_cast<std::ptrdiff_t>(start),
                              pending_.begin() + static_cast<std::ptrdiff_t>(nt));
    // With fewer than 10 finite values, the training size doubles and the model waits for more.
    if (count_finite(block.data(), block.size()) < 10) {
        required_ *= 2;
        return;
    }
    std::vector<double> filled = block;
    fill_linear_hold(filled.data(), filled.size());
    const auto periods = FFTSeasonSelector(0.0, 0).multi_season_length(2, filled);
    // fit_bats returns the state at the start of the block, so the replay below is needed to bring
    // it to the end.
    state_ = fit_bats(block, periods, box_cox_);
    fitted_ = true;
    // The training block is replayed without recording. Values beyond it are recorded as
    // out-of-sample.
    for (std::size_t i = start; i < nt; ++i) {
        last_prediction_ = back(state_.predict());
        state_.step(tr(pending_[i]));
    }
    for (std::size_t i = nt; i < pending_.size(); ++i) {
        record(pending_[i], back(state_.predict()));
        state_.step(tr(pending_[i]));
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

// Drops the fit and the buffer, keeping the settings.
void BatsModel::reset_state() {
    fitted_ = false;
    required_ = 0;
    pending_.clear();
    state_ = BatsState{};
}

void BatsModel::serialize(Writer &w) const {
    write_common(w);
    const std::uint16_t t = kFirstModelTag;
    w.f64(t, training_sample_size_);
    w.boolean(t + 1, box_cox_);
    w.boolean(t + 2, fitted_);
    w.i64(t + 3, required_);
    w.f64s(t + 4, pending_);
    // State fields are written only once fitted. Seasons are flattened in period order.
    if (!fitted_) return;
    const BatsState &s = state_;
    const std::vector<double> sc{s.lambda, s.boxcox ? 1.0 : 0.0, s.trend ? 1.0 : 0.0, s.phi, s.alpha, s.beta,
                                 s.level, s.slope, s.aic};
    w.f64s(t + 5, sc);
    w.i64s(t + 6, s.periods);
    w.i64s(t + 7, s.pos);
    w.f64s(t + 8, s.gamma);
    w.f64s(t + 9, s.ar);
    w.f64s(t + 10, s.ma);
    w.f64s(t + 11, s.dlags);
    w.f64s(t + 12, s.elags);
    std::vector<double> seasons;
    for (const auto &b : s.season) seasons.insert(seasons.end(), b.begin(), b.end());
    w.f64s(t + 13, seasons);
}

std::unique_ptr<BatsModel> BatsModel::restore(Reader &r) {
    auto m = std::make_unique<BatsModel>(0.0, false);
    m->read_common(r);
    const std::uint16_t t = kFirstModelTag;
    m->training_sample_size_ = r.f64(t, "training sample size");
    m->box_cox_ = r.boolean(t + 1, "box-cox");
    m->fitted_ = r.boolean(t + 2, "fitted");
    m->required_ = r.i64(t + 3, "training size");
    // Fields are read in the order serialize writes them.
    if (m->required_ < 0) r.fail("bats training size is negative");
    m->pending_ = r.f64s(t + 4, "pending values");
    if (!m->fitted_) return m;
    BatsState &s = m->state_;
    const auto sc = r.f64s(t + 5, "bats scalars");
    if (sc.size() != 9) r.fail("bats scalars malformed");
    s.lambda = sc[0];
    s.boxcox = sc[1] != 0.0;
    s.trend = sc[2] != 0.0;
    s.phi = sc[3];
    s.alpha = sc[4];
    s.beta = sc[5];
    s.level = sc[6];
    s.slope = sc[7];
    s.aic = sc[8];
    s.periods = r.i64s(t + 6, "periods");
    s.pos = r.i64s(t + 7, "season positions");
    s.gamma = r.f64s(t + 8, "season smoothing");
    s.ar = r.f64s(t + 9, "ar coefficients");
    s.ma = r.f64s(t + 10, "ma coefficients");
    s.dlags = r.f64s(t + 11, "error lags");
    s.elags = r.f64s(t + 12, "innovation lags");
    const auto seasons = r.f64s(t + 13, "seasons");
    const std::size_t k = s.periods.size();
    // At most two seasons, one phase and gamma each, and lag arrays sized to their coefficients.
    if (k > 2 || s.pos.size() != k || s.gamma.size() != k || s.dlags.size() != s.ar.size() ||
        s.elags.size() != s.ma.size())
        r.fail("bats state has inconsistent sizes");
    std::size_t total = 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (s.periods[i] < 2 || s.pos[i] < 0 || s.pos[i] >= s.periods[i]) r.fail("bats season out of range");
        total += static_cast<std::size_t>(s.periods[i]);
    }
    // The flattened seasons must hold exactly the sum of the periods, and they are split back in
    // that order.
    if (total != seasons.size()) r.fail("bats seasons hold the wrong number of values");
    std::size_t off = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const auto m_i = static_cast<std::size_t>(s.periods[i]);
        s.season.emplace_back(seasons.begin() + static_cast<std::ptrdiff_t>(off),
                              seasons.begin() + static_cast<std::ptrdiff_t>(off + m_i));
        off += m_i;
    }
    return m;
}

}  // namespace kvx::forecasting
