// Fitting of the statistical forecaster: validation, column roles and ticks,
// one model per target column, the log transform, and the training of each
// target position (ARIMA retries, exogenous training, the multiplicative
// Holt-Winters search, plain training).
//
// Sizes derived while fitting go into a working copy of the model options
// (kept as fit_args_), so all_args stays what the caller set and a later fit
// starts from the same options.
//
// Missing or infinite target and exogenous values are missing steps for the
// models (said in a warning; missing values switch the log transform off);
// only a missing time stamp and a target column without a finite value are
// refused.
#include "meridex_forecasters_parts.hpp"

#include <cmath>
#include <vector>

using namespace nanobind::literals;

namespace meridexfc {
namespace {

// True on the first entry of targets equal to column c; false when targets is empty.
bool listed(handle targets, int64_t c) {
    for (handle t : targets)
        if (eq(t, nb::int_(c))) return true;
    return false;
}

// The factory builds from its own copy of the options, while the sizes it derives are written back
// into args itself. Fit passes its working copy, so what one build derives is present in the
// options of every later build in the same fit and ends up in fit_args_.
object build_into(const Globals &g, handle self, nb::dict args) {
    return build_model(g, self, copy_dict(args), args);
}

// Trains the model at target position i on row i of vals. The exogenous family trains the model
// fit already built, with the target values and the exogenous rows instead of the ticks.
// Multiplicative Holt-Winters has its own search. Any other algorithm trains the built model on
// the ticks and the values.
void train_position(const Globals &g, handle self, int64_t i, handle vals, handle exog, int64_t ts_l,
                    nb::dict args) {
    object algorithm = self.attr("algorithm");
    std::string algo = lower(algorithm);
    object models = self.attr("model");
    object ticks = self.attr("_timestamps");
    // vals is a list of columns, or a 2-D array after the log transform, so row i is turned into a
    // plain list either way.
    object values = builtin("list")(item(vals, i));
    // Up to five rebuilds, each with the start size get_arima_init_size gives for that try and
    // ts_l, stopping at the first model that reports itself initialized. ARIMA or ARMA with 50
    // rows or fewer goes on to the branches below.
    if ((algo == "arima" || algo == "arma") && ts_l > 50) {
        bool initialized = false;
        for (int itr = 0; itr < 5 && !initialized; ++itr) {
            object size = g["MeridexUtils"].attr("get_arima_init_size")(itr, ts_l);
            object error;
            if (!attempt([&] {
                    // The size goes into the shared args, so the last size tried stays in the
                    // options of the following positions and in fit_args_.
                    args["min_training_data"] = size;
                    object model = build_into(g, self, args);
                    // The new model takes position i before it trains, so a try that fails still
                    // leaves its model there, and train's later check finds whether it learnt
                    // anything.
                    set_item(models, nb::int_(i), model);
                    model.attr("update_model")(ticks, values);
                    initialized = truthy(model.attr("is_initialized")());
                }, error))
                warn(g, "Failed to train/update Model.", error);
        }
    } else if (is_exogenous_name(g, algorithm)) {
        // The model must already exist here; a position left None by a failed build makes this
        // call raise, and train turns that into a fit error.
        item(models, i).attr("update_model")(values, exog);
        // Prediction reads this to forecast from the fitted models with exogenous rows instead of
        // feeding new rows into copies.
        self.attr("is_exogenous_pipeline_") = true;
    } else if (eq(nb::str(algo.c_str()), g["md"].attr("Forecasters").attr("hw")) &&
               is_str(self.attr("algorithm_type")) &&
               nb::cast<std::string>(self.attr("algorithm_type")) == "multiplicative") {
        hw_multiplicative(g, self, i, vals, args);
    } else {
        item(models, i).attr("update_model")(ticks, values);
    }
}

// Trains every target position in order, then checks them all. The first error stops the fit as an
// Exception, and the forecaster counts as fitted only when every position holds an initialized
// model.
void train(const Globals &g, handle self, handle vals, handle exog, int64_t ts_l, nb::dict args) {
    int64_t n_targets = to_int64(self.attr("n_targets_"));
    for (int64_t i = 0; i < n_targets; ++i) {
        object error;
        if (!attempt([&] { train_position(g, self, i, vals, exog, ts_l, args); }, error)) {
            // The cause stays attached, so the caller sees what failed.
            std::string text = "Failed to Fit Model." + to_str(self.attr("model_name"));
            object exc = builtin("Exception")(nb::str(text.c_str()));
            // An error caught from a C++ exception is stored only as its text, not as an exception
            // object, so it cannot be a cause and is left off.
            if (builtin("isinstance")(error, builtin("BaseException")).ptr() == Py_True)
                exc.attr("__cause__") = error;
            // The instance is set as the pending Python error, and python_error picks it up, so
            // Python receives it together with its cause.
            PyErr_SetObject(PyExc_Exception, exc.ptr());
            throw nb::python_error();
        }
    }
    int64_t untrained = -1, position = 0;
    for (handle m : self.attr("model")) {
        // Keeps the first position whose model is None or not initialized; for example, models
        // [trained, None, untrained] give 1.
        if (untrained < 0 && (m.is_none() || !truthy(m.attr("is_initialized")()))) untrained = position;
        ++position;
    }
    if (untrained < 0) {
        self.attr("is_fitted_") = true;
        return;
    }
    if (has_attr(self, "is_fitted_")) del_attr(self, "is_fitted_");
    // A model that learnt nothing (too few rows for its algorithm) is said at fit, not left
    // for prediction to find.
    raise_message(g, ValueError(), "KORVEXTSLIBS1150E",
                  {self.attr("model_name"), nb::int_(untrained), nb::int_(ts_l)});
}

// Gives defaults to attributes self lacks, so fit can read every one of them. When n_targets_ is
// absent, both column lists become empty lists, replacing a feature_column_indices that is
// present.
void fill_older(handle self) {
    if (!has_attr(self, "is_exogenous_pipeline_")) self.attr("is_exogenous_pipeline_") = false;
    if (!has_attr(self, "feature_column_indices")) self.attr("feature_column_indices") = nb::list();
    if (!has_attr(self, "difference_all_data")) self.attr("difference_all_data") = false;
    if (!has_attr(self, "diff_eta")) self.attr("diff_eta") = true;
    if (!has_attr(self, "disable_difference")) self.attr("disable_difference") = false;
    if (!has_attr(self, "n_targets_")) {
        self.attr("feature_column_indices") = nb::list();
        self.attr("exog_column_indices") = nb::list();
    }
}

void debug_print(handle self, const char *head, handle X, const char *tail, handle y) {
    std::string text = to_str(builtin("type")(self)) + head + to_str(X) + tail + to_str(y);
    print({nb::str(text.c_str())});
}

// The models square and sum the values they learn: beyond 1e150 those sums overflow.
void check_magnitude(const Globals &g, handle values) {
    object np = g["np"];
    // Only finite values are measured, since NaN and infinities are missing steps. For example,
    // [3, -2e150, nan] has a maximum of 2e150 and is refused, while an empty or all-missing input
    // passes.
    object a = np.attr("abs")(np.attr("asarray")(values, "dtype"_a = np.attr("float64")));
    object finite = a[np.attr("isfinite")(a)];
    if (to_int64(finite.attr("size")) > 0 && to_double(finite.attr("max")()) > 1e150)
        raise_message(g, ValueError(), "KORVEXTSLIBS1210E", {finite.attr("max")()});
}

void warn_user(const Globals &g, const char *message_id, std::vector<object> fill_ins) {
    import("warnings").attr("warn")(message(g, message_id, std::move(fill_ins)),
                                    builtin("UserWarning"), "stacklevel"_a = 1);
}

// Whole-number ticks of the time-stamp column (cut toward zero), in row order.
// The models take the rows in that order whatever the ticks say, so ticks
// that repeat or go back are kept as they are, and the caller is told about
// the first one.
nb::list stamp_ticks(const Globals &g, handle table, int64_t ts_col, int64_t rows) {
    nb::list ticks;
    object column = table[nb::make_tuple(nb::slice(none(), none(), none()), ts_col)];
    object values = column.attr("tolist")();
    object previous;
    bool told = false;
    for (int64_t r = 0; r < rows; ++r) {
        // A NaN or infinite stamp is refused, naming its column, row and text; the check runs
        // before int(), which would fail on such values.
        if (!std::isfinite(to_double(item(values, r))))
            raise_message(g, ValueError(), "KORVEXTSLIBS1205E",
                          {nb::int_(ts_col), nb::int_(r), builtin("str")(item(values, r))});
        // For example, 7.9 gives 7 and -1.5 gives -1, so stamps 2.2 then 2.9 both become tick 2,
        // and the second is reported as not increasing.
        object tick = builtin("int")(item(values, r));
        // The first row has no previous tick. told limits the warning to the first tick that is
        // not greater than the tick before it.
        if (!told && previous.is_valid() && !lt(previous, tick)) {
            warn_user(g, "KORVEXTSLIBS0502W", {nb::int_(r), builtin("str")(item(values, r)), previous});
            told = true;
        }
        ticks.append(tick);
        previous = tick;
    }
    return ticks;
}

}  // namespace

// Fits the forecaster on the rows of X; y is only printed in debug output.
object fit(const Globals &g, handle self, handle X, handle y, handle reset_model) {
    fill_older(self);
    check_column_list(g, "target_column_indices", self.attr("target_column_indices"));
    check_column_list(g, "feature_column_indices", self.attr("feature_column_indices"));
    object models = self.attr("model");
    if (!models.is_none() && length(models) > 0) {
        // Continued training: X goes through the forecast path into fresh copies of the models,
        // and the updated copies replace both model and model_update_predict. The forecast itself
        // is discarded, and nothing else is refit.
        if (!truthy(reset_model)) {
            object copies;
            forecast_with_copies(g, self, X, copies);
            self.attr("model") = copies;
            self.attr("model_update_predict") = copies;
            return nb::borrow(self);
        }
        // On a reset, each existing model is reset before the list is replaced; positions holding
        // None are skipped.
        for (handle m : models)
            if (!m.is_none()) m.attr("reset_model")();
    }
    self.attr("model") = nb::list();
    // A new fit: the forecaster counts as fitted again only when it succeeds, and a
    // log transform that the last fit switched off for its data is asked for again.
    if (has_attr(self, "is_fitted_")) del_attr(self, "is_fitted_");
    if (has_attr(self, "log_transform_off_")) {
        self.attr("log_transformed") = true;
        del_attr(self, "log_transform_off_");
    }
    bool debug = truthy(self.attr("debug"));
    if (debug) debug_print(self, " fit \n X==", X, "\nY=", y);
    object np = g["np"];
    // NaN and infinities pass here because they are missing steps; they are counted below.
    object table = g["check_array"](X, "accept_sparse"_a = false, "ensure_all_finite"_a = false);
    table = np.attr("asarray")(table, "dtype"_a = np.attr("float64"));
    auto shape = unpack<2>(table.attr("shape"));
    int64_t rows = to_int64(shape[0]), cols = to_int64(shape[1]);

