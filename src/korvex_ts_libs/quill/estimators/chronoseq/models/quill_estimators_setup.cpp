// Construction of QuillTimeSeriesEstimator and everything that works on its
// steps and settings rather than on data: the protocol flags, column
// re-targeting, the transformer chain, parameter access and the text form.
#include "quill_estimators_parts.hpp"

#include <cstring>

namespace quill {

// ---------------------------------------------------------------------------
// Construction and protocol

void init(const Globals &g, handle self, handle steps, handle feature_columns,
          handle target_columns, handle look_ahead_fcolumns, handle lookback_win, handle pred_win,
          handle time_column, handle init_time_optimization, handle data_transformation_scheme,
          handle multistep_prediction_strategy, handle multistep_prediction_win,
          handle multivariate_column_encoding, handle store_lookback_history, nb::dict kwarg) {
    self.attr("steps") = steps;
    self.attr("scoring") = g["get_scorer"]("neg_mean_absolute_error");
    self.attr("cv") = none();
    self.attr("feature_columns") = feature_columns;
    self.attr("target_columns") = target_columns;
    self.attr("time_column") = time_column;
    self.attr("lookback_win") = lookback_win;
    self.attr("pred_win") = pred_win;
    self.attr("init_time_optimization") = init_time_optimization;
    self.attr("data_transformation_scheme") = data_transformation_scheme;
    self.attr("algorithm") = nb::str(("_" + to_str(data_transformation_scheme)).c_str());
    self.attr("multistep_prediction_strategy") = multistep_prediction_strategy;
    self.attr("multistep_prediction_win") = multistep_prediction_win;
    self.attr("multivariate_column_encoding") = multivariate_column_encoding;
    self.attr("store_lookback_history") = store_lookback_history;
    self.attr("named_steps") = self.attr("_get_named_steps")(steps);
    self.attr("transformer_steps") = none();
    self.attr("is_automate_run") = nb::bool_(true);
    self.attr("look_ahead_fcolumns") = look_ahead_fcolumns;
    if (kwarg.contains("estimator")) self.attr("estimator") = kwarg["estimator"];
}

object get_named_steps(handle steps) {
    nb::dict named;
    for (handle pair : steps) named[item(pair, 0)] = item(pair, 1);
    return named;
}

void adjust_indices(const Globals &g, handle self, handle target_columns, handle feature_columns) {
    if (truthy(self.attr("is_exogenous_pipeline_")))
        raise(RuntimeError(), "Should not call adjust_indices on an exogenous pipeline");
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
    // The per-target-column ensemblers window the target columns alone.
    const bool per_target = is_instance(self, g["DifferenceFlattenAutoEnsembler"]) ||
                            is_instance(self, g["LocalizedFlattenAutoEnsembler"]);
    for (handle t : self.attr("transformer_steps")) {
        if (!has_attr_safe(t, "_adjust_indices")) continue;
        object fn = t.attr("_adjust_indices");
        if (!PyCallable_Check(fn.ptr())) continue;
        fn("target_columns"_a = target_columns,
           "feature_columns"_a = per_target ? target_columns : feature_columns);
    }
}

object reset_fc_cols_and_lookback(handle feature_columns, handle target_columns,
                                  handle lookback_win) {
    nb::list look_ahead, kept_fc, kept_lb;
    if (!is_list(lookback_win)) return nb::make_tuple(feature_columns, lookback_win, look_ahead);
    int64_t idx = 0;
    for (handle entry : lookback_win) {
        // The entry is compared before its feature column is read.
        if (lt(entry, py_int(0))) {
            object col = item(feature_columns, idx);
            int found = PySequence_Contains(target_columns.ptr(), col.ptr());
            if (found < 0) rethrow();
            check_assert(!found, "feature col should not be part of target col.");
            look_ahead.append(col);
        } else {
            kept_fc.append(item(feature_columns, idx));
            kept_lb.append(entry);
        }
        ++idx;
    }
    return nb::make_tuple(kept_fc, kept_lb, look_ahead);
}

bool is_exogenous_pipeline(handle self) {
    object la = self.attr("look_ahead_fcolumns");
    if (is_none(la)) return false;
    if (length(la) > 0) return true;
    object fc = self.attr("feature_columns"), tc = self.attr("target_columns");
    if (!eq(builtin("set")(fc), builtin("set")(tc))) return true;
    return length(fc) == 0;
}

bool is_future_exogenous_pipeline(handle self) {
    if (!truthy(self.attr("is_exogenous_pipeline_"))) return false;
    return length(self.attr("look_ahead_fcolumns")) > 0;
}

// Fitted once the chain has been derived and a regressor is held.
bool is_fitted(handle self) {
    return has_attr_safe(self, "transformer_steps") && !is_none(self.attr("transformer_steps")) &&
           has_attr_safe(self, "estimator");
}

// scikit-learn's fitted check asks the tags and then __sklearn_is_fitted__;
// for a fitted object of the base class itself (no subclass, no per-object
// replacement of either method) it would return without a word, so only
// other objects go through it.
StateReader::StateReader(handle obj, bool exact) : obj_(obj) {
    PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (dict)
        own_dict_ = nb::steal(dict);
    else if (PyErr_ExceptionMatches(PyExc_Exception))
        PyErr_Clear();
    else
        rethrow();
    if (exact) dict_ = own_dict_;
}

namespace {

// The interned string of a name given as a literal, made once per literal.
PyObject *name_key(const char *name) {
    static std::vector<std::pair<const char *, PyObject *>> keys;
    for (const auto &[text, key] : keys)
        if (text == name) return key;
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key) rethrow();
    keys.emplace_back(name, key);
    return key;
}

}  // namespace

