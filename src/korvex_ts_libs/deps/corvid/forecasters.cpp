// The forecasting front-end of the time-series package: factories that create
// engine objects (forecasting algorithms and models, anomaly detectors, season
// selectors, vector autoregression) and hand them back in the package's
// wrapper types.
//
// Every factory looks `_get_context` and the wrapper names up among the
// module's globals at each call, walks the engine's class tree from
// `context.packages.chronoseq` anew, and passes its arguments positionally and
// unconverted; nothing is caught. Loading the module creates no context and
// no engine object.
#include <kvx/runtime.hpp>

#include <initializer_list>

using namespace kvx;
using namespace nb::literals;

namespace {

// `_get_context` is looked up among the module's globals at each call, so a replacement bound on
// the module takes effect at once.
object get_context(const Globals &g) { return g["_get_context"](); }

// context.packages.chronoseq.<segment>...<Class>
object engine_class(handle context, std::initializer_list<const char *> path) {
    object found = context.attr("packages").attr("chronoseq");
    // Each segment is one attribute lookup, and a missing segment raises from that lookup.
    // Example: {"forecasting", "util", "RegularFFTPeriodPicker"} reaches
    // context.packages.chronoseq.forecasting.util.RegularFFTPeriodPicker.
    for (const char *segment : path) found = found.attr(segment);
    return found;
}

// The interpreter's `a <op> b`, keeping the result object.
object compare(handle a, handle b, int op) {
    // The comparison's result object is kept rather than its truth value, so a numpy value may
    // give a numpy bool; callers pass it to truthy. A null result rethrows the pending Python
    // error.
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) rethrow();
    return nb::steal(r);
}

object model_of(const Globals &g, handle context, handle algorithm) {
    // Algorithm factories wrap with two arguments. load instead calls the wrapper itself, with
    // None as the algorithm and the engine model as the third argument.
    return g["ForecastingModel"](context, algorithm);
}

// ---------------------------------------------------------------------------
// Models

object load(const Globals &g, handle path) {
    object ctx = get_context(g);
    object connector = engine_class(ctx, {"transforms", "forecastors", "PythonConnector"});
    // The path goes to the engine's reader unconverted.
    object model = connector.attr("readForecastingModel")(path);
    return g["ForecastingModel"](ctx, none(), model);
}

object bats(const Globals &g, handle training_sample_size, handle box_cox_transform) {
    object ctx = get_context(g);
    object cls = engine_class(ctx, {"forecasting", "algorithms", "BATS", "BATSAlgorithm"});
    return model_of(g, ctx, cls(training_sample_size, box_cox_transform));
}

struct ArimaArgs {
    // The handles borrow the binding lambda's arguments, so an ArimaArgs is valid only during that
    // call.
    handle error_horizon_length, use_full_error_history, force_model, min_training_data, p_min,
        p_max, d, q_min, q_max;
};

object arima(const Globals &g, const ArimaArgs &a) {
    object ctx = get_context(g);
    object cls =
        engine_class(ctx, {"forecasting", "algorithms", "arima", "RegularARIMAAlgorithm"});
    // The arguments go positionally in the binding's declared order, so the struct's field order,
    // the braces at the binding and this call must all stay aligned.
    object algorithm = cls(a.error_horizon_length, a.use_full_error_history, a.force_model,
                           a.min_training_data, a.p_min, a.p_max, a.d, a.q_min, a.q_max);
    return model_of(g, ctx, algorithm);
}

object arma(const Globals &g, handle min_training_data, handle p_min, handle p_max, handle q_min,
            handle q_max) {
    object ctx = get_context(g);
    object cls = engine_class(ctx, {"forecasting", "algorithms", "arima", "RegularARMAAlgorithm"});
    return model_of(g, ctx, cls(min_training_data, p_min, p_max, q_min, q_max));
}

// The engine's constructor takes the error-history length first.
object auto_select(const Globals &g, handle min_training_data, handle error_history_length) {
    object ctx = get_context(g);
    object cls = engine_class(
        ctx, {"forecasting", "algorithms", "selecting", "RegularDynamicSelectionAlgorithm"});
    // The two arguments are swapped relative to the Python signature, so min_training_data goes
    // second.
    return model_of(g, ctx, cls(error_history_length, min_training_data));
}

object var(const Globals &g, handle history_length) {
    object ctx = get_context(g);
    object factory = engine_class(ctx, {"transforms", "forecastors", "Forecasters"}).attr("var");
    // With None the factory is called with no argument, so the engine's own default history length
    // applies.
    return is_none(history_length) ? factory() : factory(history_length);
}

