// What the transformer, imputer and regressor operator modules share: the
// import steps, the schema fragments and method-schema variants, the combined
// schema and the hand-over to the operator library. Every schema is built here
// as a new object (fragments are never shared between schemas); key order is
// the order of insertion.
#pragma once

#include <kvx/runtime.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace kvx::tarn_ops {

inline const char *const HYPERPARAMS_TEXT =
    "This first object lists all constructor arguments with their types, but omits constraints "
    "for conditional hyperparameters.";
inline const char *const META_SCHEMA = "http://json-schema.org/draft-04/schema#";
inline const char *const OPERATOR_TEXT =
    "Operator from `korvex_ts_libs`_.\n\n"
    ".. _`korvex_ts_libs`: https://pypi.org/project/korvex-ts-libs";
inline const char *const DOCS_HOST = "https://korvex-ts-libs.readthedocs.io";

// A new dict from (key, value) pairs, in order.
inline object dict_of(std::initializer_list<std::pair<const char *, object>> entries) {
    nb::dict d;
    for (const auto &[k, v] : entries) d[k] = v;
    return d;
}

inline object text(const char *s) { return nb::str(s); }
inline object flag(bool b) { return nb::bool_(b); }
inline object names(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items) l.append(nb::str(s));
    return l;
}

// Fragments
inline object any_value() { return dict_of({{"tarnType", text("Any")}}); }
inline object any_array() { return dict_of({{"type", text("array")}, {"items", any_value()}}); }
inline object any_matrix() { return dict_of({{"type", text("array")}, {"items", any_array()}}); }
inline object null_schema() { return dict_of({{"enum", list_of({none()})}}); }
inline object integer_array() {
    return dict_of({{"type", text("array")}, {"items", dict_of({{"type", text("integer")}})}});
}
inline object typed(const char *type) { return dict_of({{"type", text(type)}}); }
inline object array_or_matrix() { return dict_of({{"anyOf", list_of({any_array(), any_matrix()})}}); }

// A property: "description", one type part, then "default" when there is one.
inline object property(const char *description, const char *type_key, object type_value) {
    return dict_of({{"description", text(description)}, {type_key, std::move(type_value)}});
}
inline object property(const char *description, const char *type_key, object type_value,
                       object default_value) {
    return dict_of({{"description", text(description)},
                    {type_key, std::move(type_value)},
                    {"default", std::move(default_value)}});
}

// The hyperparameter skeleton around `properties` (a dict in constructor order).
// `required` null: no "required" key at all.
inline object hyperparams(bool additional, object required, object relevant, object properties) {
    nb::dict inner;
    inner["description"] = text(HYPERPARAMS_TEXT);
    inner["type"] = text("object");
    inner["additionalProperties"] = flag(additional);
    if (!required.is_none()) inner["required"] = required;
    inner["relevantToOptimizer"] = relevant;
    inner["properties"] = properties;
    return dict_of({{"allOf", list_of({inner})}});
}

// Fit inputs: "supervised" (X and y required), "unsupervised" (X required),
// "open" (X required, further arguments admitted).
enum class Fit { Supervised, Unsupervised, Open };
inline object fit_input(Fit kind) {
    return dict_of({{"type", text("object")},
                    {"required", kind == Fit::Supervised ? names({"X", "y"}) : names({"X"})},
                    {"additionalProperties", flag(kind == Fit::Open)},
                    {"properties", dict_of({{"X", array_or_matrix()}, {"y", any_value()}})}});
}

// Predict input where X may be null ("additionalProperties" before "required").
inline object nullable_predict_input() {
    object x = dict_of({{"anyOf", list_of({null_schema(), any_array(), any_matrix()})}});
    return dict_of({{"type", text("object")},
                    {"additionalProperties", flag(false)},
                    {"required", names({"X"})},
                    {"properties", dict_of({{"X", x}})}});
}

enum class TransformY { None, Optional, Required };
inline object transform_input(TransformY y) {
    nb::dict props;
    props["X"] = array_or_matrix();
    if (y != TransformY::None) props["y"] = any_value();
    return dict_of({{"type", text("object")},
                    {"required", y == TransformY::Required ? names({"X", "y"}) : names({"X"})},
                    {"additionalProperties", flag(false)},
                    {"properties", props}});
}

inline const char *const FEATURES_TEXT = "Features; the outer array is over samples.";
inline object features_output() {
    return dict_of({{"description", text(FEATURES_TEXT)},
                    {"anyOf", list_of({any_array(), any_matrix()})}});
}
inline object matrix_features_output() {
    return dict_of({{"description", text(FEATURES_TEXT)},
                    {"type", text("array")},
                    {"items", any_array()}});
}
inline object untyped_features_output() {
    return dict_of({{"description", text(FEATURES_TEXT)}, {"tarnType", text("Any")}});
}

// from <module> import <cls>, bound as `model_to_be_wrapped` (the class name is
// taken over by the operator object later).
inline void import_wrapped(handle m, const char *module, const char *cls) {
    Globals g(m);
    import_from(m, module, {cls});
    g.set("model_to_be_wrapped", g[cls]);
    del_attr(m, cls);
}

