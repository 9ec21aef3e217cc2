// Shared pieces of the KavoForecaster module: conversions between Python
// values and float buffers, the residual regressors read as linear maps, and
// the recursion runner that forecasting and the roll-forward updates share.
//
// When the residual regressor is a fitted linear map (a plain
// LinearRegression, or one of the two wrappers around one), recursive and
// sliding-window forecasts run entirely in the kernel; any other regressor is
// asked once per step.
#include "KavoForecaster_parts.hpp"

#include <cstring>

namespace kavo {

using namespace nb::literals;

Flat flat(handle obj) {
    Flat f;
    f.owner = numpy().attr("ravel")(as_f64(obj));
    f.v = view(f.owner);
    return f;
}

object to_array(const double *data, std::vector<Py_ssize_t> shape) {
    auto [arr, v] = empty_f64(std::move(shape));
    if (v.size() > 0) std::memcpy(v.f64(), data, sizeof(double) * v.size());
    return arr;
}

object float_list(const std::vector<double> &values) {
    nb::list l;
    for (double v : values) l.append(nb::float_(v));
    return l;
}

std::vector<double> list_values(handle seq) {
    std::vector<double> out;
    for (handle v : nb::iter(seq)) out.push_back(to_double(v));
    return out;
}

object columns_of(handle a, handle cols) {
    return a[nb::make_tuple(builtin("slice")(nb::none()), cols)];
}

object signal_column() { return list_of({nb::str("Singal")}); }

bool exact_type(handle obj, handle cls) { return (PyObject *)Py_TYPE(obj.ptr()) == cls.ptr(); }

object count(int64_t n) { return nb::int_(n); }

// ---------------------------------------------------------------------------
// Residual regressors as linear maps

namespace {

// Weights of a fitted plain LinearRegression with one output.
std::optional<Linear> fitted_linear(const Globals &g, handle lr) {
    if (!exact_type(lr, g["LinearRegression"])) return std::nullopt;
    if (!has_attr_safe(lr, "coef_") || !has_attr_safe(lr, "intercept_")) return std::nullopt;
    object coef = numpy().attr("asarray")(lr.attr("coef_"), "dtype"_a = numpy().attr("float64"));
    if (length(coef.attr("shape")) != 1) return std::nullopt;
    Flat icpt = flat(lr.attr("intercept_"));
    if (icpt.n() != 1) return std::nullopt;
    Flat c = flat(coef);
    return Linear{std::vector<double>(c.p(), c.p() + c.n()), icpt.p()[0]};
}

// The fitted inner model of a residual wrapper.
object inner_model(handle wrapper) {
    if (has_attr(wrapper, "model_")) return wrapper.attr("model_");
    return wrapper.attr("model");
}

}  // namespace

std::optional<Linear> linear_form(const Globals &g, handle model, int64_t cols) {
    if (exact_type(model, g["LinearRegression"])) {
        auto f = fitted_linear(g, model);
        if (!f || (int64_t)f->w.size() != cols) return std::nullopt;
        return f;
    }
    if (exact_type(model, g["GeneralizedDifferenceRegressor"]) && cols >= 2) {
        // b + sum_j a_j (c_j - c_{j+1}) + c_0
        auto f = fitted_linear(g, inner_model(model));
        if (!f || (int64_t)f->w.size() != cols - 1) return std::nullopt;
        Linear L{std::vector<double>(cols, 0.0), f->b};
        L.w[0] = 1.0;
        for (int64_t j = 0; j + 1 < cols; ++j) {
            L.w[j] += f->w[j];
            L.w[j + 1] -= f->w[j];
        }
        return L;
    }
    if (exact_type(model, g["GeneralizedMeanRegressor"]) && cols >= 1) {
        // b + sum_j a_j c_j + a_m mean(c)
        auto f = fitted_linear(g, inner_model(model));
        if (!f || (int64_t)f->w.size() != cols + 1) return std::nullopt;
        Linear L{std::vector<double>(cols), f->b};
        for (int64_t j = 0; j < cols; ++j) L.w[j] = f->w[j] + f->w[cols] / double(cols);
        return L;
    }
    return std::nullopt;
}

std::vector<double> run_recursion(const Globals &g, handle model, const K::Recursion &rc,
                                  std::vector<double> lag_state) {
    const int64_t cols = rc.lags + rc.k;
    std::vector<double> out(rc.rows * rc.steps);
    if (rc.rows == 0 || rc.steps <= 0) return out;
    if (auto lin = linear_form(g, model, cols)) {
        without_gil([&] {
            K::linear_recursion(lag_state.data(), rc, lin->w.data(), lin->b, out.data());
        });
        return out;
    }
    std::vector<uint8_t> valid(rc.rows, 1);
    for (int64_t s = 0; s < rc.steps; ++s) {
        auto [input, iv] = empty_f64({(Py_ssize_t)rc.rows, (Py_ssize_t)cols});
        K::recursion_input(lag_state.data(), rc, s, iv.f64(), valid.data());
        Flat pred = flat(model.attr("predict")(input));
        if (pred.n() != rc.rows)
            raise_message(g, ValueError(), "KORVEXTSLIBS0290E", {count(pred.n()), count(rc.rows)});
        K::recursion_advance(lag_state.data(), rc, s, pred.p(), valid.data(), out.data());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Forecaster state

bool is_fitted(handle self) { return has_attr(self, "predict_lookup"); }

void require_fitted(handle self) {
    import("sklearn.utils.validation").attr("check_is_fitted")(self);
}

bool has_exogenous(handle self) { return !is_none(self.attr("feature_columns")); }

object checked_rows(const Globals &g, handle self, handle X) {
    g["check_table"](X);
    object a = numpy().attr("asarray")(X);
    if (has_exogenous(self)) {
        object width = to_int64(a.attr("ndim")) >= 2 ? object(item(a.attr("shape"), 1)) : nb::int_(1);
        g["check_columns"](self.attr("target_columns"), width, "target_columns");
        g["check_columns"](self.attr("feature_columns"), width, "feature_columns");
    }
    return a;
}

int64_t lag_count(handle self) { return length(self.attr("X_col")); }

std::vector<double> trend_at(const Globals &g, handle self, int64_t first, int64_t n) {
    object times = numpy().attr("arange")(first, first + n).attr("reshape")(-1, 1);
    Flat t = flat(self.attr("trend_model").attr("predict")(times));
    if (t.n() != n) raise_message(g, ValueError(), "KORVEXTSLIBS0291E", {count(t.n()), count(n)});
    return std::vector<double>(t.p(), t.p() + t.n());
}

}  // namespace kavo
