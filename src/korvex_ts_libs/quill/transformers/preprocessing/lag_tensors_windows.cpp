// Window layouts: the base blocks of TimeTensorTransformer and the flat rows
// of Flatten, each described as slots and gathered by the window kernel.
#include "lag_tensors_parts.hpp"

#include <algorithm>
#include <string>

namespace lag_tensors {

using namespace kvx;

namespace {

object empty_1d() { return numpy().attr("array")(nb::list()); }

// One slot per feature column at the window end point: the rows of the
// no-windowing mode, feature values of a row side by side.
Slots row_slots(const std::vector<int64_t> &fc) {
    Slots s;
    for (int64_t f : fc) s.add(0, f);
    return s;
}

// Whole-window look-back slots: rows oldest first, feature columns interleaved.
void whole_window_slots(Slots &s, int64_t L, const std::vector<int64_t> &fc) {
    s.reserve(s.size() + (size_t)(std::max<int64_t>(L, 0) * (int64_t)fc.size()));
    for (int64_t r = 0; r < L; ++r)
        for (int64_t f : fc) s.add(r - L, f);
}

// Slots of the next H rows of the given columns, step-major.
void ahead_slots(Slots &s, int64_t H, const std::vector<int64_t> &cols) {
    s.reserve(s.size() + (size_t)(std::max<int64_t>(H, 0) * (int64_t)cols.size()));
    for (int64_t k = 0; k < H; ++k)
        for (int64_t c : cols) s.add(k, c);
}

// Per-feature look-back slots: one block per entry of the look-back list.
void per_feature_slots(Slots &s, handle lookback_win, int64_t L, const std::vector<int64_t> &fc) {
    size_t j = 0;
    for (handle entry : nb::borrow<nb::sequence>(lookback_win)) {
        if (j >= fc.size()) out_of_bounds((int64_t)j, 1, (int64_t)fc.size());
        int64_t f = fc[j++];
        if (is_list(entry)) {
            for (handle lag_item : nb::borrow<nb::sequence>(entry)) {
                int64_t lag = to_int64(lag_item);
                // Lag l reads row L - l of the window: 1 <= l <= L.
                if (lag < 1 || lag > L) out_of_bounds(L - lag, 0, L);
                s.add(-lag, f);
            }
        } else {
            // The last Lj rows of the window; an entry of 0 or below selects from
            // row -Lj on (0: all L rows; -k: the last L - k rows).
            int64_t lj = to_int64(entry);
            int64_t start = lj >= 1 ? std::max<int64_t>(0, L - lj) : std::min<int64_t>(-lj, L);
            for (int64_t r = start; r < L; ++r) s.add(r - L, f);
        }
    }
}

// Targets as Flatten returns them: n x (H*T), step-major; in the no-windowing
// mode the flat copy of the look-back values reshaped the same way.
object flatten_targets(const Globals &g, const Prepared &p, const std::vector<int64_t> &fc,
                       const std::vector<int64_t> &tc) {
    Py_ssize_t T = (Py_ssize_t)tc.size();
    if (!p.windowed) {
        int64_t N = p.n * (int64_t)fc.size();
        std::vector<Py_ssize_t> shape;
        if (p.H == 1) {
            shape = T == 1 ? std::vector<Py_ssize_t>{(Py_ssize_t)N, 1}
                           : std::vector<Py_ssize_t>{(Py_ssize_t)N};
        } else {
            int64_t w = p.H * T;
            if (w <= 0 || N % w != 0) reshape_error(g, N, w);
            shape = {(Py_ssize_t)(N / w), (Py_ssize_t)w};
        }
        return gather(g, p.t, row_slots(fc), p.first_end, p.n, shape, p.t.dtype());
    }
    if (p.H < 1) reshape_error(g, p.n * T, p.H * T);
    Slots s;
    ahead_slots(s, p.H, tc);
    return gather(g, p.t, s, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)(p.H * T)},
                  p.t.dtype());
}

// Xt of Flatten's no-windowing mode: the flat look-back values as one column.
object flatten_unwindowed(const Globals &g, const Prepared &p, handle lookback_win,
                          const std::vector<int64_t> &fc) {
    int64_t N = p.n * (int64_t)fc.size();
    if (!is_list(lookback_win))
        return gather(g, p.t, row_slots(fc), p.first_end, p.n, {(Py_ssize_t)N, 1}, p.t.dtype());
    if (length(lookback_win) == 0) return empty_like_dtype({(Py_ssize_t)N, 0}, f64_dtype()).first;
    raise(IndexError(), "invalid index to scalar variable.");
}

}  // namespace

