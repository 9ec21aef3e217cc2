// Prediction of the statistical forecaster: the forecast after the training
// data or after new rows, and the one-step and multi-step sliding windows.
//
// The rows a prediction receives go into copies of the fitted models made for
// that call alone and handed down explicitly, so a fitted forecaster serves any
// number of threads and successive predictions do not influence each other.
#include "meridex_forecasters_parts.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

using namespace nanobind::literals;

namespace meridexfc {
namespace {

object np_of(const Globals &g) { return g["np"]; }

// rows x models forecasts as a float array, mapped back from the log scale.
object to_array(handle self, const std::vector<double> &values, Py_ssize_t rows, Py_ssize_t cols) {
    // The values are step-major: entry s*cols + m is model m's forecast for step s, so they fill
    // the rows x cols array in order.
    auto [out, v] = empty_f64({rows, cols});
    double *d = v.f64();
    bool log = truthy(self.attr("log_transformed"));
    // Inverse of fit's ln(v + 2): exp(x) - 2, computed as expm1(x) - 1, so ln 2 gives back 0.
    for (size_t i = 0; i < values.size(); ++i) d[i] = log ? std::expm1(values[i]) - 1.0 : values[i];
    return out;
}

// The forecast method of a model: the engine model's own for the package's
// wrappers (which only forward to it), else the model's.
object forecast_method(handle model, const char *name) {
    // The engine model is asked first; when it has no such method, the error is cleared and the
    // wrapper's own attribute is used.
    object inner = inner_model(model);
    PyObject *method = PyObject_GetAttrString(inner.ptr(), name);
    if (method) return nb::steal(method);
    PyErr_Clear();
    return model.attr(name);
}

// One bound method per model, in model order, looked up once, so the step loops call them without
// a lookup per step.
std::vector<object> forecast_methods(handle models, const char *name) {
    std::vector<object> out;
    for (handle m : models) out.push_back(forecast_method(m, name));
    return out;
}

// A float64 ndarray of one or two dimensions needs no conversion.
bool is_float_table(const Globals &g, handle X) {
    object np = g["np"];
    if (!is_instance(X, np.attr("ndarray"))) return false;
    return eq(X.attr("dtype"), np.attr("float64")) && to_int64(X.attr("ndim")) <= 2;
}

std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1e9);
    return text;
}

// A prediction keeps each forecast value twice (gathered, then in the result
// array): refuse one that would need more than half of the machine's memory.
void check_forecast_size(const Globals &g, double steps, Py_ssize_t models) {
    // Two copies of 8-byte doubles: 1e9 steps for 4 models need 64e9 bytes, which is refused on a
    // machine with less than 128 GB. No models counts as one.
    const double bytes = steps * (double)(models > 0 ? models : 1) * 2.0 * sizeof(double);
    // Physical memory, as page count times page size.
    const double memory = (double)sysconf(_SC_PHYS_PAGES) * (double)sysconf(_SC_PAGE_SIZE);
    if (bytes > memory / 2)
        raise_message(g, ValueError(), "KORVEXTSLIBS1208E",
                      {nb::int_((int64_t)steps), nb::int_(models), nb::str(gigabytes(bytes).c_str()),
                       nb::str(gigabytes(memory).c_str())});
}

// The steps of one forecast: -1 stands for the forecaster's prediction_horizon.
int64_t resolve_horizon(const Globals &g, handle self, handle horizon, Py_ssize_t models) {
    // -1 is replaced before the check, so -3, or a negative prediction_horizon, is refused, while
    // 0 gives an empty forecast. The size check runs before any model is asked.
    int64_t h = to_int64(horizon);
    if (h == -1) h = to_int64(self.attr("prediction_horizon"));
    if (h < 0) raise_message(g, ValueError(), "KORVEXTSLIBS1207E", {nb::int_(h)});
    check_forecast_size(g, (double)h, models);
    return h;
}

