// Utility functions for the statistical forecasters: accuracy metrics of a
// predicted series against the true one.
//
// MeridexUtils is a namespace of class methods, called on the class itself.
// The time-series package is not imported when this module loads.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

object four_nones() { return nb::make_tuple(none(), none(), none(), none()); }

// np.array(x).ravel()
object flat_array(const Globals &g, handle x) {
    return g["np"].attr("array")(x).attr("ravel")();
}

// Keep the positions where `keep_by` is not NaN, in both arrays.
void drop_nan(const Globals &g, object &keep_by, object &y_true, object &y_pred) {
    object idx = g["np"].attr("isnan")(keep_by).attr("__invert__")();
    y_true = y_true[idx];
    y_pred = y_pred[idx];
}

bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

object mean_absolute_percentage_error(const Globals &g, handle y_true, handle y_pred) {
    try {
        object np = g["np"];
        object t = np.attr("array")(y_true);
        object p = np.attr("array")(y_pred);
        object ratio = np.attr("abs")((t - p) / t);
        return np.attr("mean")(ratio) * nb::int_(100);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    g["logger"].attr("debug")("== Error in computing mean_absolute_percentage_error");
    return none();
}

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
    object pred_diff = nb::float_(2.0) * np.attr("abs")(t - p);
    object divide = np.attr("abs")(t) + np.attr("abs")(p);
    object tiny = divide.attr("__lt__")(nb::float_(1e-12));
    divide.attr("__setitem__")(tiny, nb::float_(1.0));
    object scores = (pred_diff / divide).attr("astype")(np.attr("float64"));
    return np.attr("nanmean")(scores) * nb::float_(100.0);
}

object smape(const Globals &g, handle y_true, handle y_pred) {
    try {
        object np = g["np"];
        object t = flat_array(g, y_true);
        object p = flat_array(g, y_pred);
        object terms = np.attr("abs")(t - p) / (np.attr("abs")(t) + np.attr("abs")(p));
        return np.attr("mean")(terms) * nb::int_(2) * nb::int_(100);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    g["logger"].attr("debug")("== Error in computing smape");
    return none();
}

object compute_metrics(const Globals &g, handle y_true_in, handle y_pred_in, handle verbose) {
    object log = g["logger"];
    if (is_none(y_pred_in) || is_none(y_true_in)) {
        log.attr("warning")("== Error in computing metrics, y_pred or y_true is None");
        return four_nones();
    }
    object y_true = flat_array(g, y_true_in);
    object y_pred = flat_array(g, y_pred_in);
    if (!eq(y_true.attr("shape"), y_pred.attr("shape"))) {
        log.attr("warning")(
            "== Error in computing metrics, y_pred and y_true are not in the same dimension");
        return four_nones();
    }
    object by_true = y_true;
    drop_nan(g, by_true, y_true, y_pred);
    object by_pred = y_pred;
    drop_nan(g, by_pred, y_true, y_pred);

    object mae, mse, r2, smape_value;
    try {
        object np = g["np"];
        mae = g["mean_absolute_error"](y_true, y_pred);
        mse = g["mean_squared_error"](y_true, y_pred);
        r2 = g["r2_score"](y_true, y_pred);
        object largest = np.attr("max")(np.attr("abs")(y_pred - y_true));
        if (lt(largest, nb::float_(1e-12))) r2 = nb::float_(1.0);
        // Through the module's own class, not the class called on.
        smape_value = g["MeridexUtils"].attr("adjusted_smape")(y_true, y_pred);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        object err = nb::borrow(e.value());
        print({nb::str("== Error in computing metrics: "), err});
        return four_nones();
    }
    if (truthy(verbose)) {
        print({nb::str("\n=== Evaluation metrics:")});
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

}  // namespace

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
    log.attr("setLevel")("WARNING");
    g.set("logger", log);

    Class(m, "MeridexUtils", {})
        .constant("debug", nb::bool_(false))
        .classmethod("mean_absolute_percentage_error", {arg("y_true"), arg("y_pred")},
                     [g](handle, handle y_true, handle y_pred) {
                         return mean_absolute_percentage_error(g, y_true, y_pred);
                     })
        .classmethod("adjusted_smape", {arg("y_true"), arg("y_pred")},
                     [g](handle, handle y_true, handle y_pred) {
                         return adjusted_smape(g, y_true, y_pred);
                     },
                     "SMAPE")
        .classmethod("smape", {arg("y_true"), arg("y_pred")},
                     [g](handle, handle y_true, handle y_pred) { return smape(g, y_true, y_pred); })
        .classmethod("compute_metrics", {arg("y_true"), arg("y_pred"), arg("verbose", false)},
                     [g](handle, handle y_true, handle y_pred, handle verbose) {
                         return compute_metrics(g, y_true, y_pred, verbose);
                     },
                     kComputeMetricsDoc)
        .finish();
}
