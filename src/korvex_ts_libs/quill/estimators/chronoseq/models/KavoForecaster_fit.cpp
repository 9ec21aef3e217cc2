// Fitting of the trend-to-residual forecaster: the choice of the component
// models, the artificial time index, the trend stage on that index, the
// residual stage on the lagged trend residuals (and the next values of the
// exogenous columns), and the stored exogenous means that stand in for
// future exogenous values.
#include "KavoForecaster_parts.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kavo {

using namespace nb::literals;

void pre_fit_initialize(const Globals &g, handle self) {
    self.attr("i_lookback_win") = self.attr("lookback_win");
    object trend = self.attr("trend");
    if (eq(trend, nb::str("Linear")))
        self.attr("trend_model") = g["TrendEstimator"]("base_model"_a = g["LinearRegression"]());
    else if (eq(trend, nb::str("Poly")))
        self.attr("trend_model") = g["PolyEstimator"]("degree"_a = 2);
    else if (eq(trend, nb::str("Mean")))
        self.attr("trend_model") = g["MeanEstimator"]();
    else
        raise_message(g, Exception(), "KORVEXTSLIBS0038E");
    object residual = self.attr("residual");
    if (eq(residual, nb::str("Linear")))
        self.attr("residual_model") = g["LinearRegression"]();
    else if (eq(residual, nb::str("Difference")))
        self.attr("residual_model") = g["GeneralizedDifferenceRegressor"]();
    else if (eq(residual, nb::str("GeneralizedMean")))
        self.attr("residual_model") = g["GeneralizedMeanRegressor"]();
    else
        raise_message(g, Exception(), "KORVEXTSLIBS0039E");
}

void add_artificial_time_column(const Globals &g, handle self) {
    object X = self.attr("X");
    X["row_number"] = g["np"].attr("arange")(0, length(X));
    X["time"] = X["row_number"].attr("copy")();
    self.attr("maxT") = X["time"].attr("max")();
    self.attr("minT") = X["time"].attr("min")();
    self.attr("deltaT") = nb::int_(1);
}

void store_exogenous_mean(const Globals &g, handle self, handle X, handle exogenous_cols) {
    object np = g["np"];
    object L = self.attr("i_lookback_win");
    object recent = np.attr("asarray")(X)[builtin("slice")(nb::int_(0) - L, none())];
    object block = as_f64(columns_of(recent, exogenous_cols));
    View bv = view(block);
    int64_t rows = bv.shape[0], k = bv.shape.size() > 1 ? bv.shape[1] : 1;
    std::vector<double> means(k);
    K::nan_column_means(bv.f64(), rows, k, means.data());
    object row = to_array(means.data(), {1, (Py_ssize_t)k});
    self.attr("exo_mean") = np.attr("tile")(row, nb::make_tuple(self.attr("prediction_win"), 1));
}

namespace {

// The look-back, detected from the target series when "auto".
void settle_lookback(handle self, handle Xa, bool is_exo) {
    if (!eq(self.attr("i_lookback_win"), nb::str("auto"))) return;
    object guess_period =
        import("korvex_ts_libs.quill.estimators.chronoseq.models.period_detection")
            .attr("guess_period");
    object values = is_exo ? columns_of(Xa, self.attr("target_columns")).attr("flatten")()
                           : Xa.attr("flatten")();
    object period = guess_period(values);
    self.attr("i_lookback_win") = eq(period, nb::int_(0)) ? object(nb::int_(5)) : period;
}

// Keep the working table beside the exogenous one for inspection: trend,
// residual, its lags and the next residual; then the "_xy" columns of the
// exogenous table and the two tables side by side.
void keep_exogenous_tables(const Globals &g, handle self, object X, const Flat &trend,
                           const std::vector<double> &res, int64_t lags, handle x_col) {
    object pd = g["pd"];
    const int64_t n = (int64_t)res.size();
    const int64_t width = lags + 2;
    std::vector<double> table(n * lags), block(n * width);
    K::lag_table(res.data(), n, lags, table.data());
    for (int64_t r = 0; r < n; ++r) {
        double *row = block.data() + r * width;
        row[0] = trend.p()[r];
        std::memcpy(row + 1, table.data() + r * lags, sizeof(double) * lags);
        row[lags + 1] = r + 1 < n ? res[r + 1] : std::numeric_limits<double>::quiet_NaN();
    }
    nb::list names;
    names.append(nb::str("Trend"));
    for (handle c : x_col) names.append(c);
    names.append(nb::str("Trend_Res_y"));
    object derived = pd.attr("DataFrame")(to_array(block.data(), {(Py_ssize_t)n, (Py_ssize_t)width}),
                                          "columns"_a = names, "index"_a = X.attr("index"));
    X = pd.attr("concat")(nb::make_tuple(X, derived), "axis"_a = 1);
    self.attr("X") = X;
    object eX = self.attr("eX_");
    nb::list mdl;
    for (handle e : self.attr("eX_name_")) {
        nb::str xy((to_str(e) + "_xy").c_str());
        eX[xy] = eX[e].attr("shift")(-1);
        mdl.append(xy);
    }
    self.attr("mdl_eX_name_") = mdl;
    self.attr("jointX_eX") = pd.attr("concat")(nb::make_tuple(X, eX), "axis"_a = 1);
}

// The look-back must leave at least one training row of the residual
// regressor; checked before any table of lags is made.
void check_lookback(const Globals &g, handle self, handle Xa) {
    object L = self.attr("i_lookback_win");
    // Whole numbers only (a float is a TypeError); compared as Python ints, so
    // no size is too large to report.
    object lags;
    try {
        lags = import("operator").attr("index")(L);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_message(g, TypeError(), "KORVEXTSLIBS1411E", {builtin("repr")(L)});
    }
    if (lt(lags, nb::int_(1))) lags = nb::int_(1);
    int64_t n = to_int64(Xa.attr("ndim")) == 0 ? 0 : length(Xa);
    if (!lt(lags, count(n))) raise_message(g, ValueError(), "KORVEXTSLIBS0308E", {L, count(n)});
}

}  // namespace