    object features = self.attr("feature_column_indices"), targets = self.attr("target_column_indices");
    self.attr("n_features_") = nb::int_(-1);
    if (!is_unset(features) && !is_unset(targets)) {
        // Exogenous columns are the features that are not targets, sorted. For example, features
        // [2,0,1] and targets [1] give [0,2] and n_features_ 2. n_features_ stays -1 when either
        // list is unset or nothing remains.
        object exog = builtin("sorted")(builtin("set")(features).attr("difference")(builtin("set")(targets)));
        self.attr("exog_column_indices") = exog;
        if (length(exog) > 0) self.attr("n_features_") = nb::int_(length(exog));
    }
    bool has_ts = has_ts_column(self.attr("ts_icol_loc"));
    int64_t ts_col = has_ts ? ts_column(self.attr("ts_icol_loc")) : -1;
    self.attr("_timestamps") = nb::list();
    self.attr("n_targets_") =
        nb::int_(is_unset(targets) ? cols - (has_ts ? 1 : 0) : length(targets));
    nb::list ticks;
    if (!has_ts) {
        // Without a time stamp, the ticks are the row numbers 0 to rows-1.
        for (int64_t r = 0; r < rows; ++r) ticks.append(nb::int_(r));
    } else {
        if (ts_col < 0 || ts_col >= cols)
            raise_message(g, RuntimeError(), "KORVEXTSLIBS0005E", {nb::str(std::to_string(ts_col).c_str())});
        ticks = stamp_ticks(g, table, ts_col, rows);
    }
    self.attr("_timestamps") = ticks;
    self.attr("_totalsamples") = nb::int_(rows);

