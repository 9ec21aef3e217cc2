// Fitting of QuillTimeSeriesEstimator: the look-back history kept for
// prediction, the fit itself (value transform, transformer chain, column
// encoding, default split, regressor), the transformation display and scoring.
#include "quill_estimators_parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quill {

// ---------------------------------------------------------------------------
// Look-back history

void store_lookback_history(const Globals &g, handle self, handle X) {
    object np = np_of(g);
    StateReader state(self, is_base_estimator(g, self));
    if (!truthy(state("store_lookback_history")))
        raise_message(g, Exception(), "KORVEXTSLIBS0045E");
    const int64_t m_rows = to_int64(g["get_max_lookback"](state("lookback_win")));
    if (m_rows <= 0) {
        state.set("lookback_data_X", none());
        return;
    }
    // A copy of the newest rows: the caller's table stays theirs.
    object history = np.attr("array")(last_rows(np.attr("asarray")(X), m_rows));
    state.set("lookback_data_X", history);
    object la = state("look_ahead_fcolumns");
    if (is_none(la) || length(la) == 0) return;
    object cols = item(history, nb::make_tuple(all_rows(), builtin("list")(la)));
    object means = np.attr("nanmean")(cols, "axis"_a = 0).attr("reshape")(1, length(la));
    self.attr("look_ahead_mean") = np.attr("repeat")(means, self.attr("pred_win"), "axis"_a = 0);
}

object add_lookback_history(const Globals &g, handle self, handle X) {
    if (!truthy(self.attr("store_lookback_history")))
        raise_message(g, Exception(), "KORVEXTSLIBS0045E");
    const int64_t m_rows = to_int64(g["get_max_lookback"](self.attr("lookback_win")));
    if (is_none(X)) {
        if (m_rows <= 0) return none();
        return self.attr("lookback_data_X").attr("copy")();
    }
    if (m_rows <= 0) return nb::borrow(X);
    try {
        object history = self.attr("lookback_data_X");
        if (is_none(history)) raise_message(g, ValueError(), "KORVEXTSLIBS0242E");
        return np_of(g).attr("concatenate")(nb::make_tuple(history, X));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        object text = nb::str(e.value());
        raise_message(g, Exception(), "KORVEXTSLIBS0055E", {text});
    }
}

// ---------------------------------------------------------------------------
// Fitting

object display_transformations(const Globals &g, handle self, handle X, handle y) {
    object Xv = forward_values(g, self, X, true);
    auto [Xt, yt] = unpack<2>(self.attr("_data_fit_transform")(Xv, y));
    return nb::make_tuple(Xt, yt);
}

namespace {

// A deep-learning regressor learns its input width from the window rows.
void set_input_dimension(const Globals &g, handle est, handle Xt) {
    // The model-kind check first: it only tests the type, and listing the
    // parameters of a scikit-learn model inspects its constructor on every call.
    if (!truthy(g["check_model_type_is_dl"](est))) return;
    if (!has_attr_safe(est, "set_params") || !PyCallable_Check(est.attr("set_params").ptr()))
        return;
    if (!nb::borrow<nb::dict>(builtin("dict")(est.attr("get_params")())).contains("input_dimension"))
        return;
    object d = item(est.attr("get_params")(), "input_dimension");
    object c = py_int(n_cols(numpy().attr("asarray")(Xt)));
    object dim = length(d) >= 2 ? nb::make_tuple(c, item(d, 1)) : nb::make_tuple(c);
    est.attr("set_params")("input_dimension"_a = dim);
}

// The split module, imported by the first fit: later fits take it from the
// loaded modules unless it is still being initialised, as the import
// statement would.
object split_module() {
    const char *name = "korvex_ts_libs.quill.joint_optimizers.cv.chronoseq_splits";
    object mod = nb::steal(PyImport_GetModule(nb::str(name).ptr()));
    if (!mod.is_valid() && PyErr_Occurred()) rethrow();
    if (mod.is_valid() && !is_none(mod) && has_attr_safe(mod, "__spec__")) {
        object spec = mod.attr("__spec__");
        if (!is_none(spec) && !(has_attr_safe(spec, "_initializing") &&
                                truthy(spec.attr("_initializing"))))
            return mod;
    }
    return import(name);
}

// The largest magnitude among the finite values of `a`; 0 for what is not
// numeric.
double largest_finite(handle a) {
    try {
        object np = numpy();
        object v = as_f64(a);
        return nb::cast<double>(np.attr("max")(np.attr("abs")(item(v, np.attr("isfinite")(v))),
                                               "initial"_a = 0.0));
    } catch (nb::python_error &) {
        return 0.0;
    }
}

// Fits the regressor on the window rows. A failure on rows whose values are
// so large that sums of their squares over the rows overflow is reported as
// such (the regressor would name infinities or NaN that the table does not
// hold).
void fit_regressor(const Globals &g, handle est, handle Xt, handle yt) {
    try {
        est.attr("fit")(Xt, yt);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RuntimeError) &&
            !e.matches(PyExc_ArithmeticError))
            throw;
        const double rows = std::max<double>(1.0, (double)length(Xt));
        const double safe = std::sqrt(std::numeric_limits<double>::max() / rows);
        const double largest = std::max(largest_finite(Xt), largest_finite(yt));
        if (!(largest > safe)) throw;
        auto fmt = [](double v) { return nb::str("{:.3g}").attr("format")(nb::float_(v)); };
        object exc = ValueError()(message(g, "KORVEXTSLIBS0243E",
                                          {fmt(largest), fmt(safe), nb::str(e.value())}));
        PyException_SetCause(exc.ptr(), nb::borrow(e.value()).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(ValueError().ptr(), exc.ptr());
        throw nb::python_error();
    }
}

}  // namespace

