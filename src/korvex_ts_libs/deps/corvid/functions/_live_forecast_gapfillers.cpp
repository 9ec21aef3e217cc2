// Online interpolators of the time-series package: each factory creates one
// engine interpolator and returns the engine object itself (no wrapper). The
// windowed anomaly detectors take these objects as their interpolator.
//
// `_get_context` is looked up among the module's globals at each call.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

// context.packages.chronoseq.forecasting.transformation.interpolate.<name>
object interpolator_class(const Globals &g, const char *name) {
    // Calling _get_context afresh on each lookup, rather than once at import, means every factory
    // call walks the current context's package tree down to the interpolator class.
    object ctx = g["_get_context"]();
    return ctx.attr("packages").attr("chronoseq").attr("forecasting").attr("transformation")
        .attr("interpolate").attr(name);
}

object forecast(const Globals &g, handle model) {
    object cls = interpolator_class(g, "OnlineForecastingInterpolator");
    // The engine interpolator receives the model's _j_fm attribute rather than the
    // ForecastingModel object. Any model passed here must carry that attribute, or the call fails
    // with AttributeError.
    return cls(model.attr("_j_fm"));
}

const char *const kCursors =
    "Parameters\n----------\n"
    "pre_cursors : int\n    Observations used before the filled tick.\n"
    "post_cursors : int\n    Observations used after the filled tick.\n\n"
    "Returns\n-------\n"
    "engine online interpolator";

// These strings have static storage, so the pointers from c_str handed to def below stay valid
// until the strings are destroyed at program end.
const std::string kLinearDoc =
    std::string("Create an online linear interpolator.\n\n") + kCursors;
const std::string kSplineDoc =
    std::string("Create an online cubic-spline interpolator.\n\n") + kCursors;
const std::string kAverageDoc =
    std::string("Create an online averaging interpolator.\n\n") + kCursors;

const char *const kForecastDoc =
    "Create an online interpolator that fills a tick with a model's forecast.\n\n"
    "Parameters\n----------\n"
    "model : ForecastingModel\n\n"
    "Returns\n-------\n"
    "engine online interpolator";

}  // namespace

KVX_MODULE(_live_forecast_gapfillers,
           "korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers") {
    // g reads the module's globals. import_from on the next line puts _get_context there, and each
    // lambda keeps its own copy of g so it can read that name at call time.
    Globals g(m);
    import_from(m, "korvex_ts_libs.deps.corvid", {"_get_context"});
    // Both cursor counts default to 1 for linear and to 3 for spline.
    def(m, "linear", {arg("pre_cursors", 1), arg("post_cursors", 1)},
        [g](handle pre, handle post) {
            return interpolator_class(g, "OnlineLinearInterpolator")(pre, post);
        },
        kLinearDoc.c_str());
    def(m, "spline", {arg("pre_cursors", 3), arg("post_cursors", 3)},
        [g](handle pre, handle post) {
            return interpolator_class(g, "OnlineSplineInterpolator")(pre, post);
        },
        kSplineDoc.c_str());
    // average has no defaults, so callers must give both cursor counts.
    def(m, "average", {arg("pre_cursors"), arg("post_cursors")},
        [g](handle pre, handle post) {
            return interpolator_class(g, "OnlineAveragingInterpolator")(pre, post);
        },
        kAverageDoc.c_str());
    def(m, "forecast", {arg("model")}, [g](handle model) { return forecast(g, model); },
        kForecastDoc);
}