// ---------------------------------------------------------------------------
// Season selector

object season_selector(const Globals &g, handle sub_season_percent_delta,
                       handle max_season_length) {
    object ctx = get_context(g);
    object cls = engine_class(ctx, {"forecasting", "util", "RegularFFTPeriodPicker"});
    // A missing maximum becomes 0 before it reaches the engine class.
    object max_length = is_none(max_season_length) ? nb::int_(0) : nb::borrow(max_season_length);
    object selector = cls(sub_season_percent_delta, max_length);
    // PeriodPicker is imported at each call, so loading this module does not load the wrapper's
    // module.
    object picker = import("korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker")
                        .attr("PeriodPicker");
    return picker(ctx, selector);
}

// ---------------------------------------------------------------------------
// Holt-Winters

struct HwsSettings {
    // The fields are filled positionally from _build_hws's fourteen arguments, so their order must
    // match the argument list declared at the binding.
    handle is_multiplicative, error_history_length, use_full_error_history, num_held_out,
        season_selector, samples_per_season, initial_training_seasons, initial_training_samples,
        initialization_version, force_initialization, is_damp, variance_scale_optimization,
        training_error_metric, limit_parameter_search;
};

// Error metric names and the engine enum's members, in the same order.
const char *const kMetricNames[] = {"mae", "mape", "mapes", "mase",
                                    "mse", "nrmse", "rmse", "smape"};
// Index i of kMetricNames pairs with index i of kMetricMembers, so both arrays must keep the same
// length and order.
const char *const kMetricMembers[] = {"MAE", "MAPE", "MAPES", "MASE",
                                      "MSE", "NRMSE", "RMSE", "SMAPE"};

// An error metric given by name becomes the member of the engine's enum.
object error_metric(handle metric) {
    // Anything that is not a text, such as an enum member already, is passed through unchanged.
    if (!is_str(metric)) return nb::borrow(metric);
    // The enum class is fetched through jpype only when a name has to be translated.
    object enum_cls = import("jpype").attr("JClass")(
        "com.orbis.research.chronoseq.forecasting.errors.ErrorMetricBuilder$ErrorMetric");
    for (size_t i = 0; i < std::size(kMetricNames); ++i) {
        // The match is an exact, case-sensitive `==`. hws lowercases the name first, but a direct
        // _build_hws call with "MAE" reaches the error below.
        if (eq(metric, nb::str(kMetricNames[i]))) return enum_cls.attr(kMetricMembers[i]);
    }
    object error = import("korvex_ts_libs.deps.corvid.exceptions").attr("TSErrorWithMessage");
    raise(error, "training error metric must be one of mae, mape, mapes, mase, mse, nrmse, rmse, "
                 "or smape");
}

object build_hws(const Globals &g, const HwsSettings &s) {
    object ctx = get_context(g);
    object builder_cls =
        engine_class(ctx, {"forecasting", "algorithms", "HW", "HWSAlgorithmBuilder"});
    object builder = builder_cls();
    builder.attr("setErrorHorizonLength")(s.error_history_length)
        .attr("setUseFullErrorHistory")(s.use_full_error_history)
        .attr("setNumHeldOut")(s.num_held_out);
    // With a selector, samples_per_season caps the selector's choice through
    // setMaxSamplesPerSeason; without one, it is the exact season length.
    if (!is_none(s.season_selector)) {
        builder.attr("setPeriodPicker")(s.season_selector);
        builder.attr("setMaxSamplesPerSeason")(s.samples_per_season);
    } else {
        builder.attr("setSamplesPerSeason")(s.samples_per_season);
    }
    // The metric is translated before the second chain of setters, so a bad name raises before any
    // of them run, and the half-set builder is dropped.
    object metric = error_metric(s.training_error_metric);
    builder.attr("setMultiplicative")(s.is_multiplicative)
        .attr("setTrainingSeasonCount")(s.initial_training_seasons)
        .attr("setTrainingSampleCount")(s.initial_training_samples)
        .attr("setForcedInitialization")(s.force_initialization)
        .attr("setDamped")(s.is_damp)
        .attr("setVarianceScaleOptimizationThresholdPercent")(s.variance_scale_optimization)
        .attr("setTrainingErrorMetric")(metric)
        .attr("setLimitParameterSearch")(s.limit_parameter_search);
    // The built engine algorithm is returned unwrapped; hws wraps it with ForecastingModel.
    return builder.attr("build")();
}

