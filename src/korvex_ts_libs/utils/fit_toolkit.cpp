// Pipeline naming and multi-step prediction accuracy.
//
// Fit_toolkit names fitted forecasting pipelines for reports and sorts them
// into exogenous and non-exogenous ones. compute_prediction_accuracy scores
// stacked multi-step forecasts against a holdout, series by series, either
// averaging every prediction made for one time point ("average") or
// expanding the ground truth to the stacked layout ("original").
#include <kvx/kernels/stacked_accuracy.hpp>
#include <kvx/runtime.hpp>

#include <cmath>
#include <string>

using namespace kvx;

namespace {

Py_ssize_t as_index(handle value) { return (Py_ssize_t)to_int64(value); }

object count(Py_ssize_t n) { return nb::int_(n); }

// ---------------------------------------------------------------------------
// Ground-truth windows

object prepare_ground_truth(const Globals &g, handle a, handle stepsize, handle horizon) {
    // Inputs go through numpy.asarray, so lists and DataFrames arrive here as ndarrays. The row
    // count n and column count d come from the first two shape entries.
    object np = g["np"];
    object arr = np.attr("asarray")(a);
    if (nb::cast<int>(arr.attr("ndim")) != 2)
        raise_message(g, ValueError(), "KORVEXTSLIBS0280E", {arr.attr("ndim")});
    object shape = arr.attr("shape");
    Py_ssize_t n = as_index(item(shape, 0)), d = as_index(item(shape, 1));
    Py_ssize_t h = as_index(horizon), s = as_index(stepsize);
    // The horizon must fit inside the rows. For example, n=5 with h=6 is rejected here before any
    // window is built.
    if (h < 1 || h > n)
        raise_message(g, ValueError(), "KORVEXTSLIBS0281E", {count(n), count(h)});
    if (s < 1) raise_message(g, ValueError(), "KORVEXTSLIBS0282E", {count(s)});