    object exog_matrix = nb::list();
    self.attr("last_exogenous_values") = none();
    object exog_cols = self.attr("exog_column_indices");
    // Exogenous rows are taken only when feature_column_indices is not empty. exogenous_matrix
    // drops the time-stamp column from them.
    if (!is_unset(exog_cols) && length(exog_cols) > 0 && length(self.attr("feature_column_indices")) > 0) {
        exog_matrix = exogenous_matrix(g, self, table, exog_cols, nb::int_(ts_col), false);
        // The last exogenous row is kept so that prediction can use it when it is given no
        // exogenous rows.
        if (length(exog_matrix) > 0) self.attr("last_exogenous_values") = item(exog_matrix, -1);
    }

    std::vector<int64_t> target_cols;
    for (int64_t c = 0; c < cols; ++c)
        if (is_unset(targets) ? c != ts_col : listed(targets, c)) target_cols.push_back(c);
    int64_t missing = 0;
    for (int64_t c : target_cols) {
        object finite = np.attr("isfinite")(table[nb::make_tuple(nb::slice(none(), none(), none()), c)]);
        // A table with no rows has nothing to check; otherwise only a column whose values are all
        // NaN or infinite is refused.
        if (rows > 0 && !truthy(finite.attr("any")()))
            raise_message(g, ValueError(), "KORVEXTSLIBS1206E", {nb::int_(c)});
        // Rows minus finite cells; for example, 100 rows holding 3 NaN and 1 infinity add 4.
        missing += rows - to_int64(finite.attr("sum")());
    }
    if (length(exog_matrix) > 0)
        missing += to_int64(np.attr("size")(exog_matrix)) -
                   to_int64(np.attr("isfinite")(exog_matrix).attr("sum")());
    if (missing > 0) warn_user(g, "KORVEXTSLIBS1202W", {nb::int_(missing)});