// import tarn.docstrings; import tarn.operators (both bind `tarn`).
inline void import_tarn(handle m) {
    Globals g(m);
    import("tarn.docstrings");
    g.set("tarn", import("tarn"));
    import("tarn.operators");
    g.set("tarn", import("tarn"));
}

// The combined schema over the method schemas bound under `schema_names`
// (pairs of property key and module-level name), read back from the module.
inline object combined(const Globals &g, const char *module_name, const char *import_from,
                       object op_tags,
                       std::initializer_list<std::pair<const char *, const char *>> schema_names) {
    nb::dict props;
    for (const auto &[key, name] : schema_names) props[key] = g[name];
    std::string url =
        std::string(DOCS_HOST) + "/en/latest/modules/tarn_korvex.korvex_ts_libs." + module_name + ".html";
    return dict_of({{"$schema", text(META_SCHEMA)},
                    {"description", text(OPERATOR_TEXT)},
                    {"documentation_url", nb::str(url.c_str())},
                    {"import_from", text(import_from)},
                    {"type", text("object")},
                    {"tags", dict_of({{"pre", nb::list()}, {"op", op_tags}, {"post", nb::list()}})},
                    {"properties", props}});
}

// make_operator(impl, _combined_schemas) bound as `name`, then set_docstrings(name).
inline void bind_operator(const Globals &g, const char *name, handle impl) {
    object tarn = g["tarn"];
    g.set(name, tarn.attr("operators").attr("make_operator")(impl, g["_combined_schemas"]));
    tarn.attr("docstrings").attr("set_docstrings")(g[name]);
}

// Stores the constructor arguments, in parameter order, then builds the wrapped
// object from them by keyword.
inline void adapter_init(const Globals &g, handle self, const std::vector<std::string> &keys,
                         std::initializer_list<handle> values) {
    nb::dict hyperparams;
    size_t i = 0;
    for (handle v : values) hyperparams[keys[i++].c_str()] = v;
    set_attr(self, "_hyperparams", hyperparams);
    nb::dict kwargs = nb::borrow<nb::dict>(self.attr("_hyperparams"));
    set_attr(self, "_wrapped_model", g["model_to_be_wrapped"](**kwargs));
}

// The adapter of a transformer operator (one or two hyperparameters):
// `__init__(<hyperparameters>)` stores them in `_hyperparams` and builds
// `_wrapped_model` from them by keyword; `fit(X, y=None)` refits the wrapped
// object and returns the adapter; `transform(X)` returns the wrapped object's
// result unchanged. With `transform_takes_y` (the row-levelling transformers,
// whose transform gives the pair of windows and levelled targets) it is
// `transform(X, y=None)`: given y, the wrapped pair comes back unchanged, the
// levelled targets beside the windows; without y the pair's second item is
// None and only the feature matrix is returned, one row per row of X, so the
// operator can stand anywhere in a pipeline. The wrapped class is read from
// the module global `model_to_be_wrapped` at construction.
// transform(X, y=None) of a row-levelling adapter: the wrapped pair given y,
// its feature matrix alone without.
inline object levelled_transform(handle self, handle X, handle y) {
    object out = self.attr("_wrapped_model").attr("transform")(X, y);
    if (!y.is_none()) return out;
    auto [features, unused] = unpack<2>(out);
    return features;
}

inline object adapter_class(handle m, const char *name, std::vector<Param> params,
                            bool transform_takes_y) {
    Globals g(m);
    std::vector<std::string> keys;
    for (const Param &p : params) keys.push_back(p.name);
    Class c(m, name, {});
    if (keys.size() == 1)
        c.def("__init__", std::move(params), [g, keys](handle self, handle a) {
            adapter_init(g, self, keys, {a});
        });
    else
        c.def("__init__", std::move(params), [g, keys](handle self, handle a, handle b) {
            adapter_init(g, self, keys, {a, b});
        });
    c.def("fit", {arg("X"), arg_none("y")}, [](handle self, handle X, handle y) {
        self.attr("_wrapped_model").attr("fit")(X, y);
        return nb::borrow(self);
    });
    if (transform_takes_y)
        c.def("transform", {arg("X"), arg_none("y")},
              [](handle self, handle X, handle y) { return levelled_transform(self, X, y); });
    else
        c.def("transform", {arg("X")}, [](handle self, handle X) {
            return self.attr("_wrapped_model").attr("transform")(X);
        });
    return c.finish();
}

inline const char *const ROW_LEVELERS = "korvex_ts_libs.sklearn.small_data_row_leveler_transformers";
inline const char *const LOOKBACK_TEXT =
    "The number of time points to include in each of the generated feature windows.";
inline const char *const HORIZON_TEXT =
    "The number of time points to include in each of the generated target windows.";

