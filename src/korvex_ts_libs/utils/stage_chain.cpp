// TSPipeline: a scikit-learn pipeline that carries the column lists and the
// horizon of a time-series model. It tells target columns from exogenous
// feature columns, re-targets itself and its steps to new column indices,
// completes stored pipelines that lack their column settings, and
// (stage_chain_exogenous.cpp) keeps the exogenous values of the last training
// row and builds the future exogenous block its final step is given.
#include "stage_chain_parts.hpp"

using namespace kvx;
using namespace stage_chain;
using namespace nb::literals;

namespace {

// A feature list given as -1 means "the target columns". Only a single value
// is compared: a list or an array is a list of columns, whatever it holds.
bool means_targets(handle feature_columns) {
    return !PySequence_Check(feature_columns.ptr()) && eq(feature_columns, py_int(-1));
}

void init(const Globals &g, const ClassRef &cls, handle self, handle steps, handle feature_columns,
          handle target_columns, handle prediction_horizon, handle exogenous_state,
          nb::dict kwargs) {
    set_attr(self, "target_columns", target_columns);
    handle features = means_targets(feature_columns) ? target_columns : feature_columns;
    set_attr(self, "feature_columns", features);
    set_attr(self, "prediction_horizon", prediction_horizon);
    // Exogenous when some feature column is not a target column; a feature
    // list inside the targets has no exogenous column to carry forward.
    object targets, exogenous;
    try {
        targets = builtin("set")(target_columns);
        exogenous = builtin("set")(features).attr("issubset")(targets);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        // A column list that is not a list (a single number, None) is named.
        g["check_columns"](target_columns, none(), "target_columns");
        g["check_columns"](features, none(), "feature_columns");
        throw;
    }
    set_attr(self, "is_exogenous_pipeline_", nb::bool_(!truthy(exogenous)));
    set_attr(self, "future_exogenous_cache_", none());
    set_attr(self, "exogenous_state", exogenous_state);
    set_attr(self, "exogenous_state_", exogenous_state);
    set_attr(self, "default_exogenous_model_", g["previous"]("default_value"_a = 0));
    super_(cls, self).attr("__init__")(steps, **kwargs);
}

object exogenous_indices(handle self) {
    object targets = self.attr("target_columns");
    nb::list kept;
    for (handle column : self.attr("feature_columns")) {
        int found = PySequence_Contains(targets.ptr(), column.ptr());
        if (found < 0) rethrow();
        if (!found) kept.append(column);
    }
    return kept;
}

void adjust_indices(handle self, handle target_columns, handle feature_columns) {
    if (truthy(self.attr("is_exogenous_pipeline_")))
        raise(RuntimeError(), "Should not call adjust_indices on an exogenous pipeline");
    set_attr(self, "target_columns", target_columns);
    set_attr(self, "feature_columns", feature_columns);
    for (handle pair : self.attr("steps")) {
        auto [name, step] = unpack<2>(pair);
        if (!has_attr(step, "_adjust_indices")) continue;
        object method = step.attr("_adjust_indices");
        if (PyCallable_Check(method.ptr()))
            method("target_columns"_a = target_columns, "feature_columns"_a = feature_columns);
    }
}

// The column settings of a stored pipeline that lacks them, read from its
// final estimator; two new empty lists when they cannot be read.
nb::dict inferred_settings(const Globals &g, handle self) {
    object score = g["Score"];
    nb::dict inferred;
    try {
        object targets = score.attr("get_target_columns")(self);
        inferred["is_exogenous_pipeline_"] = false;
        inferred["feature_columns"] = targets;
        inferred["target_columns"] = targets;
        inferred["prediction_horizon"] = score.attr("get_prediction_win")(self);
        return inferred;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    g["logger"].attr("warning")("Encounter an issue inferring parameters");
    nb::dict fallback;
    fallback["is_exogenous_pipeline_"] = false;
    fallback["feature_columns"] = nb::list();
    fallback["target_columns"] = nb::list();
    fallback["prediction_horizon"] = score.attr("get_prediction_win")(self);
    return fallback;
}

void set_if_missing(handle self, const char *name, handle value) {
    if (!has_attr(self, name)) set_attr(self, name, value);
}

void setstate(const Globals &g, const ClassRef &cls, handle self, handle state) {
    super_(cls, self).attr("__setstate__")(state);
    if (!has_attr(self, "is_exogenous_pipeline_")) {
        object logger = g["logger"];
        logger.attr("info")("Inferring parameters");
        nb::dict inferred = inferred_settings(g, self);
        logger.attr("info")(g["pprint"].attr("pformat")(inferred));
        for (auto [name, value] : inferred) {
            if (!has_attr(self, nb::borrow<nb::str>(name).c_str())) nb::setattr(self, name, value);
        }
    }
    set_if_missing(self, "exogenous_state_", none());
    // Stored by older versions: the constructor's parameter and the objects
    // every prediction of an exogenous pipeline needs.
    set_if_missing(self, "exogenous_state", none());
    set_if_missing(self, "future_exogenous_cache_", none());
    if (!has_attr(self, "default_exogenous_model_"))
        set_attr(self, "default_exogenous_model_", g["previous"]("default_value"_a = 0));
}

// The declared types of the methods, as their signatures show them.
void declare_types(const Globals &g, handle cls) {
    handle int_type = (PyObject *)&PyLong_Type, str_type = (PyObject *)&PyUnicode_Type;
    object ndarray = g["np"].attr("ndarray");
    object int_list = item(g["List"], int_type);
    object array_or_none = item(g["Union"], nb::make_tuple(ndarray, none()));
    object object_type = builtin("object");
    using Types = std::initializer_list<std::pair<const char *, handle>>;
    auto declare = [&](const char *method, Types types) {
        nb::dict annotations;
        for (auto &[name, type] : types) annotations[name] = type;
        item(cls.attr("__dict__"), method).attr("__annotations__") = annotations;
    };
    declare("__init__", {{"steps", item(g["List"], builtin("tuple"))},
                         {"feature_columns", int_list},
                         {"target_columns", int_list},
                         {"prediction_horizon", int_type}});
    declare("_get_exogenous_indices", {{"return", int_list}});
    declare("_get_future_exogenous", {{"X", array_or_none},
                                      {"supporting_features", array_or_none},
                                      {"return", ndarray}});
    declare("_save_exogenous_state", {{"X", ndarray}});
    declare("_adjust_indices", {{"target_columns", int_list}, {"feature_columns", int_list}});
    declare("fit", {{"X", array_or_none}, {"y", array_or_none}, {"return", object_type}});
    declare("predict", {{"X", array_or_none},
                        {"predict_params", item(g["Dict"], nb::make_tuple(str_type, g["Any"]))},
                        {"return", ndarray}});
}

}  // namespace

KVX_MODULE(stage_chain, "korvex_ts_libs.utils.stage_chain") {
    Globals g(m);
    import_as(m, "logging", "logging");
    import_as(m, "pprint", "pprint");
    import_from(m, "typing", {"Dict", "Any", "List", "Union"});
    import_as(m, "numpy", "np");
    import_from(m, "sklearn.pipeline", {"Pipeline"});
    import_from(m, "sklearn.utils.validation", {"check_array"});
    import_from(m, "sklearn.exceptions", {"NotFittedError"});
    import_from(m, "korvex_ts_libs.transforms.imputers", {"previous"});
    import_from(m, "korvex_ts_libs.utils.score", {"Score"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_columns"});
    g.set("logger", g["logging"].attr("getLogger")(g["__name__"]));

    Class c(m, "TSPipeline", {g["Pipeline"]}, kClassDoc);
    auto cls = c.ref();
    c.def("__init__",
          {arg("steps"), arg_empty_list("feature_columns"), arg_empty_list("target_columns"),
           arg("prediction_horizon", 1), arg_none("exogenous_state"), star_kwargs()},
          [g, cls](handle self, handle steps, handle features, handle targets, handle horizon,
                   handle state, nb::dict kwargs) {
              init(g, cls, self, steps, features, targets, horizon, state, kwargs);
          })
        .def("__setstate__", {arg("state")},
             [g, cls](handle self, handle state) { setstate(g, cls, self, state); })
        .def("_get_exogenous_indices", {}, [](handle self) { return exogenous_indices(self); },
             kExogenousIndicesDoc)
        .def("_get_future_exogenous", {arg("X"), arg("supporting_features")},
             [g](handle self, handle X, handle supporting_features) {
                 return future_exogenous(g, self, X, supporting_features);
             },
             kFutureDoc)
        .def("_save_exogenous_state", {arg("X")},
             [g](handle self, handle X) { save_exogenous_state(g, self, X); }, kSaveStateDoc)
        .def("_adjust_indices", {arg_empty_list("target_columns"), arg_empty_list("feature_columns")},
             [](handle self, handle targets, handle features) {
                 adjust_indices(self, targets, features);
             },
             kAdjustIndicesDoc)
        .def("fit", {arg_none("X"), arg_none("y"), star_kwargs("fit_params")},
             [cls](handle self, handle X, handle y, nb::dict fit_params) {
                 return fit(cls, self, X, y, fit_params);
             },
             kFitDoc)
        .def("predict", {arg_none("X"), star_kwargs("predict_params")},
             [g, cls](handle self, handle X, nb::dict predict_params) {
                 return predict(g, cls, self, X, predict_params);
             },
             kPredictDoc);
    declare_types(g, c.finish());
}