PyObject *StateReader::find(const char *name) const {
    if (!dict_.is_valid()) return nullptr;
    return PyDict_GetItemWithError(dict_.ptr(), name_key(name));  // borrowed
}

object StateReader::operator()(const char *name) const {
    if (PyObject *v = find(name)) return nb::borrow(v);
    return obj_.attr(name);
}

bool StateReader::has(const char *name) const { return find(name) || has_attr_safe(obj_, name); }

bool StateReader::own(const char *name) const {
    return own_dict_.is_valid() && PyDict_GetItemWithError(own_dict_.ptr(), name_key(name));
}

void StateReader::set(const char *name, handle value) const {
    if (dict_.is_valid()) {
        if (PyDict_SetItem(dict_.ptr(), name_key(name), value.ptr()) < 0) rethrow();
        return;
    }
    if (PyObject_SetAttr(obj_.ptr(), name_key(name), value.ptr()) < 0) rethrow();
}

namespace {

// The methods whose bodies are called directly, and the functions the base
// class held under those names when it was made.
struct Registered {
    const char *name;
    PyObject *function = nullptr;
};
Registered g_registered[] = {
    {"_store_lookback_history_X"}, {"_init_transformer_and_estimator"},
    {"_data_fit_transform"},       {"_validate_steps"},
    {"_add_lookback_history_to_X"}, {"_recursive_predict_helper"},
    {"predict_sliding_window"},    {"_predict"},
    {"_input_data_transformation"}, {"_output_data_transformation"}};

}  // namespace

void remember_own_methods(handle base) {
    for (Registered &r : g_registered) {
        PyObject *f = PyDict_GetItemWithError(((PyTypeObject *)base.ptr())->tp_dict, name_key(r.name));
        if (f) r.function = Py_NewRef(f);
    }
}

bool base_method_untouched(handle base, const char *name) {
    for (const Registered &r : g_registered)
        if (r.name == name || std::strcmp(r.name, name) == 0)
            return r.function && PyDict_GetItemWithError(((PyTypeObject *)base.ptr())->tp_dict,
                                                         name_key(name)) == r.function;
    return false;
}

bool own_method(const Globals &g, handle self, const char *name) {
    handle type = (PyObject *)Py_TYPE(self.ptr());
    object base = g[kBaseName];
    if (!base_method_untouched(base, name)) return false;
    if (!type.is(base) && !type.attr(name).is(base.attr(name))) return false;
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) rethrow();
    const bool replaced = PyDict_GetItemString(dict, name) != nullptr;
    Py_DECREF(dict);
    return !replaced;
}

