// The rolling predictions of the windowed transformed-target regressor: the
// one-step pipeline is applied to every window row at once, and each forecast
// step moves every window forward by one time step with the predictions as
// its newest values.
//
// Pipeline steps: the window transformer and the imputer (the first two steps)
// make the rows that are rolled; every further step before the estimator is
// applied to the rolled rows in each forecast step.
#include "lagged_goal_estimators_parts.hpp"

#include <kvx/kernels/window_roll.hpp>

namespace lagged {

using namespace nb::literals;
namespace K = kvx::kernels;

namespace {

bool debugging(handle self) { return has_attr(self, "debug") && truthy(self.attr("debug")); }

object shape_of(handle a) { return a.attr("shape"); }

object prediction(handle estimator, handle rows) {
    return as_f64(as_2d(estimator.attr("predict")(rows)));
}

object future_block(const Globals &g, handle self, const Positions &p, handle X,
                    handle supporting) {
    if (p.exogenous.empty()) return none();
    return as_f64(future_exogenous_input(g, self.attr("exogenous_imputer"), supporting, X,
                                         int_list(p.exogenous), self.attr("prediction_horizon")));
}

void print_positions(handle self, const Positions &p) {
    if (!debugging(self)) return;
    print({nb::str("targets:"), int_list(p.target)});
    print({nb::str("exogenous:"), int_list(p.exogenous)});
}

void check_prediction_width(const Globals &g, handle yt, const Positions &p) {
    int64_t cols = nb::cast<int64_t>(yt.attr("shape")[1]);
    if (cols != 1 && cols != (int64_t)p.target.size())
        raise_message(g, ValueError(), "KORVEXTSLIBS0453E",
                      {nb::int_(cols), nb::int_((int64_t)p.target.size())});
}

// A fitted linear model of one of scikit-learn's own classes (prediction =
// rows . coef + intercept) with nothing between the rolled rows and it: the
// whole roll runs in the kernel. Subclasses made elsewhere may predict
// otherwise and take the general roll.
bool linear_roll(const Globals &g, handle self, handle estimator, int64_t pre, int64_t n_steps) {
    if (pre != n_steps - 1 || debugging(self) || !is_instance(estimator, g["LinearModel"]))
        return false;
    object type = builtin("type")(estimator);
    const std::string module = to_str(type.attr("__module__"));
    return module.rfind("sklearn.linear_model.", 0) == 0 && has_attr(estimator, "coef_") &&
           has_attr(estimator, "intercept_");
}

object roll_linear_model(const Globals &g, handle estimator, handle R_in, const Positions &p,
                         handle future, int64_t h) {
    object np = numpy();
    object R = as_f64(R_in);
    View rv = view(R);
    const int64_t rows = rv.shape[0], width = rv.shape.size() > 1 ? rv.shape[1] : 0;
    object coef = as_f64(estimator.attr("coef_")).attr("reshape")(-1, width);
    View cv = view(coef);
    const int64_t n_out = cv.shape[0];
    object icpt = as_f64(np.attr("broadcast_to")(estimator.attr("intercept_"), n_out));
    View iv = view(icpt);
    const int64_t nf = std::max<int64_t>(1, p.num_features);
    if (h > 1 && n_out != 1 && n_out != (int64_t)p.target.size())
        raise_message(g, ValueError(), "KORVEXTSLIBS0453E",
                      {nb::int_(n_out), nb::int_((int64_t)p.target.size())});
    if (h > 1 && width < nf)
        raise_message(g, ValueError(), "KORVEXTSLIBS0454E", {nb::int_(width), nb::int_(nf)});
    View fv;
    if (!is_none(future)) fv = view(future);
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(h * n_out)});
    std::vector<double> work(2 * rows * width);
    without_gil([&] {
        K::roll_linear(rv.f64(), rows, width, nf, cv.f64(), iv.f64(), n_out, p.target.data(),
                       (int64_t)p.target.size(), p.exogenous.data(), (int64_t)p.exogenous.size(),
                       fv.data ? fv.f64() : nullptr, h, work.data(), ov.f64());
    });
    return out;
}