// Forecasts from the fitted models as they stand. The exogenous family, chosen by model_name here,
// asks each model for step s+1+x_offset, counted past the x_offset rows of the request, with row s
// of exog_rows, reusing the last row when there are fewer rows than steps. Other models are asked
// at ticks spaced by the train interval after the last trained tick: last tick 99 with interval 1
// and h = 3 gives 100, 101 and 102.
object without_updates(const Globals &g, handle self, handle horizon, handle exog_rows, int64_t x_offset) {
    object models = self.attr("model");
    bool exo = is_exogenous_name(g, self.attr("model_name"));
    Py_ssize_t n = length(models);
    int64_t h = resolve_horizon(g, self, horizon, n);
    std::vector<double> values;
    if (h > 0) values.reserve(static_cast<size_t>(h * n));
    if (exo) {
        Py_ssize_t n_rows = length(exog_rows);
        auto ahead = forecast_methods(models, "forecast_ahead");
        for (int64_t s = 0; s < h; ++s) {
            object row = item(exog_rows, s < n_rows ? s : n_rows - 1);
            for (auto &f : ahead) values.push_back(to_double(f(s + 1 + x_offset, row)));
        }
    } else {
        double tick = to_double(get_last_updated(g, self, none()));
        double interval = to_double(get_train_interval(g, self));
        auto at = forecast_methods(models, "forecast_at");
        for (int64_t s = 0; s < h; ++s) {
            tick += interval;
            object t = nb::float_(tick);
            for (auto &f : at) values.push_back(to_double(f(t)));
        }
    }
    return to_array(self, values, h > 0 ? h : 0, n);
}