void check_fitted(const Globals &g, handle self) {
    handle type = (PyObject *)Py_TYPE(self.ptr());
    if (type.is(g[kBaseName])) {
        StateReader state(self, true);
        const bool fitted = state.has("transformer_steps") &&
                            !is_none(state("transformer_steps")) && state.has("estimator");
        if (fitted && !state.own("__sklearn_is_fitted__") && !state.own("__sklearn_tags__"))
            return;
    }
    g["check_is_fitted"](self);
}

// ---------------------------------------------------------------------------
// Transformer chain

void validate_steps(const Globals &g, handle steps) {
    Py_ssize_t transformers = 0;
    for (handle pair : slice(steps, std::nullopt, -1)) {
        item(pair, 1);
        ++transformers;
    }
    object last = item(item(steps, -1), 1);
    if (transformers == 0) raise_message(g, Exception(), "KORVEXTSLIBS0043E");
    if (!truthy(g["check_object_is_estimator"](last)))
        raise_message(g, Exception(), "KORVEXTSLIBS0044E");
}

namespace {

// A step's result: a pair (or longer tuple) replaces X and y, anything else X.
void take_step_result(handle res, object &X, object &y) {
    if (PyTuple_Check(res.ptr())) {
        X = item(res, 0);
        y = item(res, 1);
    } else {
        X = nb::borrow(res);
    }
}

}  // namespace

