// Season selector, series fill, online interpolators and anomaly detectors in the engine
// binding.
#include "corvid_engine_parts.hpp"

#include <kvx/series/fill.hpp>

#include <string>

namespace corvid {

using namespace nb::literals;

namespace {

// These empty subclasses give each Python interpolator class its own C++ type, so nanobind can
// register it with OnlineInterpolatorHandle as its base. Methods bound on the base then accept any
// of them, and construction fills only the inherited `impl`.
struct LinearInterpolatorHandle : OnlineInterpolatorHandle {};
struct SplineInterpolatorHandle : OnlineInterpolatorHandle {};
struct AveragingInterpolatorHandle : OnlineInterpolatorHandle {};
struct ForecastingInterpolatorHandle : OnlineInterpolatorHandle {};

// The detectors use the same pattern and inherit `impl` and `mu`. A detector built around a model
// stores that model handle's mutex. The others keep the fresh mutex from the default member
// initializer, which no other handle shares.
struct ResidualDetectorHandle : AnomalyDetectorHandle {};
struct BoundedDetectorHandle : AnomalyDetectorHandle {};
struct KnnDetectorHandle : AnomalyDetectorHandle {};
struct WindowedResidualDetectorHandle : AnomalyDetectorHandle {};

// Casts the Python object to a pointer to its bound C++ instance, so a subclass instance also
// casts to a registered base. A failed cast or a null pointer raises TypeError naming the call,
// the parameter, the expected kind and the actual Python type. The returned reference is to the
// instance that `v` owns.
template <typename T> T &handle_arg(handle v, const char *who, const char *param, const char *wanted) {
    T *p = nullptr;
    if (!nb::try_cast(v, p) || !p)
        kvx::raise(kvx::TypeError(), std::string(who) + "() argument '" + param + "' must be " + wanted +
                                         ", not " + Py_TYPE(v.ptr())->tp_name);
    return *p;
}

// A model handle, or a wrapper holding one in `_j_fm`.
ForecastModelHandle &model_arg(handle v, const char *who) {
    // The object is unwrapped only when it is not already a model handle and has `_j_fm`. The
    // attribute then goes through the same cast, so a wrapper whose `_j_fm` is not a model still
    // raises TypeError about "model".
    if (!nb::isinstance<ForecastModelHandle>(v) && kvx::has_attr(v, "_j_fm"))
        return handle_arg<ForecastModelHandle>(v.attr("_j_fm"), who, "model", "a forecasting model");
    return handle_arg<ForecastModelHandle>(v, who, "model", "a forecasting model");
}

// None becomes a null pointer, which is passed on to the detector as "no interpolator". Anything
// else must be an online interpolator handle of any subclass, and the handle's shared pointer is
// returned rather than a new interpolator.
std::shared_ptr<const kvx::OnlineInterpolator> interpolator_arg(handle v, const char *who) {
    if (kvx::is_none(v)) return nullptr;
    return handle_arg<OnlineInterpolatorHandle>(v, who, "interpolator", "an online interpolator").impl;
}

// ---------------------------------------------------------------------------
// Season selector

std::int64_t season_length(SeasonSelectorHandle &s, handle values) {
    // The values are converted into a vector while the interpreter lock is held. The season
    // computation then runs on that copy with the lock released. No mutex is taken, because the
    // selector handle carries none.
    std::vector<double> y = doubles_of(values, "getSeasonLength", "values");
    std::int64_t r = 0;
    {
        nb::gil_scoped_release release;
        r = s.impl.season_length(y);
    }
    return r;
}

// `count` is coerced before `values`, so a bad count raises before the sequence is converted. The
// result is turned into a list of Python ints only after the interpreter lock is back, because
// appending to a list needs it.
nb::list multi_season_length(SeasonSelectorHandle &s, handle count, handle values) {
    std::int64_t n = int_arg(count, "getMultiSeasonLength", "count");
    std::vector<double> y = doubles_of(values, "getMultiSeasonLength", "values");
    std::vector<std::int64_t> r;
    {
        nb::gil_scoped_release release;
        r = s.impl.multi_season_length(n, y);
    }
    nb::list out;
    for (std::int64_t p : r) out.append(p);
    return out;
}

// ---------------------------------------------------------------------------
// fill

kvx::FillKind fill_kind(const std::string &name) {
    // Matches names exactly and case-sensitively, scanning six pairs in order. An unknown name
    // raises ValueError listing the accepted names, and the function ends in that raise.
    static const std::pair<const char *, kvx::FillKind> kinds[] = {
        {"linear", kvx::FillKind::Linear}, {"cubic", kvx::FillKind::Cubic}, {"nearest", kvx::FillKind::Nearest},
        {"prev", kvx::FillKind::Prev},     {"next", kvx::FillKind::Next},   {"fill", kvx::FillKind::Fill}};
    for (const auto &[n, k] : kinds)
        if (name == n) return k;
    kvx::raise(kvx::ValueError(), "fill_missing: unknown interpolator kind '" + name +
                                      "' (linear, cubic, nearest, prev, next or fill)");
}

// Arguments are resolved in order: kind, then value, then ticks, then values. So an unknown kind
// is reported before any sequence is converted. Ticks and values must be the same length. The fill
// passes `v.data()` as both input and output, so `v` is overwritten with the filled values and
// then copied into a new float64 array.
object fill_missing(const std::string &kind, handle value, handle ticks, handle values) {
    kvx::FillInterpolator how{fill_kind(kind), real_arg(value, "fill_missing", "value")};
    std::vector<double> t = doubles_of(ticks, "fill_missing", "ticks");
    std::vector<double> v = doubles_of(values, "fill_missing", "values");
    if (t.size() != v.size())
        kvx::raise(kvx::ValueError(), "fill_missing: " + std::to_string(t.size()) + " ticks but " +
                                          std::to_string(v.size()) + " values");
    {
        nb::gil_scoped_release release;
        kvx::fill_missing(how, t.data(), v.data(), v.size(), v.data());
    }
    return array_of(v.data(), v.size());
}

// ---------------------------------------------------------------------------
// Online interpolators

template <typename H> void bind_neighbour(nb::module_ &m, const char *name, kvx::NeighbourFit fit) {
    // The lambda captures the class name, used in error messages, and the fit kind. Placement new
    // builds the handle in nanobind's storage, and `H{{p}}` aggregate-initialises the base's
    // `impl`. `.none()` lets None past nanobind's own check, so `int_arg` decides how None is
    // handled and words the error.
    nb::class_<H, OnlineInterpolatorHandle>(m, name, "Online interpolator over neighbouring observations.")
        .def("__init__", [name, fit](H *self, handle pre, handle post) {
            auto p = std::make_shared<kvx::NeighbourInterpolator>(fit, int_arg(pre, name, "pre_cursors"),
                                                                  int_arg(post, name, "post_cursors"));
            new (self) H{{std::move(p)}};
        }, "pre_cursors"_a.none(), "post_cursors"_a.none());
}

// Both sequences are copied with no length check here, and the call runs with the interpreter lock
// held and no mutex. `tick` is coerced only after both sequences have been converted.
double interpolate(const OnlineInterpolatorHandle &h, handle ticks, handle values, handle tick) {
    std::vector<double> t = doubles_of(ticks, "interpolate", "ticks");
    std::vector<double> v = doubles_of(values, "interpolate", "values");
    return h.impl->interpolate(t, v, real_arg(tick, "interpolate", "tick"));
}

// The base class is registered first because each derived registration below names it as its base.
void bind_interpolators(nb::module_ &m) {
    nb::class_<OnlineInterpolatorHandle>(m, "OnlineInterpolator", "The value at a tick from the observations around it.")
        .def("interpolate", &interpolate, "ticks"_a.none(), "values"_a.none(), "tick"_a.none(),
             "The value at `tick` from observations (ticks ascending); NaN with none usable.");
    bind_neighbour<LinearInterpolatorHandle>(m, "OnlineLinearInterpolator", kvx::NeighbourFit::Linear);
    bind_neighbour<SplineInterpolatorHandle>(m, "OnlineSplineInterpolator", kvx::NeighbourFit::Spline);
    bind_neighbour<AveragingInterpolatorHandle>(m, "OnlineAveragingInterpolator", kvx::NeighbourFit::Averaging);
    // The forecasting interpolator is given the model handle's shared pointer, not a new model.
    // Its own handle has no mutex.
    nb::class_<ForecastingInterpolatorHandle, OnlineInterpolatorHandle>(m, "OnlineForecastingInterpolator",
                                                                        "The model's forecast at the tick.")
        .def("__init__", [](ForecastingInterpolatorHandle *self, handle model) {
            ForecastModelHandle &fm = model_arg(model, "OnlineForecastingInterpolator");
            new (self) ForecastingInterpolatorHandle{{std::make_shared<kvx::ForecastingInterpolator>(fm.impl)}};
        }, "model"_a.none());
}

// ---------------------------------------------------------------------------
// Anomaly detectors

void bind_detectors(nb::module_ &m) {
    // Each method coerces its arguments under the interpreter lock before taking the mutex, so bad
    // input raises without locking. For detectors built on a model, `mu` is the model handle's
    // mutex, so detector calls and calls on that model are serialised.
    nb::class_<AnomalyDetectorHandle>(m, "AnomalyDetectorHandle", "An anomaly detector over (tick, value) observations.")
        .def("update_and_detect", [](AnomalyDetectorHandle &h, handle tick, handle value) {
            std::int64_t t = tick_arg(tick, "update_and_detect");
            double v = real_arg(value, "update_and_detect", "value");
            // `with_lock` releases the interpreter lock only when the mutex is busy, so a thread
            // waiting here does not stop other Python threads from running.
            return with_lock(*h.mu, [&] { return h.impl->update_and_detect(t, v); });
        }, "tick"_a.none(), "value"_a.none(), "Judge the observation, then learn it; True when anomalous.")
        .def("is_anomaly", [](AnomalyDetectorHandle &h, handle tick, handle value) {
            std::int64_t t = tick_arg(tick, "is_anomaly");
            double v = real_arg(value, "is_anomaly", "value");
            return with_lock(*h.mu, [&] { return h.impl->is_anomaly(t, v); });
        }, "tick"_a.none(), "value"_a.none(), "Judge the observation without learning it.")
        .def("bounds", [](AnomalyDetectorHandle &h, handle tick) {
            std::int64_t t = tick_arg(tick, "bounds");
            // The (low, high) pair is built into a tuple after the mutex is released. `with_lock`
            // returns the engine's pair by value.
            auto b = with_lock(*h.mu, [&] { return h.impl->bounds(t); });
            return nb::make_tuple(b.first, b.second);
        }, "tick"_a.none(), "The (low, high) bounds at a tick; NaNs where the detector has none.")
        .def("reset", [](AnomalyDetectorHandle &h) { with_lock(*h.mu, [&] { h.impl->reset(); }); },
             "Forget everything learnt.");

    // This detector takes only a confidence and keeps its own unshared mutex.
    nb::class_<ResidualDetectorHandle, AnomalyDetectorHandle>(m, "ResidualAnomalyDetector", "z-test on residuals.")
        .def("__init__", [](ResidualDetectorHandle *self, handle confidence) {
            double c = real_arg(confidence, "ResidualAnomalyDetector", "confidence");
            new (self) ResidualDetectorHandle{{std::make_shared<kvx::ResidualAnomalyDetector>(c)}};
        }, "confidence"_a.none());

    // The detector stores `fm.mu`, so its updates and direct calls on any handle of the same model
    // take one lock. `update_anomalies` is taken as the truth of the value.
    nb::class_<BoundedDetectorHandle, AnomalyDetectorHandle>(m, "BoundedAnomalyDetector",
                                                             "Prediction bounds around a forecasting model.")
        .def("__init__", [](BoundedDetectorHandle *self, handle model, handle confidence, handle update_anomalies) {
            const char *W = "BoundedAnomalyDetector";
            ForecastModelHandle &fm = model_arg(model, W);
            auto d = std::make_shared<kvx::BoundedAnomalyDetector>(fm.impl, real_arg(confidence, W, "confidence"),
                                                                   bool_arg(update_anomalies));
            new (self) BoundedDetectorHandle{{std::move(d), fm.mu}};
        }, "model"_a.none(), "confidence"_a.none(), "update_anomalies"_a.none());

    // The seven arguments are coerced inside one constructor call. C++ leaves argument evaluation
    // order unspecified, so when several are invalid, which error is raised first is unspecified.
    // A None interpolator becomes a null pointer.
    nb::class_<KnnDetectorHandle, AnomalyDetectorHandle>(m, "WindowedKNNAnomalyDetector",
                                                         "Distance of windows to their nearest history windows.")
        .def("__init__", [](KnnDetectorHandle *self, handle confidence, handle k, handle min_windows,
                            handle regular_interval, handle window_size, handle history_length, handle interpolator) {
            const char *W = "WindowedKNNAnomalyDetector";
            auto d = std::make_shared<kvx::WindowedKnnAnomalyDetector>(
                real_arg(confidence, W, "confidence"), int_arg(k, W, "k"), int_arg(min_windows, W, "min_windows"),
                real_arg(regular_interval, W, "regular_interval"), int_arg(window_size, W, "window_size"),
                int_arg(history_length, W, "history_length"), interpolator_arg(interpolator, W));
            new (self) KnnDetectorHandle{{std::move(d)}};
        }, "confidence"_a.none(), "k"_a.none(), "min_windows"_a.none(), "regular_interval"_a.none(), "window_size"_a.none(), "history_length"_a.none(),
           "interpolator"_a.none());

    nb::class_<WindowedResidualDetectorHandle, AnomalyDetectorHandle>(m, "WindowedResidualAnomalyDetector",
                                                                      "Window means judged against a model.")
        .def("__init__", [](WindowedResidualDetectorHandle *self, handle regular_interval, handle window_size,
                            handle interpolator, handle model, handle inner) {
            const char *W = "WindowedResidualAnomalyDetector";
            ForecastModelHandle &fm = model_arg(model, W);
            // The inner detector may be a package wrapper holding its handle in
            // `_j_anomaly_detector`. It is unwrapped only when it is not already a detector
            // handle, mirroring `model_arg`.
            handle inner_h = (!nb::isinstance<AnomalyDetectorHandle>(inner) && kvx::has_attr(inner, "_j_anomaly_detector"))
                                 ? handle(inner.attr("_j_anomaly_detector"))
                                 : inner;
            AnomalyDetectorHandle &in = handle_arg<AnomalyDetectorHandle>(inner_h, W, "detector", "an anomaly detector");
            auto d = std::make_shared<kvx::WindowedResidualAnomalyDetector>(
                real_arg(regular_interval, W, "regular_interval"), int_arg(window_size, W, "window_size"),
                interpolator_arg(interpolator, W), fm.impl, in.impl);
            // The new handle shares the inner detector's `impl` but carries only the model's
            // mutex.
            new (self) WindowedResidualDetectorHandle{{std::move(d), fm.mu}};
        }, "regular_interval"_a.none(), "window_size"_a.none(), "interpolator"_a.none(), "model"_a.none(), "detector"_a.none());
}

}  // namespace

// Registers the selector, the fill function, then the interpolators and the detectors. Within each
// group, base classes come before their subclasses.
void bind_support(nb::module_ &m) {
    nb::class_<SeasonSelectorHandle>(m, "RegularFFTPeriodPicker", "FFT season selector.")
        .def("__init__", [](SeasonSelectorHandle *self, handle delta, handle max_len) {
            const char *W = "RegularFFTPeriodPicker";
            // The selector is held by value in the handle, with no shared pointer and no mutex.
            new (self) SeasonSelectorHandle{
                kvx::FFTSeasonSelector(real_arg(delta, W, "sub_season_percent_delta"), int_arg(max_len, W, "max_season_length"))};
        }, "sub_season_percent_delta"_a.none(), "max_season_length"_a.none())
        .def("getSeasonLength", &season_length, "values"_a.none(),
             "The strongest season length; -1 with too little data or no season.")
        .def("getMultiSeasonLength", &multi_season_length, "count"_a.none(), "values"_a.none(),
             "Up to `count` season lengths, strongest first.");
    // `fill_missing` is a module-level function taking the kind name, the value for the fill kind,
    // ticks and values.
    m.def("fill_missing", &fill_missing, "kind"_a.none(), "value"_a.none(), "ticks"_a.none(), "values"_a.none(),
          "The values with their NaN cells filled from the known cells by tick.");
    bind_interpolators(m);
    bind_detectors(m);
}

}  // namespace corvid
