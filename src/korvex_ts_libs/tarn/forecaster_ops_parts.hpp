// What the estimator and forecaster operator modules share on top of the
// common operator parts: adapters whose constructor stores every argument in
// `_hyperparams` and builds the wrapped object from them by keyword, the
// forwarding methods, the regressor unwrapping and the `n_jobs` schemas.
#pragma once

#include "transformer_ops_parts.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kvx::tarn_ops {

// An interned text made once and kept for the life of the process (a name
// that every adapter construction looks up).
inline handle kept_name(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) nb::raise_python_error();
    return handle(s);
}

// Builds the wrapped object from a copy of `_hyperparams`, by keyword.
inline void build_wrapped(const Globals &g, handle self) {
    static const handle hyperparams_name = kept_name("_hyperparams");
    static const handle wrapped_name = kept_name("_wrapped_model");
    object stored = nb::steal(PyObject_GetAttr(self.ptr(), hyperparams_name.ptr()));
    if (!stored.is_valid()) nb::raise_python_error();
    object kwargs = PyDict_CheckExact(stored.ptr()) ? nb::steal(PyDict_Copy(stored.ptr()))
                                                    : object(stored.attr("copy")());
    if (!kwargs.is_valid() || !PyDict_Check(kwargs.ptr()))
        nb::raise_type_error("the stored hyperparameters are not a mapping");
    object cls = g["model_to_be_wrapped"];
    object made = nb::steal(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    if (!made.is_valid() || PyObject_SetAttr(self.ptr(), wrapped_name.ptr(), made.ptr()) < 0)
        nb::raise_python_error();
}

// The parameter names as interned texts, made once per adapter class (an
// adapter is built for every fit of its operator).
inline std::vector<nb::str> interned(const std::vector<std::string> &keys) {
    std::vector<nb::str> out;
    for (const std::string &key : keys) {
        PyObject *s = PyUnicode_InternFromString(key.c_str());
        if (!s) nb::raise_python_error();
        out.push_back(nb::steal<nb::str>(s));
    }
    return out;
}

// `__init__(self, <params>)`: `_hyperparams` maps each parameter name to its
// argument as given, in parameter order (with `unwrap_op` set, the "regressor"
// argument goes through unwrap_regressor first); then the wrapped object is built.
inline object unwrap_regressor(const Globals &g, const char *op_name, handle regressor);

template <size_t... I>
auto storing_init_body(const Globals &g, const std::vector<std::string> &keys,
                       const char *unwrap_op, std::index_sequence<I...>) {
    std::vector<nb::str> names = interned(keys);
    size_t unwrapped = keys.size();
    if (unwrap_op)
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == "regressor") unwrapped = i;
    return [g, names, unwrap_op, unwrapped](handle self, decltype((void)I, handle())... values) {
        nb::dict hyperparams;
        handle given[] = {values...};
        for (size_t i = 0; i < names.size(); ++i) {
            object value = i == unwrapped ? unwrap_regressor(g, unwrap_op, given[i])
                                          : nb::borrow(given[i]);
            if (PyDict_SetItem(hyperparams.ptr(), names[i].ptr(), value.ptr()) < 0)
                nb::raise_python_error();
        }
        static const handle hyperparams_name = kept_name("_hyperparams");
        if (PyObject_SetAttr(self.ptr(), hyperparams_name.ptr(), hyperparams.ptr()) < 0)
            nb::raise_python_error();
        build_wrapped(g, self);
    };
}

template <size_t N>
void def_storing_init(Class &c, const Globals &g, std::vector<Param> params,
                      const char *unwrap_op = nullptr) {
    std::vector<std::string> keys;
    for (const Param &p : params) keys.push_back(p.name);
    c.def("__init__", std::move(params),
          storing_init_body(g, keys, unwrap_op, std::make_index_sequence<N>()));
}

// wrapped.<method>(args..., **kwargs) on the adapter's `_wrapped_model`; the
// names are interned once, and a call without keywords goes straight through.
template <typename... A>
object call_wrapped(handle self, handle method, nb::dict kwargs, A... args) {
    static const handle wrapped_name = kept_name("_wrapped_model");
    object model = nb::steal(PyObject_GetAttr(self.ptr(), wrapped_name.ptr()));
    if (!model.is_valid()) nb::raise_python_error();
    if (PyDict_GET_SIZE(kwargs.ptr()) != 0) return model.attr(method)(args..., **kwargs);
    object out = nb::steal(
        PyObject_CallMethodObjArgs(model.ptr(), method.ptr(), args.ptr()..., nullptr));
    if (!out.is_valid()) nb::raise_python_error();
    return out;
}