// Feeds the rows of table into this call's copies, then forecasts from the copies. The time-stamp
// column comes from ts_col_loc, or from the forecaster's ts_icol_loc when that is unset.
object with_updates(const Globals &g, handle self, handle table, handle horizon, handle ts_col_loc,
                    handle copies) {
    object np = np_of(g);
    auto shape = unpack<2>(table.attr("shape"));
    int64_t rows = to_int64(shape[0]), cols = to_int64(shape[1]);
    object ts_source = is_unset(ts_col_loc) ? object(self.attr("ts_icol_loc")) : nb::borrow(ts_col_loc);
    bool has_ts = has_ts_column(ts_source);
    int64_t ts_col = has_ts ? ts_column(ts_source) : -1;
    object targets = self.attr("target_column_indices");
    int64_t n_targets = to_int64(self.attr("n_targets_"));
    if (has_ts) {
        // With a time stamp, a table with fewer value columns than fitted targets is refused.
        int64_t pred_cols = is_unset(targets) ? cols - 1 : length(targets);
        if (ts_col < 0 || ts_col >= cols)
            raise_message(g, RuntimeError(), "KORVEXTSLIBS0005E", {nb::str(std::to_string(ts_col).c_str())});
        if (pred_cols < n_targets)
            raise_message(g, RuntimeError(), "KORVEXTSLIBS0006E",
                          {nb::str(std::to_string(pred_cols).c_str()), nb::str(std::to_string(n_targets).c_str())});
    }
    std::vector<int64_t> value_cols;
    for (int64_t c = 0; c < cols; ++c) {
        // The j-th target takes the j-th of these columns, in column order; any further columns
        // are not read.
        bool take = is_unset(targets) ? c != ts_col : [&] {
            for (handle t : targets)
                if (eq(t, nb::int_(c))) return true;
            return false;
        }();
        if (take) value_cols.push_back(c);
    }
    if (static_cast<int64_t>(value_cols.size()) < n_targets)
        raise_message(g, RuntimeError(), "KORVEXTSLIBS0006E",
                      {nb::str(std::to_string(value_cols.size()).c_str()),
                       nb::str(std::to_string(n_targets).c_str())});
    // A C-contiguous float64 array, so cell (r, c) sits at r*cols + c.
    View cells = view(np.attr("ascontiguousarray")(table, "dtype"_a = np.attr("float64")));
    const double *d = cells.f64();
    auto cell = [&](int64_t r, int64_t c) { return d[r * cols + c]; };
    bool log = truthy(self.attr("log_transformed"));
    if (log) {
        // ln(v + 2) needs v above -2; -2 itself would reach the models as -inf.
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < n_targets; ++j)
                if (!(cell(r, value_cols[static_cast<size_t>(j)]) > -2.0))
                    raise_message(g, builtin("Warning"), "KORVEXTSLIBS0007E");
    }
    if (!log) {
        // The models square and sum the values they learn: beyond 1e150 those sums overflow.
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < n_targets; ++j) {
                double v = cell(r, value_cols[static_cast<size_t>(j)]);
                // The same limit as in fit, applied cell by cell; infinite cells are skipped as
                // missing steps.
                if (std::isfinite(v) && std::fabs(v) > 1e150)
                    raise_message(g, ValueError(), "KORVEXTSLIBS1210E", {nb::float_(v)});
            }
    }
    if (truthy(self.attr("debug"))) {
        std::string text = to_str(builtin("type")(self)) + " fit \n X==" + to_str(table);
        print({nb::str(text.c_str())});
    }
    // Without a time-stamp column, the rows continue the ticks after the copies' last trained
    // tick: after 99, the rows take 100, 101 and so on.
    double first = to_double(get_last_updated(g, self, copies)) + 1.0;
    std::vector<object> update;
    for (int64_t j = 0; j < n_targets; ++j) update.push_back(forecast_method(item(copies, j), "update_model"));
    double last_update = first - 1.0;
    for (int64_t r = 0; r < rows; ++r) {
        double tick = has_ts ? cell(r, ts_col) : first + static_cast<double>(r);
        object shown = has_ts ? object(nb::float_(tick)) : object(nb::int_(static_cast<int64_t>(tick)));
        // A row trains only when its tick exceeds the last tick trained here, which starts at the
        // copies' last. After 99, stamps 100.5 then 100.2 train the first row at tick 100 and skip
        // the second; the comparison keeps the fraction, while the model gets the tick cut toward
        // zero.
        if (last_update < tick) {
            object whole = nb::int_(static_cast<int64_t>(std::trunc(tick)));
            for (int64_t j = 0; j < n_targets; ++j) {
                double v = cell(r, value_cols[static_cast<size_t>(j)]);
                // The same ln(v + 2) transform as in fit.
                update[static_cast<size_t>(j)](whole, nb::float_(log ? std::log1p(1.0 + v) : v));
            }
            last_update = tick;
        } else {
            print({nb::str("Skipping Update model, current timestamp is older than previous one.")});
            print({nb::str("Current Timestamp"), shown, nb::str("Previous Timestamp was "), nb::float_(last_update)});
        }
    }
    // The forecast starts from the last tick the copies report, so skipped rows do not move it.
    double tick = to_double(get_last_updated(g, self, copies));
    double interval = to_double(get_train_interval(g, self));
    Py_ssize_t n = length(copies);
    int64_t h = resolve_horizon(g, self, horizon, n);
    std::vector<double> out;
    auto at = forecast_methods(copies, "forecast_at");
    for (int64_t s = 0; s < h; ++s) {
        tick += interval;
        object t = nb::float_(tick);
        for (auto &f : at) out.push_back(to_double(f(t)));
    }
    return to_array(self, out, h > 0 ? h : 0, n);
}

bool has_nan(const Globals &g, handle table) {
    return truthy(np_of(g).attr("isnan")(table).attr("any")());
}

object validated_request(const Globals &g, handle X) {
    object np = np_of(g);
    // Conversion is skipped for a float64 ndarray of at most two dimensions; check_array here also
    // accepts 1-D input, zero rows and infinities.
    object table = is_float_table(g, X)
                       ? nb::borrow(X)
                       : g["check_array"](X, "dtype"_a = np.attr("float64"), "ensure_all_finite"_a = false,
                                          "ensure_2d"_a = false, "ensure_min_samples"_a = 0);
    View cells = view(table);
    const double *d = cells.f64();
    bool nan = false;
    // The scan stops at the first NaN.
    for (Py_ssize_t i = 0, n = cells.size(); i < n && !nan; ++i) nan = std::isnan(d[i]);
    // Infinite values pass: the models take them as missing steps.
    if (nan) raise_message(g, Exception(), "KORVEXTSLIBS0067E");
    return table;
}

bool has_rows(handle X) { return !X.is_none() && length(X) > 0; }

}  // namespace