// A transformer operator module over one class of the row-levelling
// transformers: wrapped-class import, adapter, the four schemas and the operator.
inline void row_leveler_operator(handle m, const char *module_name, const char *cls,
                                 std::vector<Param> params, object (*hyperparams_schema)(),
                                 TransformY y, object (*output_schema)()) {
    Globals g(m);
    import_wrapped(m, ROW_LEVELERS, cls);
    import_tarn(m);
    std::string impl = std::string("_") + cls + "Impl";
    adapter_class(m, impl.c_str(), std::move(params), true);
    g.set("_hyperparams_schema", hyperparams_schema());
    g.set("_input_fit_schema", fit_input(Fit::Unsupervised));
    g.set("_input_transform_schema", transform_input(y));
    g.set("_output_transform_schema", output_schema());
    g.set("_combined_schemas", combined(g, module_name, ROW_LEVELERS, names({"transformer"}),
                                        {{"hyperparams", "_hyperparams_schema"},
                                         {"input_fit", "_input_fit_schema"},
                                         {"input_transform", "_input_transform_schema"},
                                         {"output_transform", "_output_transform_schema"}}));
    bind_operator(g, cls, g[impl.c_str()]);
}

// Look-back and horizon of the window members; `lookback_nullable` gives the
// look-back an integer-or-null type with a null default.
inline object window_hyperparams(bool lookback_nullable) {
    nb::dict props;
    props["lookback_window"] =
        lookback_nullable
            ? property(LOOKBACK_TEXT, "anyOf", list_of({typed("integer"), null_schema()}), none())
            : property(LOOKBACK_TEXT, "type", text("integer"), py_int(10));
    props["prediction_horizon"] = property(HORIZON_TEXT, "type", text("integer"), py_int(1));
    return hyperparams(false, names({"prediction_horizon"}), names({"lookback_window"}), props);
}

// A regressor operator module: the wrapped class itself is the implementation;
// it declares no hyperparameters and admits any.
inline void regressor_operator(handle m, const char *module_name, const char *import_from,
                               const char *cls) {
    Globals g(m);
    import_wrapped(m, import_from, cls);
    import_tarn(m);
    g.set("_hyperparams_schema", hyperparams(true, none(), nb::list(), nb::dict()));
    g.set("_input_fit_schema", fit_input(Fit::Supervised));
    g.set("_input_predict_schema", nullable_predict_input());
    g.set("_output_predict_schema", features_output());
    g.set("_input_predict_proba_schema", nullable_predict_input());
    g.set("_output_predict_proba_schema", features_output());
    g.set("_combined_schemas",
          combined(g, module_name, import_from, names({"estimator", "forecaster"}),
                   {{"hyperparams", "_hyperparams_schema"},
                    {"input_fit", "_input_fit_schema"},
                    {"input_predict", "_input_predict_schema"},
                    {"output_predict", "_output_predict_schema"},
                    {"input_predict_proba", "_input_predict_proba_schema"},
                    {"output_predict_proba", "_output_predict_proba_schema"}}));
    bind_operator(g, cls, g["model_to_be_wrapped"]);
}

// An imputer operator module over one class of the imputer catalogue, whose
// hyperparameter schema `hyperparams_schema` builds (numpy is bound as `np`
// first; `before_wrapped` runs between that and the wrapped-class import,
// `after_wrapped` right after it).
inline void imputer_operator(handle m, const char *name, object (*hyperparams_schema)(const Globals &),
                             void (*before_wrapped)(handle) = nullptr,
                             void (*after_wrapped)(handle) = nullptr) {
    Globals g(m);
    import_as(m, "numpy", "np");
    if (before_wrapped) before_wrapped(m);
    import_wrapped(m, "korvex_ts_libs.transforms.imputers", name);
    if (after_wrapped) after_wrapped(m);
    import_tarn(m);
    g.set("_hyperparams_schema", hyperparams_schema(g));
    g.set("_input_fit_schema", fit_input(Fit::Open));
    g.set("_input_transform_schema", transform_input(TransformY::None));
    g.set("_output_transform_schema", features_output());
    g.set("_combined_schemas",
          combined(g, name, "korvex_ts_libs.transforms.imputers", names({"transformer", "imputer"}),
                   {{"hyperparams", "_hyperparams_schema"},
                    {"input_fit", "_input_fit_schema"},
                    {"input_transform", "_input_transform_schema"},
                    {"output_transform", "_output_transform_schema"}}));
    bind_operator(g, name, g["model_to_be_wrapped"]);
}

inline const char *const MISSING_TEXT = "Missing value to be imputed.";
inline const char *const FILLNA_TEXT = "Fill na after interpolation if any.";
inline const char *const TIME_COLUMN_TEXT =
    "This parameter tells the forecasting modeling the absolute location of the timestamp column.\n"
    "For specifying time stamp location put value in array e.g., [0] if 0th column is time stamp. "
    "The array is to support\n"
    "multiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and "
    "all data is\n"
    "time series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally "
    "sampled.";

// The names of a dict's keys, in order.
inline object keys_of(handle d) { return builtin("list")(d); }

}  // namespace kvx::tarn_ops