object fit(const Globals &g, handle self, handle X_in, handle) {
    object np = g["np"], pd = g["pd"];
    self.attr("_pre_fit_initialize")();
    bool is_exo = has_exogenous(self);
    object Xa = checked_rows(g, self, X_in);
    object target_columns = self.attr("target_columns");
    settle_lookback(self, Xa, is_exo);
    check_lookback(g, self, Xa);

    object singal = signal_column();
    object exo_cols;
    if (is_exo) {
        exo_cols = builtin("sorted")(
            builtin("set")(self.attr("feature_columns")).attr("difference")(target_columns));
        self.attr("exo_cols") = exo_cols;
        if (length(exo_cols) > 0)
            self.attr("_store_exogenous_mean")(Xa, "exogenous_cols"_a = exo_cols);
        self.attr("X") = pd.attr("DataFrame")(columns_of(Xa, target_columns), "columns"_a = singal);
    } else {
        self.attr("X") = pd.attr("DataFrame")(Xa, "columns"_a = singal);
    }
    object X = self.attr("X");
    self.attr("data_shape") = X.attr("shape");
    self.attr("n_features_in_") =
        to_int64(Xa.attr("ndim")) >= 2 ? object(item(Xa.attr("shape"), 1)) : object(nb::int_(1));
    self.attr("_add_artifical_time_column")();
    const int64_t n = length(X);

    int64_t k = 0;
    object exo_values;
    if (is_exo) {
        nb::list names;
        for (handle c : exo_cols) names.append(nb::str(("e_" + to_str(c)).c_str()));
        self.attr("eX_idx_") = builtin("list")(exo_cols);
        self.attr("eX_name_") = names;
        exo_values = columns_of(Xa, exo_cols);
        self.attr("eX_") = pd.attr("DataFrame")(exo_values, "columns"_a = names);
        k = length(exo_cols);
    }

    // Trend stage on the time index.
    object T = X["time"].attr("to_numpy")().attr("reshape")(-1, 1);
    object trend_model = self.attr("trend_model");
    trend_model.attr("fit")(T, X["Singal"]);
    Flat trend = flat(trend_model.attr("predict")(T));
    Flat signal = flat(X["Singal"]);
    if (trend.n() != n)
        raise_message(g, ValueError(), "KORVEXTSLIBS0291E", {count(trend.n()), count(n)});
    std::vector<double> res(n);
    for (int64_t i = 0; i < n; ++i) res[i] = signal.p()[i] - trend.p()[i];
    self.attr("trend_res_stdev") = nb::float_(K::spread(res.data(), n, 2));

    // Lags of the residual: the residual itself and L - 1 earlier ones.
    int64_t L = to_int64(self.attr("i_lookback_win"));
    int64_t lags = std::max<int64_t>(L, 1);
    nb::list x_col;
    x_col.append(nb::str("Trend_Res"));
    for (int64_t i = 1; i < lags; ++i)
        x_col.append(nb::str(("Trend_Res_" + std::to_string(i)).c_str()));
    self.attr("X_col") = x_col;

    // Residual training rows: lags and next-step exogenous values against the
    // next residual, complete rows only.
    const int64_t cols = lags + k;
    std::vector<double> exo;
    if (k > 0) {
        Flat e = flat(exo_values);
        exo.assign(e.p(), e.p() + e.n());
    }
    std::vector<double> design(std::max<int64_t>(n, 1) * cols), target(std::max<int64_t>(n, 1));
    int64_t rows = 0;
    without_gil([&] {
        rows = K::residual_design(res.data(), n, lags, exo.data(), k, design.data(), target.data());
        K::zero_guards(design.data(), target.data(), rows, cols);
    });
    object D = to_array(design.data(), {(Py_ssize_t)rows, (Py_ssize_t)cols});
    object t = to_array(target.data(), {(Py_ssize_t)rows});

    if (is_exo) keep_exogenous_tables(g, self, X, trend, res, lags, x_col);

    // Residual stage.
    object residual_model = self.attr("residual_model");
    residual_model.attr("fit")(D, t);
    Flat fitted = flat(residual_model.attr("predict")(D));
    if (fitted.n() != rows)
        raise_message(g, ValueError(), "KORVEXTSLIBS0290E", {count(fitted.n()), count(rows)});
    std::vector<double> err(rows);
    for (int64_t r = 0; r < rows; ++r) err[r] = target[r] - fitted.p()[r];
    self.attr("res_res_stdev") = nb::float_(K::spread(err.data(), rows, 2));

    // Lags of the last training row: where forecasts start.
    std::vector<double> lookup(lags);
    K::Recursion rc;
    rc.rows = 1;
    rc.lags = lags;
    K::origin_lags(res.data(), n, n - 1, rc, lookup.data());
    self.attr("predict_lookup") = float_list(lookup);

    self.attr("X") = self.attr("X")[singal].attr("copy")();
    return nb::borrow(self);
}

}  // namespace kavo
