// Forecasting algorithms, the Holt-Winters builder, error metrics, model handles and
// their blobs (pickling by value, model files) in the engine binding.
#include "corvid_engine_parts.hpp"

#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/arimax.hpp>
#include <kvx/forecasting/bats.hpp>
#include <kvx/forecasting/dynamic_selection.hpp>
#include <kvx/forecasting/holt_winters.hpp>

#include <span>
#include <string>

namespace corvid {

using namespace nb::literals;
namespace kf = kvx::forecasting;

namespace {

// ---------------------------------------------------------------------------
// Handle types Python sees as separate classes

struct HWSAlgorithmHandle : ForecastAlgorithmHandle {};
// Empty subclasses add no state; each exists only so Python sees its own class name over the
// algorithm pointer held by the shared base.
struct ArimaAlgorithmHandle : ForecastAlgorithmHandle {};
struct ArmaAlgorithmHandle : ForecastAlgorithmHandle {};
struct BatsAlgorithmHandle : ForecastAlgorithmHandle {};
struct SelectionAlgorithmHandle : ForecastAlgorithmHandle {};

// The int parameter makes each ArimaxVariant a separate C++ type, so each bind_arimax
// instantiation registers its own Python class; the constructor casts the int back to
// kf::ArimaxVariant.
template <int Variant> struct ArimaxFamilyHandle : ExogenousAlgorithmHandle {};

// The builder is held by value, and every bound setter mutates this one impl through the Python
// object, so a chain of calls on one builder accumulates its settings before build() reads them.
struct Builder {
    kvx::HWSAlgorithmBuilder impl;
};
// Connector and Forecasters carry no state; they only give the static methods bound in
// bind_connectors a Python class to live on.
struct Connector {};
struct Forecasters {};

// The Python function that restores a pickled handle (a native function cannot be
// pickled by reference); looked up on first use, one reference kept for the process.
handle restorer() {
    // The function-local static is initialised once, on the first call, and release() drops
    // ownership so the reference is never decremented. If the import throws, the static stays
    // uninitialised and the next call tries again.
    static handle fn = object(kvx::import("korvex_ts_libs.deps.corvid._blobs").attr("restore")).release();
    return fn;
}

// The span views the bytes object's own buffer without copying, so it is only valid while b is
// alive.
std::span<const std::uint8_t> bytes_span(const nb::bytes &b) {
    return {reinterpret_cast<const std::uint8_t *>(b.c_str()), b.size()};
}

// to_blob yields a native vector, and its contents are copied into a new Python bytes object.
nb::bytes blob_of(const kvx::Model &m) {
    std::vector<std::uint8_t> blob = kvx::to_blob(m);
    return nb::bytes(reinterpret_cast<const char *>(blob.data()), blob.size());
}

// ---------------------------------------------------------------------------
// Univariate models

void update_model(ForecastModelHandle &h, handle a, handle b) {
    // A scalar first argument selects the single-observation path. A None value becomes NaN, so
    // for example update_model(5, None) records tick 5 with a missing value.
    if (is_scalar(a)) {
        std::int64_t tick = tick_arg(a, "update_model");
        double value = kvx::is_none(b) ? kvx::kNaN : real_arg(b, "update_model", "value");
        with_lock(*h.mu, [&] { h.impl->update(tick, value); });
        return;
    }
    // Both sequences are converted to native vectors before any lock is taken, so the locked
    // lambda below touches only native data.
    std::vector<std::int64_t> ticks = ticks_of(a, "update_model");
    std::vector<double> values = doubles_of(b, "update_model", "values");
    // The lengths must match one for one: 3 ticks with 2 values raises "update_model: 3 ticks but
    // 2 values" before the model is touched.
    if (ticks.size() != values.size())
        kvx::raise(kvx::ValueError(), "update_model: " + std::to_string(ticks.size()) + " ticks but " +
                                          std::to_string(values.size()) + " values");
    released_with_lock(*h.mu, [&] { h.impl->update_batch(ticks, values); });
}

double forecast_at(ForecastModelHandle &h, handle tick) {
    // Objects that are neither Python ints nor support __index__, such as the float 10.5, go to
    // the double overload of forecast_at. Ints such as 10 take the int64 path below.
    if (!PyLong_Check(tick.ptr()) && !PyIndex_Check(tick.ptr())) {
        double t = real_arg(tick, "forecast_at", "tick");
        return with_lock(*h.mu, [&] { return h.impl->forecast_at(t); });
    }
    std::int64_t t = tick_arg(tick, "forecast_at");
    return with_lock(*h.mu, [&] { return h.impl->forecast_at(t); });
}

double forecast_steps(ForecastModelHandle &h, handle steps) {
    // Steps count from the last observation, so 1 is the nearest forecast; 0 or a negative count
    // raises ValueError before locking.
    std::int64_t n = int_arg(steps, "forecast", "steps");
    if (n < 1) kvx::raise(kvx::ValueError(), "forecast: steps must be at least 1, not " + std::to_string(n));
    return with_lock(*h.mu, [&] { return h.impl->forecast(n); });
}

ForecastModelHandle copy_model(ForecastModelHandle &h) {
    // The clone is taken under the source's lock, so it sees a consistent state. The new handle is
    // the only owner of the clone, so later updates to either model do not reach the other.
    std::unique_ptr<kvx::ForecastModel> c = with_lock(*h.mu, [&] { return h.impl->clone(); });
    return ForecastModelHandle{std::shared_ptr<kvx::ForecastModel>(std::move(c))};
}

// ---------------------------------------------------------------------------
// Exogenous models

void update_exogenous(ExogenousModelHandle &h, handle values, handle exog) {
    // With exog set to None, X stays empty and rows and cols stay 0, so the model receives a null
    // pointer and zero columns.
    std::vector<double> ys = doubles_of(values, "update_model", "values");
    std::size_t rows = 0, cols = 0;
    std::vector<double> X;
    if (!kvx::is_none(exog)) X = matrix_of(exog, "update_model", "exog", rows, cols);
    // A matrix with zero rows passes this check with any number of values. Otherwise, for example,
    // 5 values with 4 exogenous rows raise ValueError.
    if (rows != 0 && rows != ys.size())
        kvx::raise(kvx::ValueError(), "update_model: " + std::to_string(ys.size()) + " values but " +
                                          std::to_string(rows) + " exogenous rows");
    // A zero-row matrix also leaves X empty, so it is passed as a null pointer, just like None.
    released_with_lock(*h.mu, [&] { h.impl->update(ys, X.empty() ? nullptr : X.data(), ys.size(), cols); });
}

double forecast_ahead(ExogenousModelHandle &h, handle steps, handle row) {
    std::int64_t n = int_arg(steps, "forecast_ahead", "steps");
    // Before training the model knows no input width, so no row can be judged.
    if (!with_lock(*h.mu, [&] { return h.impl->initialized(); })) return kvx::kNaN;
    if (kvx::is_none(row)) {
        return with_lock(*h.mu, [&] { return h.impl->forecast_ahead(n, std::nullopt); });
    }
    // The row is copied into r, which outlives the span that the locked lambda passes to the
    // model.
    std::vector<double> r = doubles_of(row, "forecast_ahead", "exog_row");
    return with_lock(*h.mu, [&] {
        return h.impl->forecast_ahead(n, std::optional<std::span<const double>>(std::span<const double>(r)));
    });
}

// ---------------------------------------------------------------------------
// VAR

void update_var(VarModelHandle &h, handle ticks, handle matrix) {
    // Both arguments are converted before locking. The matrix's row and column counts are passed
    // to the model as they are.
    std::vector<std::int64_t> t = ticks_of(ticks, "update_model");
    std::size_t rows = 0, cols = 0;
    std::vector<double> X = matrix_of(matrix, "update_model", "values", rows, cols);
    released_with_lock(*h.mu, [&] { h.impl->update(t, X.data(), rows, cols); });
}

object forecast_var(VarModelHandle &h, handle steps) {
    std::int64_t n = int_arg(steps, "forecast_ahead", "steps");
    // Zero steps are allowed and yield a 0 x columns array; only negative counts raise.
    if (n < 0) kvx::raise(kvx::ValueError(), "forecast_ahead: steps must not be negative, not " + std::to_string(n));
    Eigen::MatrixXd f = with_lock(*h.mu, [&] { return h.impl->forecast_ahead(n); });
    // The copy is element by element because Eigen's default storage is column-major while the
    // buffer is filled row-major. For a 2x3 forecast, f(1, 2) lands at index 1*3+2 = 5.
    auto [arr, view] = kvx::empty_f64({static_cast<Py_ssize_t>(f.rows()), static_cast<Py_ssize_t>(f.cols())});
    for (Eigen::Index i = 0; i < f.rows(); ++i)
        for (Eigen::Index j = 0; j < f.cols(); ++j) view.f64()[i * f.cols() + j] = f(i, j);
    return arr;
}

// ---------------------------------------------------------------------------
// Holt-Winters builder

using B = kvx::HWSAlgorithmBuilder;
// Setter is a pointer to a builder member function that takes V and returns the builder by
// reference, matching the chained setter signatures bound below.
template <typename V> using Setter = B &(B::*)(V);
const char *const kBuilder = "HWSAlgorithmBuilder";

// A setter taking the argument as its kind, returning the builder.
template <typename V, typename Convert> auto setter(Setter<V> set, Convert convert) {
    // The value is converted before the member is called, so a bad argument raises and the builder
    // keeps its old setting. Returning self lets Python chain calls, e.g.
    // b.setDamped(True).setNumHeldOut(3).
    return [set, convert](handle self, handle value) {
        V v = convert(value);
        (nb::cast<Builder &>(self).impl.*set)(v);
        return nb::borrow(self);
    };
}

// param names the argument in int_arg's error text, which is prefixed with kBuilder.
auto int_setter(Setter<std::int64_t> set, const char *param) {
    return setter(set, [param](handle v) { return int_arg(v, kBuilder, param); });
}

auto bool_setter(Setter<bool> set) {
    return setter(set, [](handle v) { return bool_arg(v); });
}

kvx::ErrorMetric metric_arg(handle v) {
    // MSE is only the starting value that try_cast overwrites. A non-ErrorMetric argument such as
    // the string "MSE" raises TypeError ending in "not str".
    kvx::ErrorMetric metric = kvx::ErrorMetric::MSE;
    if (!nb::try_cast(v, metric))
        kvx::raise(kvx::TypeError(), std::string("HWSAlgorithmBuilder.setTrainingErrorMetric() argument "
                                                 "'metric' must be ErrorMetric, not ") +
                                         Py_TYPE(v.ptr())->tp_name);
    return metric;
}

kvx::FFTSeasonSelector selector_arg(handle v) {
    // A null pointer is rejected along with failed casts, because None can cast to a null pointer.
    SeasonSelectorHandle *s = nullptr;
    if (!nb::try_cast(v, s) || !s)
        kvx::raise(kvx::TypeError(), std::string("HWSAlgorithmBuilder.setPeriodPicker() argument 'picker' "
                                                 "must be RegularFFTPeriodPicker, not ") +
                                         Py_TYPE(v.ptr())->tp_name);
    // The selector is returned by value, so the builder gets its own copy and later use of the
    // Python picker object does not affect it.
    return s->impl;
}

double percent_arg(handle v) { return real_arg(v, kBuilder, "percent"); }

void bind_builder(nb::module_ &m) {
    // .none() lets None reach each setter's converter, so None gets the same error text as any
    // other wrong value.
    auto v = "value"_a.none();
    nb::class_<Builder>(m, kBuilder, "Settings of a Holt-Winters algorithm; every setter returns the builder.")
        .def(nb::init<>())
        .def("setErrorHorizonLength", int_setter(&B::setErrorHorizonLength, "length"), v)
        .def("setUseFullErrorHistory", bool_setter(&B::setUseFullErrorHistory), v)
        .def("setNumHeldOut", int_setter(&B::setNumHeldOut, "num_held_out"), v)
        .def("setPeriodPicker", setter<const kvx::FFTSeasonSelector &>(&B::setPeriodPicker, selector_arg), v)
        .def("setMaxSamplesPerSeason", int_setter(&B::setMaxSamplesPerSeason, "max_samples_per_season"), v)
        .def("setSamplesPerSeason", int_setter(&B::setSamplesPerSeason, "samples_per_season"), v)
        .def("setMultiplicative", bool_setter(&B::setMultiplicative), v)
        .def("setTrainingSeasonCount", int_setter(&B::setTrainingSeasonCount, "training_season_count"), v)
        .def("setTrainingSampleCount", int_setter(&B::setTrainingSampleCount, "training_sample_count"), v)
        .def("setForcedInitialization", bool_setter(&B::setForcedInitialization), v)
        .def("setDamped", bool_setter(&B::setDamped), v)
        .def("setVarianceScaleOptimizationThresholdPercent",
             setter<double>(&B::setVarianceScaleOptimizationThresholdPercent, percent_arg), v)
        .def("setTrainingErrorMetric", setter<kvx::ErrorMetric>(&B::setTrainingErrorMetric, metric_arg), v)
        .def("setLimitParameterSearch", bool_setter(&B::setLimitParameterSearch), v)
        .def("build", [](Builder &b) { return HWSAlgorithmHandle{{b.impl.build()}}; },
             "The algorithm handle (ValueError for settings that cannot work).");
}

// ---------------------------------------------------------------------------
// Algorithm classes with the constructor orders callers use

void bind_algorithms(nb::module_ &m) {
    // Each make_model call builds a new, untrained model from the same shared configuration.
    nb::class_<ForecastAlgorithmHandle>(m, "ForecastAlgorithm", "Immutable configuration of a forecasting model.")
        .def("make_model", [](const ForecastAlgorithmHandle &a) {
            return ForecastModelHandle{std::shared_ptr<kvx::ForecastModel>(a.impl->make_model())};
        }, "A fresh, untrained model.");

    // No constructor is bound here; in this file, HWSAlgorithm instances are produced by
    // HWSAlgorithmBuilder.build().
    nb::class_<HWSAlgorithmHandle, ForecastAlgorithmHandle> hws(m, "HWSAlgorithm", "Holt-Winters algorithm.");
    hws.attr("DEFAULT_IS_DAMPED") = kvx::HoltWintersConfig::kDefaultDamped;
    hws.attr("DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT") =
        kvx::HoltWintersConfig::kDefaultVarianceScaleThresholdPercent;
    // nb::cast needs the ErrorMetric Python type, so this requires that bind_models registers the
    // enum before it calls bind_algorithms.
    hws.attr("DEFAULT_TRAINING_ERROR_METRIC") = nb::cast(kvx::HoltWintersConfig::kDefaultTrainingErrorMetric);
    hws.attr("DEFAULT_LIMIT_PARAMETER_GRID_SEARCH") = kvx::HoltWintersConfig::kDefaultLimitParameterSearch;

    nb::class_<ArimaAlgorithmHandle, ForecastAlgorithmHandle>(m, "RegularARIMAAlgorithm", "ARIMA algorithm.")
        .def("__init__", [](ArimaAlgorithmHandle *self, handle ehl, handle full, handle force, handle mtd,
                            handle p_min, handle p_max, handle d, handle q_min, handle q_max) {
            const char *W = "RegularARIMAAlgorithm";
            auto a = std::make_shared<kf::RegularARIMAAlgorithm>(
                int_arg(ehl, W, "error_horizon_length"), bool_arg(full), bool_arg(force),
                size_arg(mtd, W, "min_training_data"), int_arg(p_min, W, "p_min"), int_arg(p_max, W, "p_max"),
                int_arg(d, W, "d"), int_arg(q_min, W, "q_min"), int_arg(q_max, W, "q_max"));
            // Placement new builds the handle in the storage nanobind allocated for self. The
            // inner braces initialise the base subobject with the algorithm pointer.
            new (self) ArimaAlgorithmHandle{{std::move(a)}};
        }, "error_horizon_length"_a.none(), "use_full_error_history"_a.none(), "force_model"_a.none(), "min_training_data"_a.none(),
           "p_min"_a.none(), "p_max"_a.none(), "d"_a.none(), "q_min"_a.none(), "q_max"_a.none());

    nb::class_<ArmaAlgorithmHandle, ForecastAlgorithmHandle>(m, "RegularARMAAlgorithm", "ARMA algorithm.")
        .def("__init__", [](ArmaAlgorithmHandle *self, handle mtd, handle p_min, handle p_max, handle q_min,
                            handle q_max) {
            const char *W = "RegularARMAAlgorithm";
            auto a = std::make_shared<kf::RegularARMAAlgorithm>(
                size_arg(mtd, W, "min_training_data"), int_arg(p_min, W, "p_min"), int_arg(p_max, W, "p_max"),
                int_arg(q_min, W, "q_min"), int_arg(q_max, W, "q_max"));
            // The ARMA handle is built the same way as ARIMA, with only the training-size and
            // order bounds.
            new (self) ArmaAlgorithmHandle{{std::move(a)}};
        }, "min_training_data"_a.none(), "p_min"_a.none(), "p_max"_a.none(), "q_min"_a.none(), "q_max"_a.none());

    nb::class_<BatsAlgorithmHandle, ForecastAlgorithmHandle>(m, "BATSAlgorithm", "BATS algorithm.")
        .def("__init__", [](BatsAlgorithmHandle *self, handle size, handle box_cox) {
            // training_sample_size goes through size_arg, while box_cox_transform is read as a
            // bool.
            auto a = std::make_shared<kf::BATSAlgorithm>(size_arg(size, "BATSAlgorithm", "training_sample_size"),
                                                         bool_arg(box_cox));
            new (self) BatsAlgorithmHandle{{std::move(a)}};
        }, "training_sample_size"_a.none(), "box_cox_transform"_a.none());

    nb::class_<SelectionAlgorithmHandle, ForecastAlgorithmHandle>(m, "RegularDynamicSelectionAlgorithm",
                                                                  "Dynamic selection among candidate models.")
        .def("__init__", [](SelectionAlgorithmHandle *self, handle history, handle mtd) {
            const char *W = "RegularDynamicSelectionAlgorithm";
            // The history length and minimum training size are converted and passed in the order
            // they are declared.
            auto a = std::make_shared<kf::RegularDynamicSelectionAlgorithm>(
                int_arg(history, W, "error_history_length"), size_arg(mtd, W, "min_training_data"));
            new (self) SelectionAlgorithmHandle{{std::move(a)}};
        }, "error_history_length"_a.none(), "min_training_data"_a.none());

    nb::class_<ExogenousAlgorithmHandle>(m, "ExogenousAlgorithm", "Immutable configuration of an exogenous-input model.")
        .def("make_model", [](const ExogenousAlgorithmHandle &a) {
            // The exogenous base mirrors ForecastAlgorithm.make_model, but it yields an
            // ExogenousModelHandle.
            return ExogenousModelHandle{std::shared_ptr<kvx::ExogenousModel>(a.impl->make_model())};
        }, "A fresh, untrained model.");
}

template <int V> void bind_arimax(nb::module_ &m, const char *name) {
    nb::class_<ArimaxFamilyHandle<V>, ExogenousAlgorithmHandle>(m, name, "Exogenous-input algorithm: "
                                                                        "(disable_difference) or (difference_all_data, diff_eta).")
        .def("__init__", [name](ArimaxFamilyHandle<V> *self, nb::args args) {
            // The constructor takes positional arguments only. The count chooses the
            // ArimaxAlgorithm overload: one bool for the first form in the docstring, two for the
            // second.
            auto variant = static_cast<kf::ArimaxVariant>(V);
            std::shared_ptr<const kvx::ExogenousAlgorithm> a;
            // Any other count raises TypeError; three arguments to ARIMAXAlgorithm give
            // "ARIMAXAlgorithm() takes 1 or 2 arguments (3 given)". name points to a string
            // literal, so capturing the pointer is enough.
            if (args.size() == 1) {
                a = std::make_shared<kf::ArimaxAlgorithm>(variant, bool_arg(args[0]));
            } else if (args.size() == 2) {
                a = std::make_shared<kf::ArimaxAlgorithm>(variant, bool_arg(args[0]), bool_arg(args[1]));
            } else {
                kvx::raise(kvx::TypeError(), std::string(name) + "() takes 1 or 2 arguments (" +
                                                 std::to_string(args.size()) + " given)");
            }
            new (self) ArimaxFamilyHandle<V>{{std::move(a)}};
        });
}

// Members every model handle has: state queries, reset and the blob (pickling by value).
template <typename H> void bind_common(nb::class_<H> &c) {
    // bind_common is instantiated for the forecast, exogenous and VAR handles. The state queries,
    // reset and blob members take the model's mutex around each model call.
    c.def("is_initialized", [](H &h) { return with_lock(*h.mu, [&] { return h.impl->initialized(); }); },
          "Whether the model can forecast.")
        .def_prop_ro("last_time_updated", [](H &h) { return with_lock(*h.mu, [&] { return h.impl->last_tick(); }); },
                     "The last tick absorbed (-1 before any).")
        .def_prop_ro("kind", [](const H &h) { return static_cast<int>(h.impl->kind()); },
                     "The model kind written in its blob.")
        .def("reset_model", [](H &h) { with_lock(*h.mu, [&] { h.impl->reset(); }); },
             "Forget everything learnt; the configuration stays.")
        .def("to_blob", [](H &h) { return with_lock(*h.mu, [&] { return blob_of(*h.impl); }); },
             "The model's blob: configuration and learnt state as bytes.")
        .def("__reduce__", [](H &h) {
            // Pickle stores the pair (restorer, (blob,)), so unpickling calls the Python restore
            // function with the blob bytes.
            return nb::make_tuple(restorer(), nb::make_tuple(with_lock(*h.mu, [&] { return blob_of(*h.impl); })));
        });
}

// Both the forecast and the exogenous handle use this helper for their average_interval property.
template <typename H> double average_interval(H &h) {
    return with_lock(*h.mu, [&] { return h.impl->average_interval(); });
}

void bind_model_handles(nb::module_ &m) {
    nb::class_<ForecastModelHandle> fm(m, "ForecastModel", "A forecasting model of the engine.");
    bind_common(fm);
    // The first argument's shape decides the mode: a scalar tick takes the single-observation path
    // in update_model, a sequence takes the batch path.
    fm.def("update_model", &update_model, "ticks"_a.none(), "values"_a.none(),
           "Learn a batch (ticks, values) or one observation (tick, value).")
        .def("forecast_at", &forecast_at, "tick"_a.none(), "The forecast at a tick; NaN when not initialised.")
        .def("forecast", &forecast_steps, "steps"_a.none(), "The forecast `steps` after the last observation.")
        .def_prop_ro("average_interval", &average_interval<ForecastModelHandle>,
                     "Mean spacing of the ticks seen; -1.0 with fewer than two.")
        .def_prop_ro("skipped_updates", [](ForecastModelHandle &h) { return with_lock(*h.mu, [&] { return h.impl->skipped_updates(); }); },
                     "Observations skipped because their tick was not above the last one.")
        .def("copy", &copy_model, "An independent copy.");

    nb::class_<ExogenousModelHandle> xm(m, "ExogenousModel", "A forecasting model with exogenous inputs.");
    bind_common(xm);
    xm.def("update_model", &update_exogenous, "values"_a.none(), "exog"_a.none(),
           "Learn target values with their exogenous rows ([] for none).")
        .def("forecast_ahead", &forecast_ahead, "steps"_a.none(), "exog_row"_a = nb::none(),
             "The forecast `steps` after the last training row; NaN when not initialised.")
        .def_prop_ro("average_interval", &average_interval<ExogenousModelHandle>,
                     "1.0 once two rows were seen, else -1.0.");

    nb::class_<VarModelHandle> vm(m, "VarModel", "Vector autoregression on the last observations.");
    bind_common(vm);
    // VarModel has no forecast_at; forecast_ahead returns a matrix instead of a scalar.
    vm.def("update_model", &update_var, "ticks"_a.none(), "values"_a.none(), "Learn rows of values at their ticks.")
        .def("forecast_ahead", &forecast_var, "steps"_a.none(), "steps x columns forecasts (empty when not initialised).");
}

object read_file(handle path) {
    // The file is closed on both the success and the exception path, and the exception is
    // re-raised, in the same way as a Python with-block.
    object f = kvx::builtin("open")(path, "rb");
    object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return data;
}

void bind_connectors(nb::module_ &m) {
    nb::class_<Connector>(m, "PythonConnector", "Model files: one blob per file.")
        .def_static("readForecastingModel", [](handle path) {
            object data = read_file(path);
            // open in binary mode normally yields bytes; any other object read() returns is
            // rejected before deserialising.
            if (!PyBytes_Check(data.ptr())) kvx::raise(kvx::TypeError(), "readForecastingModel: the file did not give bytes");
            nb::bytes blob = nb::borrow<nb::bytes>(data);
            // A corrupt blob's error from deserialize_forecast_model propagates to Python.
            return ForecastModelHandle{std::shared_ptr<kvx::ForecastModel>(kvx::deserialize_forecast_model(bytes_span(blob)))};
        }, "path"_a.none())
        .def_static("writeForecastingModel", [](handle model, handle path) {
            // An object with a _j_fm attribute is unwrapped to that attribute; anything else is
            // tried as a handle directly. The error text names the type of the object passed in.
            handle h = kvx::has_attr(model, "_j_fm") ? handle(model.attr("_j_fm")) : model;
            ForecastModelHandle *fm = nullptr;
            if (!nb::try_cast(h, fm) || !fm)
                kvx::raise(kvx::TypeError(), std::string("writeForecastingModel() argument 'model' must be a "
                                                         "forecasting model, not ") + Py_TYPE(model.ptr())->tp_name);
            // The blob is built under the lock before the file is opened, so the lock is not held
            // during file I/O.
            nb::bytes blob = with_lock(*fm->mu, [&] { return blob_of(*fm->impl); });
            object f = kvx::builtin("open")(path, "wb");
            try {
                f.attr("write")(blob);
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
        }, "model"_a.none(), "path"_a.none());

    nb::class_<Forecasters>(m, "Forecasters", "Factories of models without an algorithm handle.")
        .def_static("var", [](nb::args args) {
            // With no argument, history stays 0 and is passed to VarModel as is; more than one
            // argument raises TypeError.
            std::int64_t history = 0;
            if (args.size() == 1) {
                history = int_arg(args[0], "var", "history_length");
            } else if (args.size() > 1) {
                kvx::raise(kvx::TypeError(), "var() takes 0 or 1 arguments (" + std::to_string(args.size()) + " given)");
            }
            return VarModelHandle{std::make_shared<kf::VarModel>(history)};
        });
}

}  // namespace

object restore_any(nb::bytes blob) {
    // deserialize_model returns a generic Model, and the blob's concrete kind is found by trying
    // three dynamic_casts in turn.
    std::unique_ptr<kvx::Model> m = kvx::deserialize_model(bytes_span(blob));
    if (auto *f = dynamic_cast<kvx::ForecastModel *>(m.get())) {
        // Ownership moves from the unique_ptr to the handle's shared_ptr only after a match. If
        // nothing matches, m still owns the model and frees it when the raise below unwinds.
        m.release();
        return nb::cast(ForecastModelHandle{std::shared_ptr<kvx::ForecastModel>(f)});
    }
    if (auto *x = dynamic_cast<kvx::ExogenousModel *>(m.get())) {
        m.release();
        return nb::cast(ExogenousModelHandle{std::shared_ptr<kvx::ExogenousModel>(x)});
    }
    if (auto *v = dynamic_cast<kf::VarModel *>(m.get())) {
        m.release();
        return nb::cast(VarModelHandle{std::shared_ptr<kf::VarModel>(v)});
    }
    kvx::raise(kvx::TypeError(), "restore_model: the blob holds no model this binding restores");
}

void bind_models(nb::module_ &m) {
    // The enum is registered first because bind_algorithms casts the default training metric to
    // this Python type.
    nb::enum_<kvx::ErrorMetric>(m, "ErrorMetric", "Training and accuracy metrics.")
        .value("MAE", kvx::ErrorMetric::MAE)
        .value("MAPE", kvx::ErrorMetric::MAPE)
        .value("MAPES", kvx::ErrorMetric::MAPES)
        .value("MASE", kvx::ErrorMetric::MASE)
        .value("MSE", kvx::ErrorMetric::MSE)
        .value("NRMSE", kvx::ErrorMetric::NRMSE)
        .value("RMSE", kvx::ErrorMetric::RMSE)
        .value("SMAPE", kvx::ErrorMetric::SMAPE);
    bind_algorithms(m);
    // Each variant instantiates its own handle type, giving five distinct Python classes over the
    // one ArimaxAlgorithm.
    bind_arimax<static_cast<int>(kf::ArimaxVariant::Arimax)>(m, "ARIMAXAlgorithm");
    bind_arimax<static_cast<int>(kf::ArimaxVariant::Palr)>(m, "ARIMAXPALRAlgorithm");
    bind_arimax<static_cast<int>(kf::ArimaxVariant::Rar)>(m, "ARIMAXRARAlgorithm");
    bind_arimax<static_cast<int>(kf::ArimaxVariant::Rsar)>(m, "ARIMAXRSARAlgorithm");
    bind_arimax<static_cast<int>(kf::ArimaxVariant::Dmlr)>(m, "DMLRAlgorithm");
    bind_builder(m);
    // Model handles are bound after the algorithms, whose make_model methods return these handle
    // types.
    bind_model_handles(m);
    bind_connectors(m);
    // restore_model is the generic entry point for blobs: it returns whichever of the three handle
    // kinds the blob holds.
    m.def("restore_model", &restore_any, "blob"_a.none(), "The model handle a blob holds (ModelFormatError when corrupt).");
}

}  // namespace corvid
