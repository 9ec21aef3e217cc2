// Forecasting with a fitted trend-to-residual forecaster: recursive forecasts
// after the stored series (or after new rows), prediction bands, and the
// roll-forward updates (forecasts for every row of a block of new rows, and
// one new observation appended to the stored series).
//
// A forecast adds the trend at the future time to the recursively predicted
// residual; the residual regressor sees the latest residuals, newest first,
// and the next values of the exogenous columns.
#include "KavoForecaster_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kavo {

using namespace nb::literals;

namespace {

// New observations of the target as a one-column frame "Singal". The rows are
// read as an array first, so a data frame gives its values whatever its
// column names and index.
object new_signal(const Globals &g, handle self, handle newX) {
    object rows = checked_rows(g, self, newX);
    if (has_exogenous(self)) rows = columns_of(rows, self.attr("target_columns"));
    return g["pd"].attr("DataFrame")(rows, "columns"_a = signal_column());
}

// Stored signal followed by new observations (none when newX is None).
std::vector<double> joined_signal(const Globals &g, handle self, handle newX) {
    Flat stored = flat(self.attr("X")["Singal"]);
    std::vector<double> s(stored.p(), stored.p() + stored.n());
    if (!is_none(newX)) {
        Flat extra = flat(new_signal(g, self, newX)["Singal"]);
        s.insert(s.end(), extra.p(), extra.p() + extra.n());
    }
    return s;
}

// Future exogenous values of a forecast: `steps` rows of k values, from the
// caller's rows or, without them, from the stored means.
std::vector<double> future_exogenous(const Globals &g, handle self, handle supporting,
                                     int64_t steps, int64_t k) {
    std::vector<double> out(steps * k);
    if (!is_none(supporting)) {
        object a = numpy().attr("asarray")(supporting, "dtype"_a = numpy().attr("float64"));
        if (length(a.attr("shape")) == 1) a = a.attr("reshape")(-1, 1);
        View v = view(a);
        if (v.shape.size() != 2) raise_message(g, ValueError(), "KORVEXTSLIBS0292E");
        if (v.shape[0] < steps)
            raise_message(g, IndexError(), "KORVEXTSLIBS0293E", {count(v.shape[0]), count(steps)});
        if (v.shape[1] != k)
            raise_message(g, ValueError(), "KORVEXTSLIBS0294E", {count(v.shape[1]), count(k)});
        std::memcpy(out.data(), v.f64(), sizeof(double) * steps * k);
        return out;
    }
    object mean =
        numpy().attr("asarray")(self.attr("exo_mean"), "dtype"_a = numpy().attr("float64"));
    View v = view(mean);
    int64_t rows = v.shape.empty() ? 0 : v.shape[0];
    if (v.size() != rows * k) raise_message(g, ValueError(), "KORVEXTSLIBS0295E", {count(k)});
    // The stored means cover the horizon in force at fitting, one row per step.
    if (rows < steps)
        raise_message(g, IndexError(), "KORVEXTSLIBS0296E", {count(rows), count(steps)});
    std::memcpy(out.data(), v.f64(), sizeof(double) * steps * k);
    return out;
}

int64_t exogenous_count(handle self) {
    if (!has_exogenous(self)) return 0;
    return length(self.attr("exo_cols"));
}

// Recursive forecast of `steps` values after time T from the lag vector `lags`.
// With `trend_out` given, the result holds the predicted residuals alone and
// the trend values of the steps go to `trend_out`.
std::vector<double> forecast_path(const Globals &g, handle self, int64_t T,
                                  const std::vector<double> &lags, handle supporting,
                                  int64_t steps, std::vector<double> *trend_out = nullptr) {
    if (steps <= 0) return {};
    int64_t k = exogenous_count(self);
    std::vector<double> exo =
        k > 0 ? future_exogenous(g, self, supporting, steps, k) : std::vector<double>();
    std::vector<double> trend = trend_at(g, self, T + 1, steps);
    if (trend_out) {
        // The recursion adds a zero trend, which leaves the residuals exact.
        *trend_out = trend;
        std::fill(trend.begin(), trend.end(), 0.0);
    }
    K::Recursion rc;
    rc.rows = 1;
    rc.lags = (int64_t)lags.size();
    rc.k = k;
    rc.steps = steps;
    rc.exo = exo.data();
    rc.trend = trend.data();
    return run_recursion(g, self.attr("residual_model"), rc, lags);
}

// Starting point (T, lag vector) of a forecast: the end of the stored series,
// or of the stored series followed by newX. The forecast reads the newest
// lag-count target values; one that is not a finite number would make every
// forecast step NaN, so it is refused (values further back are not read).
std::pair<int64_t, std::vector<double>> start_point(const Globals &g, handle self, handle newX) {
    std::pair<int64_t, std::vector<double>> start;
    if (is_none(newX)) {
        start = {to_int64(self.attr("maxT")), list_values(self.attr("predict_lookup"))};
    } else {
        nb::tuple p = nb::borrow<nb::tuple>(self.attr("_prepare_predict_X")(newX));
        start = {to_int64(p[0]), list_values(p[1])};
    }
    const std::vector<double> &lags = start.second;
    for (size_t i = 0; i < lags.size(); ++i)
        if (!std::isfinite(lags[i]))
            raise_message(g, ValueError(), "KORVEXTSLIBS1340E",
                          {nb::int_(lags.size()), nb::int_(i + 1), nb::float_(lags[i])});
    return start;
}

object horizon_or_default(handle self, handle prediction_win) {
    return is_none(prediction_win) ? object(self.attr("prediction_win"))
                                   : nb::borrow(prediction_win);
}

}  // namespace