// kwargs.get(key, default)
object keyword(nb::dict kwargs, const char *key, handle default_value) {
    // As with dict.get, a key given explicitly as None keeps None instead of the default.
    return kwargs.attr("get")(key, default_value);
}

// The largest season the Holt-Winters models are given (the forecaster caps its
// sample counts at the same number).
constexpr int64_t kMaxSeasonLength = 1000000;

// The largest training block, in values, a Holt-Winters model is given: the model holds the
// block's values until it trains (800 MB at this size).
constexpr int64_t kMaxTrainingBlock = 100000000;

// The catalogue is imported only on the refusal paths.
object messages() { return import("korvex_ts_libs.utils.messages.messages").attr("Messages"); }

// A number the engine's setters take as a count: bool, int, an integer-like (numpy) or a
// float (numpy floating too).
bool is_count_like(handle value, bool &integer) {
    object np = import("numpy");
    // bool, int and numpy integers count as integers. Python and numpy floats are accepted but not
    // as integers, so numpy.float64(12.0) gives true with `integer` false.
    integer = PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
              is_instance(value, np.attr("integer"));
    return integer || PyFloat_Check(value.ptr()) || is_instance(value, np.attr("floating"));
}

// A season length must be a whole number of samples and at most kMaxSeasonLength; a
// negative one asks for detection. Any other value (None, a text) is a TypeError that says
// so. The message catalogue is imported only to say so: the module's own names stay those
// it binds.
void check_season_length(const char *name, handle value) {
    // True and False are accepted here with no further check.
    if (PyBool_Check(value.ptr())) return;
    bool integer = false;
    if (!is_count_like(value, integer)) {
        raise(TypeError(), to_str(messages().attr("get_message")(
                               nb::str(name), nb::repr(value), nb::int_(kMaxSeasonLength),
                               nb::str(Py_TYPE(value.ptr())->tp_name),
                               "message_id"_a = "KORVEXTSLIBS1286E")));
    }
    // A float counts as whole when its value is integral, so 12.0 passes and 12.5 does not.
    bool whole = integer || truthy(builtin("float")(value).attr("is_integer")());
    // Only the upper bound is checked, so a negative length passes. Example: 1000001 raises
    // ValueError and -1 passes.
    if (!whole || !truthy(compare(value, nb::int_(kMaxSeasonLength), Py_LE))) {
        raise(ValueError(),
              to_str(messages().attr("get_message")(nb::str(name), nb::repr(value),
                                                    nb::int_(kMaxSeasonLength),
                                                    "message_id"_a = "KORVEXTSLIBS1209E")));
    }
}

// The training seasons must be a whole number (0 or less: the first batch, two seasons at
// least), and the block they make, with the season length (or the largest season the
// selector may pick; 2 when that is open), at most kMaxTrainingBlock values: a block that
// never fills would leave a model fed value by value untrained for ever. Called after the
// season length passed its own check.
void check_training_seasons(handle value, handle samples_per_season) {
    bool integer = false;
    int64_t season = 2;
    // int() truncates, and anything below 2 (0, a negative value, a bool or a non-number) leaves
    // the season at 2.
    if (!PyBool_Check(samples_per_season.ptr()) && is_count_like(samples_per_season, integer))
        season = std::max<int64_t>(2, nb::cast<int64_t>(builtin("int")(samples_per_season)));
    // Example: a season of 24 allows 100000000 / 24 = 4166666 training seasons, and a season of
    // 1000000 allows 100.
    const int64_t most = kMaxTrainingBlock / season;
    // Both refusals share message KORVEXTSLIBS1287E, which gets the value, the allowed most, the
    // season used and the block limit; only the exception type differs.
    auto refuse = [&](handle kind) {
        raise(kind, to_str(messages().attr("get_message")(
                        nb::repr(value), nb::int_(most), nb::int_(season), nb::int_(kMaxTrainingBlock),
                        "message_id"_a = "KORVEXTSLIBS1287E")));
    };
    // The season is worked out before this early return, so the bool case still imports numpy and
    // runs int().
    if (PyBool_Check(value.ptr())) return;
    if (!is_count_like(value, integer)) refuse(TypeError());
    bool whole = integer || truthy(builtin("float")(value).attr("is_integer")());
    // Zero and negative values pass, and only values above `most` are refused.
    if (!whole || !truthy(compare(value, nb::int_(most), Py_LE))) refuse(ValueError());
}