void fill_missing_attributes(handle self) {
    if (!has_attr(self, "is_exogenous_pipeline_")) self.attr("is_exogenous_pipeline_") = false;
    if (!has_attr(self, "feature_column_indices")) self.attr("feature_column_indices") = nb::list();
    if (!has_attr(self, "difference_all_data")) self.attr("difference_all_data") = false;
    if (!has_attr(self, "diff_eta")) self.attr("diff_eta") = true;
    if (!has_attr(self, "disable_difference")) self.attr("disable_difference") = false;
}

// Without rows (None or empty), and always for the exogenous pipeline, forecasts from the fitted
// models; otherwise the rows go into copies. x_offset is X's row count unless ph_offset gives it.
object forecast_history(const Globals &g, handle self, handle X, handle horizon, handle ts_col_loc,
                        handle supporting, handle ph_offset, handle copies, bool validated) {
    object table = nb::borrow(X);
    int64_t x_offset = 0;
    bool skip = !has_rows(X);
    if (!skip) {
        // Already validated or float64 2-D input skips check_array.
        bool ready = (validated || is_float_table(g, X)) && to_int64(X.attr("ndim")) == 2;
        if (!ready) table = g["check_array"](X, "accept_sparse"_a = false, "ensure_all_finite"_a = false);
        x_offset = is_unset(ph_offset) ? length(table) : to_int64(ph_offset);
    }
    if (!has_attr(self, "last_exogenous_values")) {
        self.attr("last_exogenous_values") = none();
        self.attr("exog_column_indices") = none();
    }
    if (!has_attr(self, "n_targets_")) self.attr("n_targets_") = nb::int_(length(self.attr("target_column_indices")));
    nb::list exog_rows;
    // The default exogenous rows are just the last training row, which without_updates repeats for
    // every step.
    exog_rows.append(self.attr("last_exogenous_values"));
    object exog_features = exog_rows;
    if (truthy(self.attr("is_exogenous_pipeline_"))) {
        object ts_c = nb::int_(is_unset(ts_col_loc) ? ts_column(self.attr("ts_icol_loc")) : ts_column(ts_col_loc));
        // ph is horizon when that is positive, otherwise prediction_horizon.
        object ph = lt(nb::int_(0), horizon) ? nb::borrow(horizon) : object(self.attr("prediction_horizon"));
        object cols = self.attr("exog_column_indices");
        if (!supporting.is_none() && length(supporting) > 0) {
            object sf = g["check_array"](supporting, "accept_sparse"_a = false);
            object m = exogenous_matrix(g, self, sf, cols, ts_c, true);
            // Supporting rows are future exogenous values; the first ph of them are used.
            if (length(m) > 0) exog_features = m[nb::slice(none(), ph, none())];
        } else if (!skip) {
            object m = exogenous_matrix(g, self, table, cols, ts_c, false);
            if (length(m) > 0)
                exog_features = lt(nb::int_(length(m)), ph) ? m : object(m[nb::slice(nb::int_(-to_int64(ph)), none(), none())]);
        }
        // The exogenous pipeline never feeds rows into models.
        skip = true;
    }
    if (truthy(self.attr("debug"))) {
        std::string text = to_str(builtin("type")(self)) + " predict \n X==" + to_str(table);
        print({nb::str(text.c_str())});
    }
    if (!has_attr(self, "is_fitted_")) raise(g["NotFittedError"], message(g, "KORVEXTSLIBS0056E"));
    if (skip) return without_updates(g, self, horizon, exog_features, x_offset);
    // Feeding rows needs copies; predict passes None only when it has no rows to feed.
    if (copies.is_none()) raise(g["NotFittedError"], message(g, "KORVEXTSLIBS0056E"));
    return with_updates(g, self, table, horizon, ts_col_loc, copies);
}

// Fit's continued training goes through here: validated X is fed into fresh copies while
// forecasting prediction_horizon steps, and copies hands the updated copies back to the caller.
object forecast_with_copies(const Globals &g, handle self, handle X, object &copies) {
    fill_missing_attributes(self);
    object table = validated_request(g, X);
    copies = get_models_copy(g, self);
    return forecast_history(g, self, table, nb::int_(-1), nb::int_(-1), none(), nb::int_(-1), copies);
}