    nb::dict args = copy_dict(self.attr("all_args"));
    std::string algo = lower(self.attr("algorithm"));
    bool sized_from_data = algo == "autoforecaster" || algo == "bats";
    nb::list vals, built;
    int64_t ts_l = -1;
    for (int64_t c : target_cols) {
        object column = table[nb::make_tuple(nb::slice(none(), none(), none()), c)];
        vals.append(column);
        // Every column has all the rows, so ts_l stays -1 only when there is no target column.
        ts_l = rows;
        if (truthy(self.attr("compute_periodicity"))) {
            if (sized_from_data) {
                // Of the four values returned, only the second (the season length) and the third
                // (the training size) are used.
                auto [hw_samps, ac_per, bats_samps, per_fft] = unpack<4>(g["MeridexUtils"].attr(
                    "get_init_samples")(column.attr("tolist")(), "upper_limit"_a = 200, "lower_limit"_a = 8));
                args["samples_per_season"] = ac_per;
                // Whole seasons in the data, cut down: 500 rows with a season of 24 give
                // int(20.83) = 20.
                args["initial_training_seasons"] = builtin("int")(true_div(nb::int_(ts_l), ac_per));
                args["min_training_data"] = bats_samps;
                args["training_sample_size"] = bats_samps;
            }
            // Every fit sets both, whatever the caller gave.
            args["error_history_length"] = 2;
            args["error_horizon_length"] = 2;
        }
        object model = none(), error;
        if (!attempt([&] { model = build_into(g, self, args); }, error))
            warn(g, "Failed to instantiate Model.", error);
        // A model that could not be built keeps its position (as None), so the
        // later columns stay with their own models.
        built.append(model);
    }
    self.attr("model") = built;