object prepare_predict_X(const Globals &g, handle self, handle newX) {
    std::vector<double> s = joined_signal(g, self, newX);
    const int64_t M = (int64_t)s.size();
    std::vector<double> trend = trend_at(g, self, 0, M);
    const int64_t lags = std::min<int64_t>(lag_count(self), M);
    std::vector<double> lag(lags);
    for (int64_t i = 0; i < lags; ++i) lag[i] = s[M - 1 - i] - trend[M - 1 - i];
    return nb::make_tuple(nb::int_(M - 1), float_list(lag));
}

object predict(const Globals &g, handle self, handle X, handle supporting_features,
               handle prediction_win, handle prediction_type) {
    require_fitted(self);
    object horizon = horizon_or_default(self, prediction_win);
    if (has_exogenous(self) && is_str(prediction_type) && eq(prediction_type, nb::str("sliding")))
        return self.attr("update_multiple_observations")(X, "pred_horizon"_a = horizon);
    auto [T, lags] = start_point(g, self, X);
    int64_t steps = std::max<int64_t>(0, to_int64(horizon));
    std::vector<double> out = forecast_path(g, self, T, lags, supporting_features, steps);
    return to_array(out.data(), {(Py_ssize_t)out.size()});
}

object predict_interval(const Globals &g, handle self, handle X, handle prediction_win,
                        handle percentile) {
    require_fitted(self);
    object horizon = horizon_or_default(self, prediction_win);
    int64_t steps = std::max<int64_t>(0, to_int64(horizon));
    object prob = nb::float_(1.0) - (nb::int_(100) - percentile) * nb::float_(0.01) / nb::int_(2);
    double zval = to_double(g["stats"].attr("norm").attr("ppf")(prob));
    const double res_half = zval * to_double(self.attr("res_res_stdev"));
    const double trend_half = zval * to_double(self.attr("trend_res_stdev"));
    auto [T, lags] = start_point(g, self, X);
    std::vector<double> trend;
    std::vector<double> r = forecast_path(g, self, T, lags, none(), steps, &trend);
    std::vector<double> bounds(2 * steps);
    for (int64_t s = 0; s < steps; ++s) {
        bounds[2 * s] = (r[s] - res_half) + (trend[s] - trend_half);
        bounds[2 * s + 1] = (r[s] + res_half) + (trend[s] + trend_half);
    }
    return to_array(bounds.data(), {(Py_ssize_t)steps, 2});
}

