// Model state of the statistical forecaster: copies of the models for
// prediction, the stored state, and readings taken from the models.
//
// The stored "model_dumps" hold each model's engine blob (a checked format:
// magic, version, lengths, checksum), and restoring rebuilds the models from
// those blobs alone, so restoring a state never unpickles bytes it carries.
#include "meridex_forecasters_parts.hpp"

using namespace nanobind::literals;

namespace meridexfc {
namespace {

object engine() { return import("korvex_ts_libs.deps.corvid._engine"); }

const char *kWrappers = "korvex_ts_libs.deps.corvid.data_structures.forecasting.";

// An independent wrapper over a copy of the wrapped engine model (any other
// model object: a deep copy).
object copy_wrapper(handle wrapper) {
    if (!has_attr(wrapper, "_j_fm")) return import("copy").attr("deepcopy")(wrapper);
    object handle_ = wrapper.attr("_j_fm");
    object copy = has_attr(handle_, "copy") ? handle_.attr("copy")()
                                            : engine().attr("restore_model")(handle_.attr("to_blob")());
    // object.__new__(type(wrapper)) with a copy of its attributes, the engine model replaced.
    nb::tuple no_args;
    PyObject *raw = PyBaseObject_Type.tp_new(Py_TYPE(wrapper.ptr()), no_args.ptr(), nullptr);
    if (!raw) rethrow();
    object out = nb::steal(raw);
    nb::dict attrs = copy_dict(wrapper.attr("__dict__"));
    attrs["_j_fm"] = copy;
    out.attr("__dict__") = attrs;
    return out;
}

// A wrapper rebuilt from an engine blob: a forecasting model, or the exogenous kind.
object restore_wrapper(handle blob) {
    if (!PyBytes_Check(blob.ptr()) && !PyByteArray_Check(blob.ptr()))
        raise(TypeError(), "model_dumps entries must be bytes, not " +
                               to_str(builtin("type")(blob).attr("__name__")));
    object model = engine().attr("restore_model")(blob);
    bool forecasting = has_attr(model, "forecast_at");
    std::string module = std::string(kWrappers) + (forecasting ? "ForecastingModel" : "ForecastingAlgorithm");
    return import(module.c_str()).attr("_restore")(model.attr("kind"), blob);
}

}  // namespace

object get_models_copy(const Globals &, handle self) {
    object models = self.attr("model");
    if (models.is_none() || length(models) == 0) {
        print({nb::str("No model defined")});
        return none();
    }
    nb::list copies;
    try {
        for (handle m : models) copies.append(m.is_none() ? none() : copy_wrapper(m));
    } catch (nb::python_error &e) {
        // Reported, then raised: a forecast must not go on without its copies.
        if (e.matches(PyExc_Exception)) print({nb::str("Model Copy failed")});
        throw;
    }
    return copies;
}

object get_state(handle self) {
    nb::list dumps;
    self.attr("model_dumps") = dumps;
    nb::dict state = nb::borrow<nb::dict>(builtin("dict")(self.attr("__dict__")));
    // A position whose model could not be built stays None.
    for (handle m : self.attr("model")) dumps.append(m.is_none() ? none() : inner_model(m).attr("to_blob")());
    state["mdts_context"] = none();
    return state;
}

void set_state(const Globals &, handle self, handle state) {
    object dict = self.attr("__dict__");
    dict.attr("update")(state);
    if (!has_attr(self, "is_exogenous_pipeline_")) self.attr("is_exogenous_pipeline_") = false;
    if (!has_attr(self, "feature_column_indices")) self.attr("feature_column_indices") = nb::list();
    if (!has_attr(self, "difference_all_data")) self.attr("difference_all_data") = true;
    if (!has_attr(self, "diff_eta")) self.attr("diff_eta") = true;
    if (!has_attr(self, "disable_difference")) self.attr("disable_difference") = false;
    nb::list models;
    self.attr("model") = models;
    for (handle blob : self.attr("model_dumps")) models.append(blob.is_none() ? none() : restore_wrapper(blob));
}

object get_train_size(handle self) {
    for (handle m : self.attr("model"))
        if (truthy(m.attr("is_initialized")()))
            self.attr("_totalsamples") = binary(PyNumber_Add, m.attr("last_time_updated"), nb::int_(1));
    return self.attr("_totalsamples");
}

object get_last_updated(const Globals &g, handle self, handle models) {
    if (is_exogenous_name(g, self.attr("model_name"))) {
        object ticks = self.attr("_timestamps");
        if (ticks.is_none() || length(ticks) == 0) return nb::int_(-1);
        return item(ticks, -1);
    }
    object last = nb::int_(-1);
    for (handle m : models.is_none() ? self.attr("model") : nb::borrow(models)) {
        if (m.is_none()) continue;
        object model = inner_model(m);
        if (truthy(model.attr("is_initialized")())) last = model.attr("last_time_updated");
    }
    return last;
}

object get_train_interval(const Globals &g, handle self) {
    if (is_exogenous_name(g, self.attr("model_name"))) {
        object ticks = self.attr("_timestamps");
        if (ticks.is_none() || length(ticks) < 2) return nb::int_(-1);
        return binary(PyNumber_Subtract, item(ticks, -1), item(ticks, -2));
    }
    object interval = nb::int_(-1);
    for (handle m : self.attr("model")) {
        if (m.is_none()) continue;
        object model = inner_model(m);
        if (truthy(model.attr("is_initialized")())) interval = model.attr("average_interval");
    }
    return interval;
}

bool is_prediction_valid(const Globals &g, handle true_value, handle predicted_value) {
    object metric = g["MeridexUtils"].attr("adjusted_smape")(true_value, predicted_value);
    return lt(metric, nb::int_(90));
}

}  // namespace meridexfc