namespace {

// Whether t.fit_transform is the feature-engineering base's own, which is
// t.fit(X, y).transform(X): the caller may make those two calls itself.
bool base_fit_transform(handle t) {
    PyObject *dict = PyObject_GenericGetDict(t.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    static PyObject *name = PyUnicode_InternFromString("fit_transform");
    if (!name) rethrow();
    const bool replaced = PyDict_GetItemWithError(dict, name) != nullptr;
    Py_DECREF(dict);
    if (replaced) return false;
    object base = nb::steal(PyImport_GetModule(
        nb::str("korvex_ts_libs.quill.transformers.feature_engineering.base").ptr()));
    if (!base.is_valid()) {
        if (PyErr_Occurred()) rethrow();
        return false;
    }
    if (!has_attr_safe(base, "DataTransformer")) return false;
    object data_transformer = base.attr("DataTransformer");
    if (!PyType_Check(data_transformer.ptr())) return false;
    static PyObject *key = PyUnicode_InternFromString("fit_transform");
    if (!key) rethrow();
    PyObject *own = _PyType_Lookup(Py_TYPE(t.ptr()), key);
    if (!own || own != PyDict_GetItemWithError(
                           ((PyTypeObject *)data_transformer.ptr())->tp_dict, key))
        return false;
    // The function written in that module, not a replacement set on the class.
    if (!PyFunction_Check(own)) return false;
    handle f(own);
    return str_eq(f.attr("__qualname__"), "DataTransformer.fit_transform") &&
           str_eq(f.attr("__module__"), "korvex_ts_libs.quill.transformers.feature_engineering.base");
}

}  // namespace

object data_fit_transform(handle self, handle X_in, handle y_in) {
    object X = nb::borrow(X_in), y = nb::borrow(y_in);
    for (handle t : self.attr("transformer_steps")) {
        object res = !base_fit_transform(t) && has_attr_safe(t, "fit_transform")
                         ? t.attr("fit_transform")(X, y)
                         : object(t.attr("fit")(X, y).attr("transform")(X));
        take_step_result(res, X, y);
    }
    return nb::make_tuple(X, y);
}

object transform_pass(handle steps, handle X_in, handle y_in) {
    object X = nb::borrow(X_in), y = nb::borrow(y_in);
    for (handle t : steps) take_step_result(t.attr("transform")(X), X, y);
    return nb::make_tuple(X, y);
}

object call_steps(const Globals &g, handle self) {
    object copy = g["copy"].attr("copy");
    object target = g["TargetTransformer"];
    nb::list steps;
    for (handle t : self.attr("transformer_steps")) {
        if (!is_instance(t, target)) {
            steps.append(t);
            continue;
        }
        object mine = copy(t);
        // Exogenous variants keep the statistics on their inner transformers.
        std::vector<std::pair<object, object>> inner;
        if (has_attr_safe(mine, "__dict__"))
            for (auto [k, v] : nb::borrow<nb::dict>(mine.attr("__dict__")))
                if (is_instance(v, target)) inner.emplace_back(nb::borrow(k), copy(v));
        for (auto &[k, v] : inner)
            if (PyObject_SetAttr(mine.ptr(), k.ptr(), v.ptr()) < 0) rethrow();
        steps.append(mine);
    }
    return steps;
}

void init_transformer_and_estimator(const Globals &g, handle self) {
    StateReader state(self, is_base_estimator(g, self));
    object steps = state("steps");
    if (own_method(g, self, "_validate_steps"))
        validate_steps(g, steps);
    else
        self.attr("_validate_steps")(steps);
    nb::list transformers;
    for (handle pair : slice(steps, std::nullopt, -1)) transformers.append(item(pair, 1));
    state.set("transformer_steps", transformers);
    // An automation run that optimises the regressor only at its start keeps
    // the regressor already held.
    if (truthy(state("init_time_optimization")) && truthy(state("is_automate_run"))) return;
    state.set("estimator", item(item(steps, -1), 1));
}

// ---------------------------------------------------------------------------
// Parameters

object get_params(ClassRef cls, handle self, handle deep) {
    object params = super_(cls, self).attr("get_params")("deep"_a = deep);
    // An estimator that holds no regressor yet (not fitted, none given) lists
    // no "estimator" entry.
    if (has_attr_safe(self, "estimator")) set_item(params, nb::str("estimator"), self.attr("estimator"));
    return params;
}

object set_params(const Globals &g, handle self, nb::dict params) {
    // What the estimator keeps and hands to its steps are deep copies, made of
    // the whole dictionary before anything changes, so later changes to the
    // caller's objects do not reach them; only the look-back handed to the
    // first step is the caller's object itself.
    nb::dict copies = nb::borrow<nb::dict>(g["copy"].attr("deepcopy")(params));
    nb::dict own = nb::borrow<nb::dict>(builtin("dict")(copies));
    object steps = self.attr("steps");
    // Keys "<step name>__<parameter>" go to that step.
    for (handle pair : steps) {
        std::string prefix = to_str(item(pair, 0)) + "__";
        nb::dict step_params;
        for (auto [k, v] : copies) {
            std::string key = to_str(k);
            if (key.rfind(prefix, 0) != 0) continue;
            if (own.contains(k)) PyDict_DelItem(own.ptr(), k.ptr());
            step_params[nb::str(key.substr(prefix.size()).c_str())] = v;
        }
        item(pair, 1).attr("set_params")(**step_params);
    }
    // Every look-back key also reaches the first step.
    for (auto [k, v] : params)
        if (to_str(k).rfind("lookback_win", 0) == 0)
            item(item(steps, 0), 1).attr("set_params")("lookback_win"_a = v);
    bool new_steps = false;
    for (auto [k, v] : own) {
        if (PyObject_SetAttr(self.ptr(), k.ptr(), v.ptr()) < 0) rethrow();
        if (str_eq(k, "steps")) new_steps = true;
    }
    // A new step list brings its own step names.
    if (new_steps) self.attr("named_steps") = self.attr("_get_named_steps")(self.attr("steps"));
    return nb::borrow(self);
}

object text_form(handle self) {
    std::string out = nb::cast<std::string>(self.attr("__class__").attr("__name__")) + "(";
    object params = self.attr("get_params")();
    for (handle k : builtin("sorted")(params.attr("keys")())) {
        if (str_eq(k, "estimator")) continue;
        out += to_str(k) + "=" + to_str(item(params, k)) + ",\n\t\t\t\t";
    }
    while (!out.empty() && (out.back() == ',' || out.back() == '\n' || out.back() == '\t'))
        out.pop_back();
    out += ")";
    return nb::str(out.c_str());
}

}  // namespace quill