object new_selector_handle(const Globals &g) {
    // The module's season_selector is called with its defaults; only its engine selector is kept
    // and the wrapper is dropped.
    return g["season_selector"]().attr("_j_season_selector");
}

object hws(const Globals &g, nb::dict kwargs) {
    object ctx = get_context(g);
    // The defaults are read from the engine class's constants at each call, not fixed when the
    // module loads.
    object defaults = engine_class(ctx, {"forecasting", "algorithms", "HW", "HWSAlgorithm"});
    object algorithm_type = keyword(kwargs, "algorithm_type", nb::str("additive"));
    // Only the exact text "multiplicative" selects the multiplicative form; anything else,
    // including a misspelling, builds the additive one.
    object multiplicative = nb::bool_(eq(algorithm_type, nb::str("multiplicative")));
    object damp = keyword(kwargs, "damp", defaults.attr("DEFAULT_IS_DAMPED"));
    object variance =
        keyword(kwargs, "variance_scale_optimization",
                defaults.attr("DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT"));
    object metric = keyword(kwargs, "training_error_metric",
                            defaults.attr("DEFAULT_TRAINING_ERROR_METRIC"));
    // The name is lowercased so that "MAE" and "mae" both reach error_metric as the same name.
    if (is_str(metric)) metric = metric.attr("lower")();
    object limit = keyword(kwargs, "limit_parameter_search",
                           defaults.attr("DEFAULT_LIMIT_PARAMETER_GRID_SEARCH"));

    // These values apply to the is_season_length form, which takes no error-history keywords.
    object error_history_length = nb::int_(1), full_history = nb::bool_(true);
    object selector = none(), samples_per_season, training_seasons, training_samples;
    // When both pairs of keywords are given, this first form wins and the second pair is ignored.
    if (contains_text(kwargs, "samples_per_season") &&
        contains_text(kwargs, "initial_training_seasons")) {
        samples_per_season = kwargs["samples_per_season"];
        // The season length is checked first, because check_training_seasons computes its block
        // from a season that has already passed.
        check_season_length("samples_per_season", samples_per_season);
        training_seasons = kwargs["initial_training_seasons"];
        check_training_seasons(training_seasons, samples_per_season);
        training_samples = nb::int_(0);
        error_history_length = keyword(kwargs, "error_history_length", nb::int_(1));
        full_history = keyword(kwargs, "use_full_error_history", nb::bool_(true));
        // When the caller gives no compute_seasonality, its default is the result of
        // samples_per_season <= 0.
        object compute = keyword(kwargs, "compute_seasonality",
                                 compare(samples_per_season, nb::int_(0), Py_LE));
        // A negative season asks for a selector even when compute_seasonality is false. Example: a
        // season of 0 with compute_seasonality=False gets no selector and passes 0 as the season
        // length.
        if (truthy(compute) || truthy(compare(samples_per_season, nb::int_(0), Py_LT)))
            selector = new_selector_handle(g);
    } else if (contains_text(kwargs, "is_season_length") &&
               contains_text(kwargs, "number_of_samples")) {
        object is_season_length = kwargs["is_season_length"];
        object number_of_samples = kwargs["number_of_samples"];
        // A truthy flag makes number_of_samples a fixed season length with two training seasons.
        // Otherwise a selector finds the season, and number_of_samples, which is not checked here,
        // becomes the training sample count.
        if (truthy(is_season_length)) {
            check_season_length("number_of_samples", number_of_samples);
            samples_per_season = number_of_samples;
            training_seasons = nb::int_(2);
            training_samples = nb::int_(0);
        } else {
            selector = new_selector_handle(g);
            samples_per_season = nb::int_(0);
            training_seasons = nb::int_(0);
            training_samples = number_of_samples;
        }
    } else {
        raise(ValueError(), "must have samples_per_seasons/initial_training_seasons or "
                            "is_season_length/number_of_samples set");
    }
    // The builder is reached through the module global, so a replacement bound on the module is
    // used. num_held_out is 0, initialization_version is None and force_initialization is True.
    object algorithm = g["_build_hws"](multiplicative, error_history_length, full_history,
                                       nb::int_(0), selector, samples_per_season, training_seasons,
                                       training_samples, none(), nb::bool_(true), damp, variance,
                                       metric, limit);
    return model_of(g, ctx, algorithm);
}

// ---------------------------------------------------------------------------
// Exogenous family