    object dtype = arr.attr("dtype");
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    // Only numpy kinds b, i, u, f and c (bool, signed, unsigned, float, complex) go to the native
    // kernel. Any other dtype takes the slower slicing path below.
    if (kind.size() != 1 || std::string("biufc").find(kind[0]) == std::string::npos) {
        // Objects, text, dates: join the strided blocks side by side.
        nb::list blocks;
        object slice = builtin("slice");
        // Block i holds rows i, i+s, … up to row n-h+i. With n=5, h=2, s=1, block 0 is rows 0–3
        // and block 1 is rows 1–4. After hstack, row j holds rows j and j+1 side by side, giving 4
        // rows of 2·d columns.
        for (Py_ssize_t i = 0; i < h; ++i)
            blocks.append(arr[slice(i, n - h + 1 + i, s)]);
        return np.attr("hstack")(blocks);
    }
    // The view is taken while the GIL is held, so the kernel below can read the raw buffer after
    // the GIL is released.
    View in = view(arr);
    Py_ssize_t r = kvx::kernels::window_row_count(n, h, s);
    // The output keeps the input dtype and has d·h columns, one group of d per step in the window.
    // The kernel fills it in place, so no copy is made afterwards.
    auto made = empty_like_dtype({r, d * h}, dtype);
    object out = made.first;
    View ov = made.second;
    without_gil([&] {
        kvx::kernels::ground_truth_windows(in.data, n, d, (size_t)in.itemsize, h, s, ov.data);
    });
    return out;
}

// ---------------------------------------------------------------------------
// Per-series averaging

struct SeriesScore {
    // These are the four scores taken from compute_metrics, plus the averaged column that was
    // scored, which the caller returns as the aligned prediction.
    object mae, mse, r2, smape, averaged;
};

// ph is the block length: every ph consecutive predictions form one forecast, and each block
// starts one time point after the previous one.
SeriesScore score_one_series(const Globals &g, handle y1D, handle y_pred1D, Py_ssize_t ph,
                             bool verbose) {
    object np = g["np"];
    if (verbose)
        print({nb::str("\n== y1D.shape, y_pred1D.shape: "), np.attr("shape")(y1D),
               np.attr("shape")(y_pred1D)});
    // The predictions are converted to float64 so that the kernel can read them through f64(). The
    // flat length counts every stacked value, whatever the input shape.
    object pred = as_f64(y_pred1D);
    View pv = view(pred);
    Py_ssize_t len = pv.size();
    if (ph < 1) raise_message(g, ValueError(), "KORVEXTSLIBS0283E", {count(ph)});
    // A partial block cannot be placed on the time axis. For example, 10 predictions with ph=3 are
    // rejected.
    if (len % ph != 0) raise_message(g, ValueError(), "KORVEXTSLIBS0284E", {count(len), count(ph)});
    Py_ssize_t k = len / ph;
    if (verbose) {
        object flat = pred.attr("reshape")(-1);
        object slice = builtin("slice");
        // In verbose mode, block i is printed after i NaNs, so that each printed row lines up with
        // the time points it covers.
        for (Py_ssize_t i = 0; i < k; ++i) {
            object row = flat[slice(i * ph, (i + 1) * ph)];
            object padded = np.attr("concatenate")(
                nb::make_tuple(np.attr("full")(i, np.attr("nan")), row));
            print({nb::int_(i), padded});
        }
    }
    // Block i covers time points i through i+ph-1, so k blocks span k+ph-1 points. For example, 12
    // predictions with ph=3 give k=4 blocks and 6 averaged rows. With no predictions, k=0 and the
    // column is empty.
    auto made = empty_f64({k > 0 ? k + ph - 1 : 0, 1});
    object averaged = made.first;
    View av = made.second;
    without_gil([&] { kvx::kernels::stacked_average(pv.f64(), k, ph, av.f64()); });
    // The first four items of compute_metrics' result are taken in the order mae, mse, r2, smape.
    object metrics = g["MeridexUtils"].attr("compute_metrics")(y1D, averaged);
    return {metrics[0], metrics[1], metrics[2], metrics[3], averaged};
}

// ---------------------------------------------------------------------------
// Accuracy of all series

object compute_prediction_accuracy(const Globals &g, handle y, handle y_pred, handle ph,
                                   handle ppy, handle verbose_flag) {
    // ph is checked once here as well as inside score_one_series, because it is clipped per series
    // below.
    bool verbose = truthy(verbose_flag);
    object np = g["np"];
    Py_ssize_t ph_i = as_index(ph);
    if (ph_i < 1) raise_message(g, ValueError(), "KORVEXTSLIBS0283E", {count(ph_i)});

    // Only a Python list (or a list subclass) selects per-series handling. Tuples and every other
    // input are treated as a two-dimensional array with one series per column.
    bool list_input = PyList_Check(y.ptr());
    object y_arr, pred_arr;
    Py_ssize_t S;
    if (list_input) {
        S = length(y);
    } else {
        y_arr = np.attr("asarray")(y);
        pred_arr = np.attr("asarray")(y_pred);
        // On the array path, S is the column count, so y must have at least two dimensions here.
        S = as_index(item(y_arr.attr("shape"), 1));
    }
    if (verbose) {
        if (list_input)
            print({nb::str("\n== len(y), len(y_pred): "), nb::int_(length(y)),
                   nb::int_(length(y_pred))});
        else
            print({nb::str("\n== y.shape, y_pred.shape: "), np.attr("shape")(y),
                   np.attr("shape")(y_pred)});
        print({nb::str("\n== ppy: "), nb::borrow(ppy)});
    }

    enum { Average, Original } mode;
    // An unknown ppy raises before the S==0 check. A bad mode is therefore reported even for empty
    // input.
    if (is_str(ppy) && eq(ppy, nb::str("average")))
        mode = Average;
    else if (is_str(ppy) && eq(ppy, nb::str("original")))
        mode = Original;
    else
        raise_message(g, Exception(), "KORVEXTS0072E");
    if (S == 0) raise_message(g, ValueError(), "KORVEXTSLIBS0285E");
    // A prediction array that is not two-dimensional counts as holding 0 series, so it fails the
    // check below. Extra prediction series beyond S are ignored.
    Py_ssize_t pred_series =
        list_input ? length(y_pred)
                   : (nb::cast<int>(pred_arr.attr("ndim")) == 2
                          ? as_index(item(pred_arr.attr("shape"), 1))
                          : 0);
    if (pred_series < S)
        raise_message(g, ValueError(), "KORVEXTSLIBS0286E", {count(pred_series), count(S)});

    nb::list maes, mses, r2s, smapes, columns;
    object slice = builtin("slice");
    for (Py_ssize_t s = 0; s < S; ++s) {
        object truth, pred;
        if (list_input) {
            truth = np.attr("asarray")(y[nb::int_(s)]).attr("reshape")(-1, 1);
            pred = np.attr("asarray")(y_pred[nb::int_(s)]).attr("reshape")(-1, 1);
        } else {
            // slice(s, s+1) keeps the column two-dimensional, with shape (n, 1), instead of
            // dropping to a flat vector.
            object cols = nb::make_tuple(slice(none()), slice(s, s + 1));
            truth = y_arr[cols];
            pred = pred_arr[cols];
        }
        Py_ssize_t n_s = length(truth);
        if (n_s == 0)
            raise_message(g, ValueError(), "KORVEXTSLIBS0287E", {count(s)});
        // The horizon is clipped to the series length. For example, ph=5 on a 2-point series uses
        // h_s=2, so prepare_ground_truth's limit h ≤ n holds.
        Py_ssize_t h_s = ph_i > n_s ? n_s : ph_i;

        SeriesScore sc;
        object aligned;
        if (mode == Average) {
            // In average mode, the series' prediction count must be a multiple of h_s. The
            // averaged column, not the raw predictions, becomes the returned prediction.
            sc = score_one_series(g, truth, pred, h_s, verbose);
            aligned = sc.averaged;
        } else {
            aligned = pred;
            // With n_s=4 and h_s=2, the windows are (t0,t1), (t1,t2), (t2,t3). Flattened, this
            // gives t0,t1,t1,t2,t2,t3, matching six stacked predictions one to one. Scoring
            // therefore uses block length 1, so no two values share a point.
            object windows = prepare_ground_truth(g, truth, nb::int_(1), nb::int_(h_s));
            sc = score_one_series(g, windows.attr("reshape")(-1, 1), pred, 1, verbose);
        }
        maes.append(sc.mae);
        mses.append(sc.mse);
        r2s.append(sc.r2);
        smapes.append(sc.smape);
        columns.append(aligned);
    }

    // The result keeps the input form: a list of columns for list input, a bare column for one
    // array series, or the columns joined side by side.
    object y_pred_avg;
    if (list_input)
        y_pred_avg = columns;
    else if (S == 1)
        y_pred_avg = columns[0];
    else
        y_pred_avg = np.attr("hstack")(columns);

    // A single series returns scalar scores and an empty dict. Several series return lists of
    // scores and a summary dict.
    if (S == 1)
        return nb::make_tuple(maes[0], mses[0], r2s[0], smapes[0], y_pred_avg, nb::dict());
    nb::dict mts;
    mts["maes"] = maes;
    mts["mses"] = mses;
    mts["r2s"] = r2s;
    mts["smapes"] = smapes;
    mts["y_truth"] = y;
    mts["y_pred"] = y_pred_avg;
    mts["prediction_horizon"] = ph;
    // The reported stepsize is always 1, because windows are built only with step 1 here.
    mts["stepsize"] = nb::int_(1);
    return nb::make_tuple(maes, mses, r2s, smapes, y_pred_avg, mts);
}

// ---------------------------------------------------------------------------
// Pipeline naming

object korvex_names(const Globals &g, handle korvex_est) {
    object est_name, flag;
    // A pipeline is reached through named_steps["windowedttr"].regressor.named_steps["est"]. If
    // that step wraps another regressor, the inner one's _name is used. The exogenous flag comes
    // from the windowed step.
    if (has_attr(korvex_est, "named_steps")) {
        object windowed = item(korvex_est.attr("named_steps"), "windowedttr");
        object est = item(windowed.attr("regressor").attr("named_steps"), "est");
        est_name = has_attr(est, "regressor") ? object(est.attr("regressor").attr("_name"))
                                              : object(est.attr("_name"));
        flag = windowed.attr("is_exogenous_pipeline_");
    } else {
        est_name = korvex_est.attr("short_name");
        flag = korvex_est.attr("is_exogenous_pipeline_");
    }
    // Names are matched by substring, and RandomForest is tried first. A name containing both
    // RandomForest and SVR or SVM is therefore reported as RandomForest.
    if (contains_text(est_name, "RandomForest"))
        return nb::make_tuple(
            nb::str(truthy(flag) ? "ExogenousRandomForestRegressor" : "RandomForestRegressor"),
            nb::str("RandomForest"));
    if (contains_text(est_name, "SVR") || contains_text(est_name, "SVM"))
        return nb::make_tuple(nb::str(truthy(flag) ? "ExogenousSVM" : "SVM"), nb::str("SVM"));
    raise_message(g, ValueError(), "KORVEXTSLIBS0288E", {nb::str(to_repr(est_name).c_str())});
}

object quill_name(handle quill_est) {
    // The name is read from the object's Python type rather than from an attribute, so any
    // subclass name containing a row's text matches.
    object class_name = nb::borrow((PyObject *)Py_TYPE(quill_est.ptr())).attr("__name__");
    bool exogenous = truthy(quill_est.attr("is_exogenous_pipeline_"));
    struct Row { const char *text, *exogenous, *plain; };
    // Order matters. LocalizedFlatten and DifferenceFlatten both contain "Flatten", so they must
    // be tested before the plain Flatten row. Otherwise they would be named FlattenEnsembler.
    static const Row rows[] = {
        {"LocalizedFlatten", "ExogenousLocalizedFlattenEnsembler", "LocalizedFlattenEnsembler"},
        {"DifferenceFlatten", "ExogenousDifferenceFlattenEnsembler", "DifferenceFlattenEnsembler"},
        {"Flatten", "ExogenousFlattenEnsembler", "FlattenEnsembler"},
        {"MKavoForecaster", "ExogenousMKavoForecaster", "MKavoForecaster"},
    };
    for (const Row &row : rows)
        if (contains_text(class_name, row.text)) return nb::str(exogenous ? row.exogenous : row.plain);
    // An unknown class yields an empty string rather than an error, unlike korvex_names.
    return nb::str("");
}

object meridex_name(handle meridex_est) {
    object algorithm = meridex_est.attr("algorithm");
    object algorithm_type = meridex_est.attr("algorithm_type");
    struct Row { const char *algorithm, *type, *name; };
    // A null type matches any algorithm_type. Comparisons are exact equality, so "arimax" does not
    // capture "arimax_dmlr". An "hw" model whose type is neither additive nor multiplicative falls
    // through to "".
    static const Row rows[] = {
        {"hw", "additive", "HoltWinterAdditive"},
        {"hw", "multiplicative", "HoltWinterMultiplicative"},
        {"arima", nullptr, "ARIMA"},
        {"bats", nullptr, "Bats"},
        {"arimax_dmlr", nullptr, "ARIMAX_DMLR"},
        {"arimax", nullptr, "ARIMAX"},
        {"arimax_palr", nullptr, "ARIMAX_PALR"},
        {"arimax_rsar", nullptr, "ARIMAX_RSAR"},
        {"arimax_rar", nullptr, "ARIMAX_RAR"},
    };
    for (const Row &row : rows) {
        if (!eq(algorithm, nb::str(row.algorithm))) continue;
        if (row.type && !eq(algorithm_type, nb::str(row.type))) continue;
        return nb::str(row.name);
    }
    return nb::str("");
}

object ts_model_type(handle pipeline_name) {
    // "ARIMAX" is checked on its own because the statistical names carry no "Exogenous" prefix.
    // Plain "ARIMA" does not contain "ARIMAX", so it stays non-exogenous.
    bool exogenous =
        contains_text(pipeline_name, "Exogenous") || contains_text(pipeline_name, "ARIMAX");
    return nb::str(exogenous ? "exogenous" : "non-exogenous");
}

// These strings become the Python docstrings of the bound methods and functions below.
const char *const kKorvexNamesDoc =
    "Report names of a fitted windowed pipeline or windowed regressor.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "korvex_est : object\n"
    "    A pipeline with a \"windowedttr\" step, or an estimator with\n"
    "    ``short_name`` and ``is_exogenous_pipeline_``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of str\n"
    "    (pipeline name, estimator family), e.g. (\"ExogenousSVM\", \"SVM\").\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    KORVEXTSLIBS0288E when the estimator name names no known family.\n";

const char *const kQuillNameDoc =
    "Report name of a fitted auto-ensemble or trend-to-residual estimator.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "quill_est : object\n"
    "    An estimator with ``is_exogenous_pipeline_``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The name for its class (prefixed \"Exogenous\" for exogenous ones), or\n"
    "    \"\" for a class of no known family.\n";

const char *const kMeridexNameDoc =
    "Report name of a statistical forecaster.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "meridex_est : object\n"
    "    An estimator with ``algorithm`` and ``algorithm_type``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The algorithm's report name, or \"\" for an unknown algorithm.\n";

const char *const kModelTypeDoc =
    "Sort a pipeline name into exogenous and non-exogenous.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pipeline_name : str\n"
    "    A name given by one of the get_names_from_* methods.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    \"exogenous\" when the name contains \"Exogenous\" or \"ARIMAX\",\n"
    "    otherwise \"non-exogenous\".\n";

const char *const kGroundTruthDoc =
    "Join, for each window start j (every `stepsize` rows), the `prediction_horizon`\n"
    "consecutive rows of the two-dimensional array `a` from row j side by side.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "a : array-like of shape (n_rows, n_columns)\n"
    "stepsize : int, default=1\n"
    "prediction_horizon : int, default=1\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ndarray of shape (n_windows, n_columns * prediction_horizon)\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For an array that is not two-dimensional, a horizon outside 1..n_rows\n"
    "    or a step below 1.\n";

// In average mode, the returned y_pred_avg has k+ph-1 rows per series, not the length of the
// stacked input.
const char *const kAccuracyDoc =
    "Score stacked multi-step forecasts against the ground truth, one series at a\n"
    "time.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "y : array-like of shape (n_points, n_series), or list of series\n"
    "    The ground truth.\n"
    "y_pred : array-like or list\n"
    "    Stacked forecasts of `ph` steps each, per series.\n"
    "ph : int\n"
    "    The prediction horizon.\n"
    "ppy : {\"average\", \"original\"}, default=\"average\"\n"
    "    Average every forecast of one time point, or expand the ground truth to\n"
    "    the stacked layout.\n"
    "verbose : bool, default=False\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple\n"
    "    (mae, mse, r2, smape, y_pred_avg, mts): per-series lists and a summary\n"
    "    dictionary for several series, single values and {} for one.\n";

}  // namespace