object predict(const Globals &g, handle self, handle X, handle horizon, handle ts_col_loc,
               handle prediction_type, handle supporting) {
    fill_missing_attributes(self);
    object table = X.is_none() ? none() : validated_request(g, X);
    // Only the exact string "forecast" skips the sliding-window comparison; any other type is
    // lower-cased and compared with Score.PREDICT_SLIDING_WINDOW. Horizons of 2 or more make the
    // windows multi-step.
    bool forecast = is_str(prediction_type) && nb::cast<std::string>(prediction_type) == "forecast";
    if (!forecast && eq(nb::str(lower(prediction_type).c_str()), g["Score"].attr("PREDICT_SLIDING_WINDOW")))
        return sliding_window(g, self, table, horizon, ts_col_loc, !lt(horizon, nb::int_(2)));
    // Rows that follow the training data go into copies made for this call.
    bool updates = has_rows(table) && !truthy(self.attr("is_exogenous_pipeline_"));
    // Copies are made only when rows will be fed, so the fitted models themselves never receive
    // prediction rows.
    object copies = updates ? get_models_copy(g, self) : none();
    return forecast_history(g, self, table, horizon, ts_col_loc, supporting, nb::int_(-1), copies, true);
}

// Joins the forecasts of successive windows into one array. For models that take rows, the first
// block is the forecast after the training data; then row k is fed into the same copies and the
// forecast after it is appended, so each block reflects rows 0 to k. The exogenous family gets one
// block per window from the fitted models, with row k's exogenous values and offset k.
object sliding_window(const Globals &g, handle self, handle X, handle horizon, handle ts_col_loc,
                      bool multi_step) {
    object np = np_of(g);
    object table = X.is_none() ? none() : np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    if (!table.is_none() && has_nan(g, table)) raise_message(g, Exception(), "KORVEXTSLIBS0067E");
    object ts = nb::borrow(ts_col_loc);
    // Without a time stamp in the call, the forecaster's own is used, unless that names column -1.
    if (is_unset(ts) && !is_unset(self.attr("ts_icol_loc"))) {
        int64_t c = ts_column(self.attr("ts_icol_loc"));
        if (c != -1) ts = nb::int_(c);
    }
    int64_t h = to_int64(horizon);
    // Multi-step windows need h of at least 1, so -1 is refused here rather than replaced.
    if (multi_step && h < 1) raise_message(g, ValueError(), "KORVEXTSLIBS0503E", {nb::int_(h)});
    if (h == -1) h = to_int64(self.attr("prediction_horizon"));
    if (h < 0) raise_message(g, ValueError(), "KORVEXTSLIBS1207E", {nb::int_(h)});
    // The rows of every window at once, as the windows' forecasts are joined.
    double windows = has_rows(table) ? (double)length(table) + 1.0 : 1.0;
    check_forecast_size(g, windows * (double)h, length(self.attr("model")));
    bool exo = truthy(self.attr("is_exogenous_pipeline_"));
    // The exogenous family forecasts from the fitted models and takes no rows.
    object copies = exo ? none() : get_models_copy(g, self);
    nb::list parts;
    if (!exo) parts.append(forecast_history(g, self, none(), horizon, ts, none(), nb::int_(-1), copies));
    if (has_rows(table)) {
        int64_t n = length(table);
        // Windows: one per row (one step), or every start whose h rows lie in X.
        int64_t count = multi_step ? n - h + 1 : n;
        for (int64_t k = 0; k < count; ++k) {
            // The first block already stands before window 0, so for row-taking models the last
            // window is skipped and the block count equals count.
            if (k == count - 1 && !exo) continue;
            object row = table[nb::slice(nb::int_(k), nb::int_(k + 1), none())];
            parts.append(forecast_history(g, self, row, horizon, ts, none(), nb::int_(k), copies));
        }
    }
    // Nothing produced gives an empty array of shape (0, models).
    if (length(parts) == 0) return np.attr("empty")(nb::make_tuple(0, length(self.attr("model"))));
    // The blocks are stacked along the rows, each with one column per model.
    return np.attr("concatenate")(parts);
}

}  // namespace meridexfc