object exogenous(const Globals &g, const char *class_name, handle difference_all_data,
                 handle disable_difference, handle diff_eta) {
    object ctx = get_context(g);
    bool disabled = truthy(disable_difference);
    object cls = engine_class(ctx, {"forecasting", "algorithms", "arimax", class_name});
    // A truthy disable_difference builds with that flag alone. Otherwise difference_all_data and
    // diff_eta are passed, so exactly one of the two paths' arguments is ignored.
    object algorithm = disabled ? cls(disable_difference) : cls(difference_all_data, diff_eta);
    // The exogenous algorithms are wrapped as ForecastingAlgorithm, not ForecastingModel like the
    // other factories.
    object wrapper =
        import("korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingAlgorithm")
            .attr("ForecastingAlgorithm");
    return wrapper(ctx, algorithm);
}

// ---------------------------------------------------------------------------
// Anomaly detectors

object anomaly_detector(const Globals &g, handle confidence) {
    object ctx = get_context(g);
    return g["AnomalyDetector"](ctx, confidence);
}

object updatable_anomaly_detector(const Globals &g, handle model, handle confidence,
                                  handle update_anomalies) {
    object ctx = get_context(g);
    object cls =
        engine_class(ctx, {"forecasting", "anomaly", "pointwise", "BoundedAnomalyDetector"});
    // The model must carry `_j_fm`, as the wrappers from these factories do; its engine object
    // goes to the detector.
    object detector = cls(model.attr("_j_fm"), confidence, update_anomalies);
    return g["UpdatableAnomalyDetector"](ctx, detector);
}

struct KnnArgs {
    handle confidence, k, min_windows, regular_interval, window_size, history_length, interpolator;
};

object windowed_knn_anomaly_detector(const Globals &g, const KnnArgs &a) {
    object ctx = get_context(g);
    object cls =
        engine_class(ctx, {"forecasting", "anomaly", "windowed", "WindowedKNNAnomalyDetector"});
    object detector = cls(a.confidence, a.k, a.min_windows, a.regular_interval, a.window_size,
                          a.history_length, a.interpolator);
    return g["UpdatableAnomalyDetector"](ctx, detector);
}

object windowed_residual_anomaly_detector(const Globals &g, handle regular_interval,
                                          handle window_size, handle interpolator, handle model,
                                          handle anomaly_detector) {
    object ctx = get_context(g);
    object cls = engine_class(
        ctx, {"forecasting", "anomaly", "windowed", "WindowedResidualAnomalyDetector"});
    // Both arguments are unwrapped to their engine objects through `_j_fm` and
    // `_j_anomaly_detector`.
    object j_model = model.attr("_j_fm");
    object j_detector = anomaly_detector.attr("_j_anomaly_detector");
    object detector = cls(regular_interval, window_size, interpolator, j_model, j_detector);
    return g["UpdatableAnomalyDetector"](ctx, detector);
}

}  // namespace

// Docstrings live in their own source.
namespace forecasters_docs {
extern const char *const load, *const bats, *const hws, *const build_hws, *const arima,
    *const arma, *const auto_select, *const anomaly_detector, *const updatable_anomaly_detector,
    *const windowed_knn_anomaly_detector, *const windowed_residual_anomaly_detector,
    *const season_selector, *const var;
}