KVX_MODULE(fit_toolkit, "korvex_ts_libs.utils.fit_toolkit") {
    // g is copied into every lambda that needs it. The helpers look up np and MeridexUtils through
    // it, and those names are bound by the imports that follow.
    Globals g(m);
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_from(m, "korvex_ts_libs.meridex.meridex_utils", {"MeridexUtils"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    // All four naming methods are classmethods whose first handle, the class, is ignored. Only
    // korvex_names needs g, because only it raises a message.
    Class(m, "Fit_toolkit", {})
        .classmethod("get_names_from_korvex_estimator", {arg("korvex_est")},
                     [g](handle, handle korvex_est) { return korvex_names(g, korvex_est); },
                     kKorvexNamesDoc)
        .classmethod("get_names_from_quill_estimator", {arg("quill_est")},
                     [](handle, handle quill_est) { return quill_name(quill_est); }, kQuillNameDoc)
        .classmethod("get_names_from_meridex_estimator", {arg("meridex_est")},
                     [](handle, handle meridex_est) { return meridex_name(meridex_est); },
                     kMeridexNameDoc)
        .classmethod("get_ts_model_type", {arg("pipeline_name")},
                     [](handle, handle pipeline_name) { return ts_model_type(pipeline_name); },
                     kModelTypeDoc)
        .finish();

    // The defaults stepsize=1 and prediction_horizon=1 produce one window per row. Each window is
    // then just that row, with the original column count.
    def(m, "prepare_ground_truth", {arg("a"), arg("stepsize", 1), arg("prediction_horizon", 1)},
        [g](handle a, handle stepsize, handle horizon) {
            return prepare_ground_truth(g, a, stepsize, horizon);
        },
        kGroundTruthDoc);
    // ppy defaults to "average" and verbose to False. The four other arguments reach the helper
    // unchanged, while verbose is converted to a bool inside it.
    def(m, "compute_prediction_accuracy",
        {arg("y"), arg("y_pred"), arg("ph"), arg("ppy", "average"), arg("verbose", false)},
        [g](handle y, handle y_pred, handle ph, handle ppy, handle verbose) {
            return compute_prediction_accuracy(g, y, y_pred, ph, ppy, verbose);
        },
        kAccuracyDoc);
}