object update_multiple_observations(const Globals &g, handle self, handle newX,
                                    handle pred_horizon) {
    require_fitted(self);
    int64_t h = to_int64(pred_horizon);
    if (h < 1) raise_message(g, ValueError(), "KORVEXTSLIBS0297E", {nb::borrow(pred_horizon)});
    if (is_none(newX)) raise_message(g, ValueError(), "KORVEXTSLIBS0298E");
    const int64_t N = length(self.attr("X"));
    std::vector<double> s = joined_signal(g, self, newX);
    const int64_t M = (int64_t)s.size(), n = M - N;
    std::vector<double> trend = trend_at(g, self, 0, M);
    std::vector<double> res(M);
    for (int64_t i = 0; i < M; ++i) res[i] = s[i] - trend[i];

    // Exogenous rows by time index: the stored ones, then the new ones.
    int64_t k = has_exogenous(self) ? length(self.attr("eX_idx_")) : 0;
    std::vector<double> exo(M * k, std::numeric_limits<double>::quiet_NaN());
    if (k > 0) {
        object stored = self.attr("eX_")[self.attr("eX_name_")].attr("to_numpy")(
            "dtype"_a = numpy().attr("float64"));
        Flat sv = flat(stored);
        int64_t keep = std::min<int64_t>(N, sv.n() / k);
        std::memcpy(exo.data(), sv.p(), sizeof(double) * keep * k);
        Flat nv = flat(columns_of(numpy().attr("asarray")(newX), self.attr("eX_idx_")));
        if (nv.n() != n * k) raise_message(g, ValueError(), "KORVEXTSLIBS0299E");
        std::memcpy(exo.data() + N * k, nv.p(), sizeof(double) * n * k);
    }

    // One origin per forecast path: the row before each new row whose h
    // targets all lie among the new rows.
    const int64_t paths = h == 1 ? n : std::max<int64_t>(0, n - h + 1);
    K::Recursion rc;
    rc.rows = paths;
    rc.lags = lag_count(self);
    rc.k = k;
    rc.steps = h;
    rc.exo = exo.data();
    rc.exo_first = N;
    rc.trend = trend.data();
    rc.trend_first = N;
    std::vector<double> lag_state(paths * rc.lags);
    K::origin_lags(res.data(), M, N - 1, rc, lag_state.data());
    std::vector<double> out = run_recursion(g, self.attr("residual_model"), rc, lag_state);
    if (h == 1) return to_array(out.data(), {(Py_ssize_t)paths});
    return to_array(out.data(), {(Py_ssize_t)paths, (Py_ssize_t)h});
}

void update_single_observation(const Globals &g, handle self, handle newX) {
    require_fitted(self);
    object np = g["np"], pd = g["pd"];
    object values = np.attr("asarray")(newX);
    if (to_int64(values.attr("ndim")) == 0) values = values.attr("reshape")(1);
    object singal = signal_column();
    object row = pd.attr("DataFrame")(values, "columns"_a = singal);
    nb::tuple shape = nb::borrow<nb::tuple>(row.attr("shape"));
    object fitted_shape = self.attr("data_shape");
    if (!eq(shape[1], item(fitted_shape, 1))) raise_message(g, Exception(), "KORVEXTSLIBS0040E");
    if (!eq(shape[0], nb::int_(1))) raise_message(g, Exception(), "KORVEXTSLIBS0041E");

    object X = self.attr("X");
    const int64_t t = length(X);
    double value = to_double(row["Singal"].attr("iloc")[nb::int_(0)]);
    double residual = value - trend_at(g, self, t, 1)[0];
    std::vector<double> lookup = list_values(self.attr("predict_lookup"));

    self.attr("X") = pd.attr("concat")(nb::make_tuple(X[singal], row), "ignore_index"_a = true);
    self.attr("maxT") = np.attr("int64")(t);
    // The new residual becomes the newest lag of later forecasts.
    if (!lookup.empty()) {
        lookup.pop_back();
        lookup.insert(lookup.begin(), residual);
    }
    self.attr("predict_lookup") = float_list(lookup);
    // Exogenous rows stay aligned with the signal by time index; the new row's
    // exogenous values are unknown.
    if (has_exogenous(self) && has_attr_safe(self, "eX_")) {
        object eX = self.attr("eX_");
        self.attr("eX_") = eX.attr("reindex")(pd.attr("RangeIndex")(length(eX) + 1));
    }
}

}  // namespace kavo