object fit(const Globals &g, handle self, handle X_in, handle y) {
    object X = nb::borrow(X_in);
    StateReader state(self, is_base_estimator(g, self));
    // Sparse tables are refused with the array check's own error (a plain
    // array is never sparse).
    const bool plain = Py_IS_TYPE(X.ptr(), (PyTypeObject *)np_of(g).attr("ndarray").ptr());
    if (!plain && truthy(g["issparse"](X))) g["check_array"](X);
    // What cannot be a table (None, a mapping, a text, a single value, more than
    // two dimensions) is refused before the value transforms read it.
    if (!plain || ndim(X) > 2)
        g["check_table"](X, "one_dimensional"_a = none(), "numbers_only"_a = false);
    // The estimator's own helpers are run directly; replaced ones are called.
    if (truthy(state("store_lookback_history"))) {
        if (own_method(g, self, "_store_lookback_history_X"))
            store_lookback_history(g, self, X);
        else
            self.attr("_store_lookback_history_X")(X);
    }
    // Fitting learns the value-transform state (the column means of the mean
    // schemes) from the training table.
    X = forward_values(g, self, X, true);
    if (own_method(g, self, "_init_transformer_and_estimator"))
        init_transformer_and_estimator(g, self);
    else
        self.attr("_init_transformer_and_estimator")();
    auto [Xt, yt] = unpack<2>(own_method(g, self, "_data_fit_transform")
                                  ? data_fit_transform(self, X, y)
                                  : object(self.attr("_data_fit_transform")(X, y)));
    if (truthy(state("multivariate_column_encoding")))
        Xt = self.attr("_multi_variate_col_encoder")(Xt);
    if (is_none(state("cv"))) {
        object split = split_module().attr("TimeSeriesTrainTestSplit");
        int64_t n = (int64_t)((double)length(Xt) * 0.3);
        state.set("cv", split("n_test_size"_a = py_int(n)));
    }
    object est = state("estimator");
    set_input_dimension(g, est, Xt);
    fit_regressor(g, est, Xt, yt);
    state.set("is_automate_run", nb::bool_(true));
    object shape = plain ? object(X_in.attr("shape")) : object(np_of(g).attr("shape")(X_in));
    if (length(shape) == 2)
        state.set("n_features_in_", item(shape, 1));
    else if (has_attr_safe(self, "n_features_in_"))
        del_attr(self, "n_features_in_");
    return nb::borrow(self);
}

object sklearn_tags(ClassRef cls, handle self) {
    object tags = super_(cls, self).attr("__sklearn_tags__")();
    // The targets are columns of the table itself: fit needs no y.
    tags.attr("target_tags").attr("required") = nb::bool_(false);
    return tags;
}

// ---------------------------------------------------------------------------
// Scoring

object score(const Globals &g, handle self, handle X, handle y, handle sample_weight) {
    g["check_is_fitted"](self);
    object Xv = self.attr("_input_data_transformation")(X);
    auto [Xt, yt] = unpack<2>(self.attr("_data_transform")(Xv, "y"_a = y));
    // The regressor is scored on the window targets in the scale it was
    // trained on, with the same window rows it saw at fit.
    if (truthy(self.attr("multivariate_column_encoding")))
        Xt = self.attr("_multi_variate_col_encoder")(Xt);
    if (is_none(sample_weight)) return self.attr("scoring")(self.attr("estimator"), Xt, yt);
    return self.attr("scoring")(self.attr("estimator"), Xt, yt, "sample_weight"_a = sample_weight);
}

}  // namespace quill