// The rows that are rolled: steps 0 .. pre-1 applied to X. A plain mean
// imputer as step 1 is applied here, writing its statistics into the NaN of
// the window rows as its transform does, when its statistics are finite and
// the rows hold no infinite value; otherwise its own transform runs.
object rolled_rows(const Globals &g, handle steps, int64_t pre, handle X) {
    if (pre != 2) return apply_steps(steps, 0, pre, X);
    object windows = apply_steps(steps, 0, 1, X);
    object imputer = item(item(steps, 1), 1);
    if (!plain_mean_imputer(g, imputer) || !plain_table(windows) ||
        !has_attr(imputer, "statistics_"))
        return apply_steps(steps, 1, 2, windows);
    object stats = imputer.attr("statistics_");
    View wv = view(windows);
    const int64_t rows = wv.shape[0], cols = wv.shape[1];
    if (!is_instance(stats, numpy().attr("ndarray")) || !eq(stats.attr("dtype"), numpy().attr("float64")) ||
        to_int64(stats.attr("ndim")) != 1 || to_int64(stats.attr("shape")[0]) != cols)
        return apply_steps(steps, 1, 2, windows);
    View sv = view(stats);
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)cols});
    bool done = false;
    without_gil([&] {
        done = K::fill_missing(wv.f64(), rows, cols, sv.f64(), ov.f64());
    });
    return done ? out : apply_steps(steps, 1, 2, windows);
}

}  // namespace

object predict_rolling(const Globals &g, handle self, handle X, handle supporting) {
    Positions p = positions(self);
    object future = future_block(g, self, p, X, supporting);
    print_positions(self, p);
    object steps = fitted_steps(self);
    const int64_t n_steps = length(steps), pre = rolled_after(steps);
    object estimator = item(item(steps, -1), -1);
    object R = as_f64(rolled_rows(g, steps, pre, X));
    const int64_t h = to_int64(self.attr("prediction_horizon"));
    if (h < 1) return none();
    if (linear_roll(g, self, estimator, pre, n_steps))
        return roll_linear_model(g, estimator, R, p, future, h);
    const int64_t nf = std::max<int64_t>(1, p.num_features);
    nb::list parts;
    for (int64_t k = 0; k < h; ++k) {
        object Xt = apply_steps(steps, pre, n_steps - 1, R);
        object yt = prediction(estimator, Xt);
        if (debugging(self)) {
            print({nb::str("Xt:"), shape_of(Xt)});
            print({nb::str("Xt:"), Xt});
            print({nb::str("yt"), shape_of(yt)});
        }
        parts.append(yt);
        if (k == h - 1) break;
        check_prediction_width(g, yt, p);
        View rv = view(R), pv = view(yt);
        const int64_t rows = rv.shape[0], width = rv.shape.size() > 1 ? rv.shape[1] : 0;
        if (width < nf) raise_message(g, ValueError(), "KORVEXTSLIBS0454E", {nb::int_(width), nb::int_(nf)});
        View fv;
        if (!is_none(future)) fv = view(item(future, k));
        auto [next, nv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)width});
        without_gil([&] {
            K::roll_window_rows(rv.f64(), rows, width, nf, pv.f64(), pv.shape[1], p.target.data(),
                                (int64_t)p.target.size(), p.exogenous.data(),
                                (int64_t)p.exogenous.size(), fv.data ? fv.f64() : nullptr,
                                nv.f64());
        });
        R = next;
    }
    return numpy().attr("concatenate")(parts, "axis"_a = 1);
}