    object train_vals = vals;
    // Each value v becomes ln(v + 2) through log1p(v + 1): 0 becomes ln 2 and -1 becomes 0.
    if (truthy(self.attr("log_transformed")) && length(vals) > 0) {
        object arr = np.attr("array")(vals, "dtype"_a = np.attr("float64"));
        // ln(v + 2) is defined above -2 only; a missing value has none.
        if (!truthy(np.attr("all")(arr.attr("__gt__")(-2.0)))) {
            self.attr("log_transformed") = false;
            self.attr("log_transform_off_") = true;
            warn_user(g, "KORVEXTSLIBS1203W", {});
        } else {
            train_vals = np.attr("log1p")(arr.attr("__add__")(1.0));
        }
    }
    // Only untransformed values are checked, since the log scale keeps them small.
    if (!truthy(self.attr("log_transformed")) && length(vals) > 0) check_magnitude(g, vals);
    if (debug) debug_print(self, " fit \n X==", table, "\n y=", y);
    train(g, self, train_vals, exog_matrix, ts_l, args);
    // Reached only when train raised nothing, so fit_args_ holds the options of the last
    // successful fit, with the sizes written into them while fitting.
    self.attr("fit_args_") = args;
    return nb::borrow(self);
}

// Tries min_training_data fractions from 0.99 down to 0.3, rebuilding the model at position col
// each time. It stops at the first model that initializes and whose forecast at the last trained
// tick passes is_prediction_valid against the column's last value. A try that raises is logged and
// counts as invalid. When no fraction works, the model left at col is reset and a warning is
// logged.
void hw_multiplicative(const Globals &g, handle self, int64_t col, handle vals, nb::dict args) {
    static const double fractions[] = {0.99, 0.9, 0.8, 0.7, 0.5, 0.4, 0.3};
    object models = self.attr("model");
    object column = item(vals, col);
    object values = builtin("list")(column);
    // Taken from vals, so after the log transform it is on the log scale, as the model's forecast
    // is.
    object last = item(values, -1);
    bool initialized = false;
    for (int k = 0; k < 7 && !initialized; ++k) {
        double f = fractions[k];
        bool valid = false;
        object error;
        if (!attempt([&] {
                args["min_training_data"] = f;
                object model = build_into(g, self, args);
                set_item(models, nb::int_(col), model);
                model.attr("update_model")(self.attr("_timestamps"), values);
                initialized = truthy(model.attr("is_initialized")());
                if (initialized) {
                    object forecast = model.attr("forecast_at")(get_last_updated(g, self, none()));
                    if (truthy(self.attr("debug")))
                        print({nb::str("Predictions == "), forecast, nb::str("Last value=="), last,
                               nb::str("min_training_data"), nb::float_(f)});
                    valid = is_prediction_valid(g, last, forecast);
                }
            }, error)) {
            warn(g, "Failed to train/update Model.", error);
            valid = false;
        }
        // An initialized model whose forecast fails the check does not end the search.
        initialized = initialized && valid;
    }
    if (!initialized) {
        item(models, col).attr("reset_model")();
        warn(g, "Failed to train/update HW Multiplicative Model.");
    }
}

// Exogenous values as a list of rows. For training (future false), these are the listed columns
// except the time stamp. For future rows, the table is read as holding the exogenous columns
// first, and its first n_features_ columns, capped at its width, are used; an n_features_ of -1
// takes none. An empty column list, or no column taken, gives an empty list.
object exogenous_matrix(const Globals &g, handle self, handle X, handle columns, handle ts_col, bool future) {
    if (length(columns) == 0) return nb::list();
    object np = g["np"];
    object table = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    nb::list taken;
    if (!future) {
        for (handle c : columns)
            if (!eq(c, ts_col)) taken.append(c);
    } else {
        int64_t n = to_int64(self.attr("n_features_"));
        int64_t cols = to_int64(item(table.attr("shape"), 1));
        for (int64_t c = 0; c < cols && c < n; ++c) taken.append(nb::int_(c));
    }
    if (length(taken) == 0) return nb::list();
    return table[nb::make_tuple(nb::slice(none(), none(), none()), taken)].attr("tolist")();
}

}  // namespace meridexfc