KVX_MODULE(forecasters, "korvex_ts_libs.deps.corvid.forecasters") {
    namespace doc = forecasters_docs;
    Globals g(m);
    // These names are bound as module globals that the factories look up at each call, so they
    // must be bound before any factory runs.
    import_from(m, "korvex_ts_libs.deps.corvid", {"_get_context"});
    import_from(m, "korvex_ts_libs.deps.corvid.data_structures.forecasting.AnomalyDetector",
                {"AnomalyDetector"});
    import_from(m, "korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingModel",
                {"ForecastingModel"});
    import_from(m,
                "korvex_ts_libs.deps.corvid.data_structures.forecasting.UpdatableAnomalyDetector",
                {"UpdatableAnomalyDetector"});
    g.set("interpolators",
          import("korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers"));

    def(m, "load", {arg("path")}, [g](handle path) { return load(g, path); }, doc::load);
    def(m, "bats", {arg("training_sample_size"), arg("box_cox_transform", false)},
        [g](handle size, handle box_cox) { return bats(g, size, box_cox); }, doc::bats);
    def(m, "_build_hws",
        {arg("is_multiplicative"), arg("error_history_length"), arg("use_full_error_history"),
         arg("num_held_out"), arg("season_selector"), arg("samples_per_season"),
         arg("initial_training_seasons"), arg("initial_training_samples"),
         arg("initialization_version"), arg("force_initialization"), arg("is_damp"),
         arg("variance_scale_optimization"), arg("training_error_metric"),
         arg("limit_parameter_search")},
        [g](handle a1, handle a2, handle a3, handle a4, handle a5, handle a6, handle a7, handle a8,
            handle a9, handle a10, handle a11, handle a12, handle a13, handle a14) {
            // The fourteen handles fill HwsSettings in declaration order.
            return build_hws(g, {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14});
        },
        doc::build_hws);
    // hws takes keywords only, and it decides from which keywords are present.
    def(m, "hws", {star_kwargs("kwargs")}, [g](nb::dict kwargs) { return hws(g, kwargs); },
        doc::hws);
    def(m, "arima",
        {arg("error_horizon_length", 1), arg("use_full_error_history", true),
         arg("force_model", false), arg("min_training_data", -1), arg("p_min", 0),
         arg("p_max", -1), arg("d", -1), arg("q_min", 0), arg("q_max", -1)},
        [g](handle a1, handle a2, handle a3, handle a4, handle a5, handle a6, handle a7, handle a8,
            handle a9) { return arima(g, {a1, a2, a3, a4, a5, a6, a7, a8, a9}); },
        doc::arima);
    def(m, "arma",
        {arg("min_training_data", -1), arg("p_min", 0), arg("p_max", 5), arg("q_min", 0),
         arg("q_max", 5)},
        [g](handle n, handle p_min, handle p_max, handle q_min, handle q_max) {
            return arma(g, n, p_min, p_max, q_min, q_max);
        },
        doc::arma);
    // The Python name "auto" is served by auto_select.
    def(m, "auto", {arg("min_training_data"), arg("error_history_length", 1)},
        [g](handle n, handle history) { return auto_select(g, n, history); }, doc::auto_select);
    def(m, "anomaly_detector", {arg("confidence")},
        [g](handle confidence) { return anomaly_detector(g, confidence); }, doc::anomaly_detector);
    def(m, "updatable_anomaly_detector",
        {arg("model"), arg("confidence"), arg("update_anomalies", true)},
        [g](handle model, handle confidence, handle update) {
            return updatable_anomaly_detector(g, model, confidence, update);
        },
        doc::updatable_anomaly_detector);
    def(m, "windowed_knn_anomaly_detector",
        {arg("confidence"), arg("k"), arg("min_windows"), arg("regular_interval"),
         arg("window_size"), arg("history_length"), arg_none("interpolator")},
        [g](handle a1, handle a2, handle a3, handle a4, handle a5, handle a6, handle a7) {
            return windowed_knn_anomaly_detector(g, {a1, a2, a3, a4, a5, a6, a7});
        },
        doc::windowed_knn_anomaly_detector);
    def(m, "windowed_residual_anomaly_detector",
        {arg("regular_interval"), arg("window_size"), arg("interpolator"), arg("model"),
         arg("anomaly_detector")},
        [g](handle interval, handle size, handle interpolator, handle model, handle detector) {
            return windowed_residual_anomaly_detector(g, interval, size, interpolator, model,
                                                      detector);
        },
        doc::windowed_residual_anomaly_detector);
    def(m, "season_selector", {arg("sub_season_percent_delta", 0.0), arg_none("max_season_length")},
        [g](handle delta, handle max_length) { return season_selector(g, delta, max_length); },
        doc::season_selector);
    def(m, "var", {arg_none("history_length")},
        [g](handle history_length) { return var(g, history_length); }, doc::var);

    // Each row pairs a Python function name with the engine class it builds under "arimax".
    const char *const exogenous_classes[][2] = {{"arimax", "ARIMAXAlgorithm"},
                                                {"arimax_palr", "ARIMAXPALRAlgorithm"},
                                                {"arimax_rar", "ARIMAXRARAlgorithm"},
                                                {"arimax_rsar", "ARIMAXRSARAlgorithm"},
                                                {"arimax_dmlr", "DMLRAlgorithm"}};
    for (const auto &entry : exogenous_classes) {
        // The captured pointer stays valid after this loop, because it points at a string literal
        // with static storage. These functions are registered without a docstring.
        const char *class_name = entry[1];
        def(m, entry[0],
            {arg("difference_all_data", true), arg("disable_difference", false),
             arg("diff_eta", true)},
            [g, class_name](handle all_data, handle disable, handle eta) {
                return exogenous(g, class_name, all_data, disable, eta);
            });
    }
}