object predict_rolling_exog(const Globals &g, handle self, handle X_in, handle supporting) {
    object np = numpy();
    object X = as_f64(X_in);
    Positions p = positions(self);
    object future = future_block(g, self, p, X, supporting);
    print_positions(self, p);
    object steps = fitted_steps(self);
    const int64_t n_steps = length(steps);
    object estimator = item(item(steps, -1), -1);
    object first = apply_steps(steps, 0, n_steps - 1, X);
    int64_t la = 0;
    if (n_steps > 1 && has_attr(item(item(steps, 0), 1), "lookahead_window"))
        la = to_int64(item(item(steps, 0), 1).attr("lookahead_window"));
    if (la > 1)
        raise(ValueError(), "Features based on lookahead greater than one is not supported for one "
                            "step ahead models.");
    const int64_t n = nb::cast<int64_t>(X.attr("shape")[0]);
    const int64_t f = nb::cast<int64_t>(X.attr("shape")[1]);
    const int64_t maxwin = to_int64(self.attr("lookback_window")) + 1 + la;
    // Window l, slot s stands for time l + la - (maxwin - 1 - s); slots outside
    // the rows stay NaN.
    object times = np.attr("arange")(n).attr("reshape")(-1, 1) + nb::int_(la - maxwin + 1) +
                   np.attr("arange")(maxwin).attr("reshape")(1, -1);
    object inside = np.attr("logical_and")(np.attr("greater_equal")(times, 0),
                                           np.attr("less")(times, n));
    object Xpad = np.attr("vstack")(nb::make_tuple(X, np.attr("full")(nb::make_tuple(1, f), np.attr("nan"))));
    object seg = item(Xpad, np.attr("where")(inside, times, n)).attr("copy")();
    object all = builtin("slice")(none());
    object exo = int_list(p.exogenous), tgt = int_list(p.target);
    if (!p.exogenous.empty() && la > 0)
        set_item(seg, nb::make_tuple(-1, -1, exo), item(future, 0));
    object Xt = np.attr("array")(first, "dtype"_a = np.attr("float64"), "copy"_a = true);
    auto rebuild = [&] {
        for (int64_t j = 0; j < n; ++j) {
            object tmp = apply_steps(steps, 0, n_steps - 1, item(seg, j));
            set_item(Xt, nb::int_(j), item(tmp, -1 - la));
        }
    };
    rebuild();
    const int64_t h = to_int64(self.attr("prediction_horizon"));
    nb::list parts;
    for (int64_t k = 0; k < h; ++k) {
        object yt = prediction(estimator, Xt);
        if (debugging(self)) {
            print({nb::str("Xt:"), shape_of(Xt)});
            print({nb::str("Xt:"), Xt});
            print({nb::str("yt"), shape_of(yt)});
            print({nb::str("yt:"), yt});
        }
        parts.append(yt);
        if (k == h - 1) break;
        // Each window moves up one slot; its newest exogenous values come from
        // the next window's last slot as it was before this roll.
        object last = item(seg, nb::make_tuple(all, -1)).attr("copy")();
        set_item(seg, nb::make_tuple(all, builtin("slice")(none(), nb::int_(-1))),
                 item(seg, nb::make_tuple(all, builtin("slice")(nb::int_(1), none()))).attr("copy")());
        if (!p.target.empty()) {
            check_prediction_width(g, yt, p);
            set_item(seg, nb::make_tuple(all, -1 - la, tgt), yt);
        }
        if (!p.exogenous.empty()) {
            if (n > 1)
                set_item(seg, nb::make_tuple(builtin("slice")(none(), nb::int_(-1)), -1, exo),
                         item(item(last, builtin("slice")(nb::int_(1), none())),
                              nb::make_tuple(all, exo)));
            set_item(seg, nb::make_tuple(-1, -1, exo), item(future, k + la));
        }
        rebuild();
    }
    if (h < 1) return none();
    return np.attr("concatenate")(parts, "axis"_a = 1);
}

object predict_rolling_recursive(const Globals &g, handle self, handle X_in, handle model,
                                 handle remaining) {
    object np = numpy();
    object rs = has_attr(self, "random_state") ? object(self.attr("random_state")) : none();
    object L = self.attr("lookback_window");
    const int64_t lw = to_int64(L);
    // The caller's rows are not changed: the rolled rows are new arrays.
    object X = as_f64(X_in);
    const int64_t steps = std::max<int64_t>(1, to_int64(remaining));
    nb::list parts;
    for (int64_t k = 0; k < steps; ++k) {
        object centre = g["StandardRowMeanCenterMTS"]("lookback_window"_a = L, "random_state"_a = rs);
        auto [Xt, unused] = unpack<2>(centre.attr("fit_transform")("X"_a = X));
        object y = as_f64(centre.attr("inverse_transform")(as_2d(model.attr("predict")(Xt))));
        parts.append(y);
        if (k == steps - 1) break;
        // Every series block loses its oldest value and gains its prediction.
        const int64_t rows = nb::cast<int64_t>(X.attr("shape")[0]);
        object blocks = X.attr("reshape")(rows, -1, lw);
        object tail = item(blocks, nb::make_tuple(builtin("slice")(none()), builtin("slice")(none()),
                                                  builtin("slice")(nb::int_(1), none())));
        object next = y.attr("reshape")(rows, -1, 1);
        X = np.attr("concatenate")(nb::make_tuple(tail, next), "axis"_a = 2).attr("reshape")(rows, -1);
    }
    return np.attr("concatenate")(parts, "axis"_a = 1);
}

}  // namespace lagged