// The look-back tensor (n, L, F) and the target tensor: (n, H, T) for H > 1,
// otherwise (n, T) holding row i + H - 1.
std::pair<object, object> base_blocks(const Globals &g, const Prepared &p,
                                      const std::vector<int64_t> &fc,
                                      const std::vector<int64_t> &tc) {
    object dt = p.t.dtype();
    Py_ssize_t n = (Py_ssize_t)p.n, F = (Py_ssize_t)fc.size(), T = (Py_ssize_t)tc.size();
    if (!p.windowed) {
        Slots s = row_slots(fc);
        return {gather(g, p.t, s, p.first_end, p.n, {n * F}, dt),
                gather(g, p.t, s, p.first_end, p.n, {n * F}, dt)};
    }
    Slots ls;
    whole_window_slots(ls, p.L, fc);
    object lookback = gather(g, p.t, ls, p.first_end, p.n, {n, (Py_ssize_t)p.L, F}, dt);
    Slots ts;
    if (p.H > 1) {
        ahead_slots(ts, p.H, tc);
        return {lookback, gather(g, p.t, ts, p.first_end, p.n, {n, (Py_ssize_t)p.H, T}, dt)};
    }
    for (int64_t c : tc) ts.add(p.H - 1, c);
    return {lookback, gather(g, p.t, ts, p.first_end, p.n, {n, T}, dt)};
}

object base_lookahead(const Globals &g, const Prepared &p, const std::vector<int64_t> &ac) {
    if (!p.windowed || ac.empty()) return empty_1d();
    Slots s;
    ahead_slots(s, p.H, ac);
    return gather(g, p.t, s, p.first_end, p.n,
                  {(Py_ssize_t)p.n, (Py_ssize_t)std::max<int64_t>(p.H, 0), (Py_ssize_t)ac.size()},
                  p.t.dtype());
}

std::pair<object, object> flatten_current(const Globals &g, handle self, handle X) {
    Prepared p = prepare(g, self, X, false);
    std::vector<int64_t> fc = columns_of(state(self, "feature_col_index"), p.t.cols);
    std::vector<int64_t> tc = window_columns(self, "target_col_index", p);
    std::vector<int64_t> ac = window_columns(self, "look_ahead_fcol_index", p);
    object lookback_win = state(self, "lookback_win");
    check_lag_lists(g, lookback_win);
    if (!p.windowed)
        return {flatten_unwindowed(g, p, lookback_win, fc), flatten_targets(g, p, fc, tc)};

    const bool per_feature = is_list(lookback_win);
    Slots xs;
    if (per_feature)
        per_feature_slots(xs, lookback_win, p.L, fc);
    else
        whole_window_slots(xs, p.L, fc);
    object yt = flatten_targets(g, p, fc, tc);
    ahead_slots(xs, p.H, ac);
    // Per-feature rows are double precision; the look-ahead part widens the type.
    object lb_dtype = per_feature || fc.empty() ? f64_dtype() : p.t.dtype();
    object x_dtype =
        ac.empty() ? lb_dtype : numpy().attr("result_type")(lb_dtype, p.t.dtype());
    Table tx = as_dtype(p.t, x_dtype);
    object xt = gather(g, tx, xs, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)xs.size()},
                       x_dtype);
    return {xt, yt};
}

std::pair<object, object> flatten_legacy(const Globals &g, handle self, handle X) {
    Prepared p = prepare(g, self, X, true);
    std::vector<int64_t> fc = columns_of(self.attr("feature_col_index"), p.t.cols);
    std::vector<int64_t> tc = window_columns(self, "target_col_index", p);
    object xt;
    if (!p.windowed) {
        xt = gather(g, p.t, row_slots(fc), p.first_end, p.n,
                    {(Py_ssize_t)(p.n * (int64_t)fc.size()), 1}, p.t.dtype());
    } else {
        Slots s;
        whole_window_slots(s, p.L, fc);
        xt = gather(g, p.t, s, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)s.size()},
                    p.t.dtype());
    }
    return {xt, flatten_targets(g, p, fc, tc)};
}

}  // namespace lag_tensors