// fit(X, y): both required; refits the wrapped object and returns the adapter.
inline object fit_supervised(handle self, handle X, handle y) {
    static const handle fit_name = kept_name("fit");
    call_wrapped(self, fit_name, nb::dict(), X, y);
    return nb::borrow(self);
}

// predict(X=None, **predict_params): the wrapped result, unchanged.
inline object predict_forward(handle self, handle X, nb::dict predict_params) {
    static const handle predict_name = kept_name("predict");
    return call_wrapped(self, predict_name, predict_params, X);
}

// predict_proba(X=None): the wrapped result, unchanged.
inline object predict_proba_forward(handle self, handle X) {
    return self.attr("_wrapped_model").attr("predict_proba")(X);
}

inline void def_forecaster_methods(Class &c, bool with_proba) {
    c.def("fit", {arg("X"), arg("y")},
          [](handle self, handle X, handle y) { return fit_supervised(self, X, y); });
    c.def("predict", {arg_none("X"), star_kwargs("predict_params")},
          [](handle self, handle X, nb::dict kw) { return predict_forward(self, X, kw); });
    if (with_proba)
        c.def("predict_proba", {arg_none("X")},
              [](handle self, handle X) { return predict_proba_forward(self, X); });
}

// The regressor unwrapping of the windowed regressor operators: None stays
// None; a tarn individual operator becomes a one-step scikit-learn pipeline
// around its `impl`; a tarn pipeline its exported scikit-learn pipeline; a
// scikit-learn Pipeline is kept; any other object with `fit` and `predict`
// becomes a one-step pipeline around it; anything else is a TypeError naming
// the operator.
inline object unwrap_regressor(const Globals &g, const char *op_name, handle regressor) {
    if (regressor.is_none()) return none();
    object ops = import("tarn.operators");
    object make_pipeline = g["make_pipeline"];
    if (nb::isinstance(regressor, ops.attr("TrainableIndividualOp")))
        return make_pipeline(regressor.attr("impl"));
    if (nb::isinstance(regressor, ops.attr("BasePipeline")))
        return regressor.attr("export_to_sklearn_pipeline")();
    if (nb::isinstance(regressor, import("sklearn.pipeline").attr("Pipeline")))
        return nb::borrow(regressor);
    if (has_attr(regressor, "fit") && has_attr(regressor, "predict"))
        return make_pipeline(regressor);
    raise_message(g, TypeError(), "KORVEXTSLIBS0900E",
                  {nb::str(op_name), nb::str(builtin("type")(regressor).attr("__name__"))});
}

inline object all_processors() {
    return dict_of({{"description", text("Use all processors.")}, {"enum", list_of({py_int(-1)})}});
}
inline object cpu_count() {
    return dict_of({{"description", text("Number of CPU cores.")},
                    {"type", text("integer")},
                    {"minimum", py_int(1)}});
}
inline object plain_predict_input(bool typed_mode) {
    nb::dict props;
    props["X"] = array_or_matrix();
    if (typed_mode)
        props["prediction_type"] = dict_of({{"enum", names({"forecast", "rowwise"})}});
    return dict_of({{"type", text("object")},
                    {"required", names({"X"})},
                    {"additionalProperties", flag(false)},
                    {"properties", props}});
}

// The combined schema with the predict entries (and predict_proba where given).
inline object forecaster_combined(const Globals &g, const char *module_name,
                                  const char *import_from, object op_tags, bool with_proba) {
    if (with_proba)
        return combined(g, module_name, import_from, std::move(op_tags),
                        {{"hyperparams", "_hyperparams_schema"},
                         {"input_fit", "_input_fit_schema"},
                         {"input_predict", "_input_predict_schema"},
                         {"output_predict", "_output_predict_schema"},
                         {"input_predict_proba", "_input_predict_proba_schema"},
                         {"output_predict_proba", "_output_predict_proba_schema"}});
    return combined(g, module_name, import_from, std::move(op_tags),
                    {{"hyperparams", "_hyperparams_schema"},
                     {"input_fit", "_input_fit_schema"},
                     {"input_predict", "_input_predict_schema"},
                     {"output_predict", "_output_predict_schema"}});
}

}  // namespace kvx::tarn_ops
