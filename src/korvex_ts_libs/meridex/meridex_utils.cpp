// Utility functions for the statistical forecasters: accuracy metrics of a
// predicted series against the true one, season detection and training sizes
// (meridex_utils_seasons.cpp), and time-ordered train/test splits
// (meridex_utils_splits.cpp).
//
// MeridexUtils is a namespace of class methods, called on the class itself.
// The time-series package is not imported when this module loads.
#include "meridex_utils_parts.hpp"

using namespace kvx;

namespace {

// The failure value of compute_metrics: one None for each of mae, mse, r2 and smape, so a caller
// that unpacks four values still gets four.
object four_nones() { return nb::make_tuple(none(), none(), none(), none()); }

// np.array(x).ravel()
object flat_array(const Globals &g, handle x) {
    // Any nesting is flattened to one dimension, so [[1], [2]] and [1, 2] both become [1, 2] and
    // compare element by element.
    return g["np"].attr("array")(x).attr("ravel")();
}

// Keep the positions where `keep_by` is not NaN, in both arrays.
void drop_nan(const Globals &g, object &keep_by, object &y_true, object &y_pred) {
    // The boolean mask comes from keep_by before either array is cut, and both arrays are indexed
    // with the same mask so their positions stay paired; keep_by must have the arrays' current
    // length.
    object idx = g["np"].attr("isnan")(keep_by).attr("__invert__")();
    y_true = y_true[idx];
    y_pred = y_pred[idx];
}

// Only errors derived from Exception count as a failed metric; the callers rethrow the others,
// such as KeyboardInterrupt or SystemExit.
bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// Both series are flattened; series of different lengths are refused rather
// than broadcast against each other.
object mean_absolute_percentage_error(const Globals &g, handle y_true, handle y_pred) {
    // Mean of |(t - p) / t| in percent: t = [100, 200] and p = [90, 220] give ratios 0.1 and 0.1,
    // so 10.0. A length mismatch or any caught exception ends at the debug log and None.
    try {
        object np = g["np"];
        object t = flat_array(g, y_true);
        object p = flat_array(g, y_pred);
        if (length(t) == length(p)) {
            object ratio = np.attr("abs")((t - p) / t);
            return np.attr("mean")(ratio) * nb::int_(100);
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    // Reached both on unequal lengths and after a caught exception; the logger's level is set to
    // WARNING at module start-up, so this debug record is dropped by default.
    g["logger"].attr("debug")("== Error in computing mean_absolute_percentage_error");
    return none();
}

// Unlike the other two metrics, exceptions are not caught here, and a length mismatch is logged as
// two error lines before None is returned.
object adjusted_smape(const Globals &g, handle y_true, handle y_pred) {
    object np = g["np"];
    object t = flat_array(g, y_true);
    object p = flat_array(g, y_pred);
    if (length(t) != length(p)) {
        object log = g["logger"];
        log.attr("error")("adjusted_smape computation error");
        log.attr("error")(
            "Size of Ground Truth and Predicted Values do not match!, returning None.");
        return none();
    }
    // Each term is 2|t - p| / (|t| + |p|), which lies between 0 and 2, so the result lies between
    // 0 and 200 percent.
    object pred_diff = nb::float_(2.0) * np.attr("abs")(t - p);
    object divide = np.attr("abs")(t) + np.attr("abs")(p);
    // Denominators below 1e-12 (both values zero) are set to 1 in place, so a position where t = p
    // = 0 scores 0: t = [0, 2] and p = [0, 1] give terms 0 and 2/3, mean 1/3, about 33.33.
    object tiny = divide.attr("__lt__")(nb::float_(1e-12));
    divide.attr("__setitem__")(tiny, nb::float_(1.0));
    object scores = (pred_diff / divide).attr("astype")(np.attr("float64"));
    // nanmean skips NaN terms, such as those from a NaN in either input.
    return np.attr("nanmean")(scores) * nb::float_(100.0);
}

// Series of different lengths are refused rather than broadcast.
object smape(const Globals &g, handle y_true, handle y_pred) {
    try {
        object np = g["np"];
        object t = flat_array(g, y_true);
        object p = flat_array(g, y_pred);
        if (length(t) == length(p)) {
            // The factor 2 multiplies the mean rather than each term: t = [2] and p = [1] give 1/3
            // * 2 * 100, about 66.67.
            object terms = np.attr("abs")(t - p) / (np.attr("abs")(t) + np.attr("abs")(p));
            return np.attr("mean")(terms) * nb::int_(2) * nb::int_(100);
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    g["logger"].attr("debug")("== Error in computing smape");
    return none();
}

// Returns (mae, mse, r2, smape) over the flattened series after removing every position where
// either side is NaN; a None input, a size mismatch or a caught exception gives four Nones.
object compute_metrics(const Globals &g, handle y_true_in, handle y_pred_in, handle verbose) {
    object log = g["logger"];
    if (is_none(y_pred_in) || is_none(y_true_in)) {
        log.attr("warning")("== Error in computing metrics, y_pred or y_true is None");
        return four_nones();
    }
    object y_true = flat_array(g, y_true_in);
    object y_pred = flat_array(g, y_pred_in);
    // Shapes are compared after flattening, so only the element counts must agree: inputs of shape
    // (3, 1) and (1, 3) both become (3,).
    if (!eq(y_true.attr("shape"), y_pred.attr("shape"))) {
        log.attr("warning")(
            "== Error in computing metrics, y_pred and y_true are not in the same dimension");
        return four_nones();
    }
    // The second mask is taken from y_pred after the first cut, so its length already matches:
    // y_true = [1, nan, 3] and y_pred = [1, 2, nan] become [1, 3] and [1, nan], then [1] and [1].
    object by_true = y_true;
    drop_nan(g, by_true, y_true, y_pred);
    object by_pred = y_pred;
    drop_nan(g, by_pred, y_true, y_pred);

    object mae, mse, r2, smape_value;
    try {
        object np = g["np"];
        // The sklearn metrics raise on empty arrays, for example when every position held a NaN,
        // and that ends in the four-None return below.
        mae = g["mean_absolute_error"](y_true, y_pred);
        mse = g["mean_squared_error"](y_true, y_pred);
        r2 = g["r2_score"](y_true, y_pred);
        object largest = np.attr("max")(np.attr("abs")(y_pred - y_true));
        // When every prediction is within 1e-12 of its truth, R2 is set to 1.0 whatever r2_score
        // returned, for example with y_true = y_pred = [5, 5].
        if (lt(largest, nb::float_(1e-12))) r2 = nb::float_(1.0);
        // Through the module's own class, not the class called on.
        smape_value = g["MeridexUtils"].attr("adjusted_smape")(y_true, y_pred);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        // The exception value is printed to standard output rather than logged, and the caller
        // gets the same four Nones as for bad input.
        object err = nb::borrow(e.value());
        print({nb::str("== Error in computing metrics: "), err});
        return four_nones();
    }
    if (truthy(verbose)) {
        print({nb::str("\n=== Evaluation metrics:")});
        // Each line shows the label left-aligned in 20 characters and the value right-aligned in
        // 10 characters with two decimals.
        nb::str line(" {:20} : {:10.2f}");
        const char *labels[] = {"MAE", "MSE", "R2", "SMAPE"};
        object values[] = {mae, mse, r2, smape_value};
        for (int i = 0; i < 4; ++i) print({line.attr("format")(nb::str(labels[i]), values[i])});
    }
    return nb::make_tuple(mae, mse, r2, smape_value);
}

// The documentation texts of these methods are the ones the class has always
// carried: "SMAPE" for adjusted_smape, parameter lines for compute_metrics,
// none for the other two.
const char *const kComputeMetricsDoc =
    ":param y_true: a list of real numbers\n"
    ":param y_pred: a list of real numbers\n"
    ":return: mae, mse, r2, smape";

const char *const kSplitDoc =
    "Split a series table once: the test part is the last rows.\n\n"
    "Parameters\n----------\n"
    "X : array-like of shape (n_rows, n_columns)\n    Series table, oldest row first.\n"
    "y : array-like or None\n    Targets with the rows of `X`; None cuts them from `X`.\n"
    "ts_icol_loc : -1 or list of int, default=-1\n"
    "    -1 when `X` has no time-stamp column, else a list whose first element is its index.\n"
    "test_size : float or int, default=0.2\n"
    "random_state : object, default=None\n\n"
    "Returns\n-------\n"
    "tuple\n    (X_train, X_test, y_train, y_test); X_test holds one-element rows with the time\n"
    "    point of each test row (its time stamp, or its row position). Test targets cut from\n"
    "    `X` lose the time-stamp column.";

const char *const kSplitsDoc =
    "Split a series table into expanding-window folds.\n\n"
    "Parameters\n----------\n"
    "X : array-like of shape (n_rows, n_columns)\n    Series table, oldest row first.\n"
    "y : array-like or None, default=None\n    Targets with the rows of `X`; None uses `X`.\n"
    "ts_icol_loc : -1 or list of int, default=-1\n"
    "    -1 when `X` has no time-stamp column, else a list whose first element is its index.\n"
    "n_splits : int, default=2\n\n"
    "Returns\n-------\n"
    "tuple of four lists\n"
    "    (X_train_ary, X_test_ary, y_train_ary, y_test_ary), one entry per fold.";

// The function it documents sorts the season list in place, so a list passed by the caller comes
// back ascending.
const char *const kBatsDoc =
    "Number of training samples for a BATS model.\n\n"
    "Parameters\n----------\n"
    "num_data_samples : int\n    Length of the series.\n"
    "all_seasson_lens : list of int or None\n    Detected season lengths; sorted in place.\n\n"
    "Returns\n-------\n"
    "int";

// With md_context None, the season detection sets CORVID_LAZY_JVM to "true" in the process
// environment before it imports the package.
const char *const kInitSamplesDoc =
    "Training sizes of the seasonal and BATS models for a series.\n\n"
    "Parameters\n----------\n"
    "X : sequence of float\n    Values of the series, oldest first.\n"
    "md_context : object, default=None\n"
    "    Object whose `forecasters` offers `season_selector`; None uses the time-series\n"
    "    package.\n"
    "init_perc : float, default=0.25\n    Share of the series used when no season is found.\n"
    "upper_limit : int, default=300\n    Upper bound on that share.\n"
    "lower_limit : int, default=10\n\n"
    "Returns\n-------\n"
    "tuple\n    (samples, n_samples, bats_samps, per_from_fft).";

const char *const kSeasonsDoc =
    "Detect the season lengths of a series.\n\n"
    "Parameters\n----------\n"
    "X : sequence of float\n    Values of the series, oldest first.\n"
    "md_context : object, default=None\n"
    "    Object whose `forecasters` offers `season_selector`; None uses the time-series\n"
    "    package.\n"
    "sub_season_percent_delta : float, default=0.0\n"
    "max_num_seasons : int, default=2\n\n"
    "Returns\n-------\n"
    "tuple\n    (longest season length or -1, list of season lengths ascending or None).";

// Attempt k returns m - int(k * m / 4) with m = min(data_len, 300000), so a length of 1000 gives
// 1000, 750, 500 and 250 for attempts 0 to 3.
const char *const kArimaDoc =
    "ARIMA training size of one attempt.\n\n"
    "Parameters\n----------\n"
    "trial_ind : int\n    Attempt number, from 0.\n"
    "data_len : int\n    Length of the series.\n\n"
    "Returns\n-------\n"
    "int\n    The whole series (at most 300000 samples), then three quarters, a half and a\n"
    "    quarter of it; -1 for attempt 4.";

}  // namespace

// The method bodies look up module names through g (np, logger, train_test_split, MeridexUtils)
// when they run, so the imports must bind them before any method is called.
KVX_MODULE(meridex_utils, "korvex_ts_libs.meridex.meridex_utils") {
    Globals g(m);
    g.set("__doc__", nb::str("Utility functions for Meridex"));

    import_as(m, "logging", "logging");
    import_as(m, "math", "math");
    import_as(m, "os", "os");
    import_from(m, "sklearn.model_selection", {"TimeSeriesSplit", "train_test_split"});
    import_from(m, "sklearn.metrics", {"mean_squared_error", "mean_absolute_error", "r2_score"});
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    object log = g["logging"].attr("getLogger")(g["__name__"]);
    // The module logger drops records below WARNING whatever the root configuration is, so the
    // debug messages of the metrics and splits stay silent unless this level is lowered.
    log.attr("setLevel")("WARNING");
    g.set("logger", log);

    // Each class method ignores its class argument except ts_train_test_splits, which reads
    // `debug` through it, and get_init_samples, which calls the season and BATS helpers through
    // it, so a subclass overriding these is used.
    Class(m, "MeridexUtils", {})
        .constant("debug", nb::bool_(false))
        .classmethod("ts_train_test_split",
                     {arg("X"), arg("y"), arg("ts_icol_loc", -1), arg("test_size", 0.2),
                      arg_none("random_state")},
                     [g](handle, handle X, handle y, handle ts, handle size, handle state) {
                         // Rows keep their order because shuffle is false, so random_state has no
                         // effect on which rows fall in the test part.
                         return meridex::ts_train_test_split(g, X, y, ts, size, state);
                     },
                     kSplitDoc)
        .classmethod("mean_absolute_percentage_error", {arg("y_true"), arg("y_pred")},
                     [g](handle, handle y_true, handle y_pred) {
                         return mean_absolute_percentage_error(g, y_true, y_pred);
                     })
        .classmethod("adjusted_smape", {arg("y_true"), arg("y_pred")},
                     [g](handle, handle y_true, handle y_pred) {
                         // compute_metrics reports this variant, not `smape`, as its fourth value.
                         return adjusted_smape(g, y_true, y_pred);
                     },
                     "SMAPE")
        .classmethod("smape", {arg("y_true"), arg("y_pred")},
                     [g](handle, handle y_true, handle y_pred) { return smape(g, y_true, y_pred); })
        .classmethod("ts_train_test_splits",
                     {arg("X"), arg_none("y"), arg("ts_icol_loc", -1), arg("n_splits", 2)},
                     [g](handle cls, handle X, handle y, handle ts, handle n_splits) {
                         // cls is passed so that the per-fold debug output follows the `debug`
                         // attribute of the class the method was called on.
                         return meridex::ts_train_test_splits(g, cls, X, y, ts, n_splits);
                     },
                     kSplitsDoc)
        .classmethod("compute_metrics", {arg("y_true"), arg("y_pred"), arg("verbose", false)},
                     [g](handle, handle y_true, handle y_pred, handle verbose) {
                         return compute_metrics(g, y_true, y_pred, verbose);
                     },
                     kComputeMetricsDoc)
        .classmethod("get_bats_init_samples", {arg("num_data_samples"), arg("all_seasson_lens")},
                     [](handle, handle n, handle lens) {
                         // No Globals are passed: the BATS size depends only on the two arguments
                         // and numpy.
                         return meridex::get_bats_init_samples(n, lens);
                     },
                     kBatsDoc)
        .classmethod("get_init_samples",
                     {arg("X"), arg_none("md_context"), arg("init_perc", 0.25),
                      arg("upper_limit", 300), arg("lower_limit", 10)},
                     [](handle cls, handle X, handle context, handle perc, handle upper,
                        handle lower) {
                         // With a detected season of 12 and lower_limit 10, samples is max(24, 10)
                         // = 24 and n_samples is 12; with no season, a length of 2000 and
                         // init_perc 0.25, samples is 500, capped to 300, and n_samples is 150.
                         return meridex::get_init_samples(cls, X, context, perc, upper, lower);
                     },
                     kInitSamplesDoc)
        .classmethod("get_regular_season_periodicity",
                     {arg("X"), arg_none("md_context"), arg("sub_season_percent_delta", 0.0),
                      arg("max_num_seasons", 2)},
                     [g](handle, handle X, handle context, handle delta, handle count) {
                         // An empty list from the selector comes back as (-1, []): the sort
                         // succeeds, reading its last element raises, and per keeps -1.
                         return meridex::get_regular_season_periodicity(g, X, context, delta,
                                                                        count);
                     },
                     kSeasonsDoc)
        .classmethod("get_arima_init_size", {arg("trial_ind"), arg("data_len")},
                     [](handle, handle trial, handle data_len) {
                         // data_len is capped before the quarters are taken: 400000 at attempt 2
                         // gives 300000 - 150000 = 150000.
                         return meridex::get_arima_init_size(trial, data_len);
                     },
                     kArimaDoc)
        .finish();
}
