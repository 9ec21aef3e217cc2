// Per-column rows of the target variants: row w * C + j of Xt and yt belongs
// to window w and the j-th column. The localized rows are gathered; the
// differenced and standardised rows come from the window kernels, which also
// return the statistics the inverse mappings need.
#include "lag_tensors_parts.hpp"

#include <kvx/kernels/windows.hpp>

#include <string>

namespace lag_tensors {

using namespace kvx;
namespace kk = kvx::kernels;

nb::dict Stats::as_dict() const {
    nb::dict d;
    if (last.is_valid()) d["_x_last"] = last;
    if (mean.is_valid()) d["_x_mean"] = mean;
    if (std.is_valid()) d["_x_std"] = std;
    return d;
}

void Stats::store_on(handle self) const {
    if (last.is_valid()) set_attr(self, "_x_last", last);
    if (mean.is_valid()) set_attr(self, "_x_mean", mean);
    if (std.is_valid()) set_attr(self, "_x_std", std);
}

namespace {

struct PerColumn {
    Prepared p;
    std::vector<int64_t> fc, tc;
    Py_ssize_t rows() const { return (Py_ssize_t)(p.n * (int64_t)fc.size()); }
};

PerColumn per_column(const Globals &g, handle self, handle X) {
    PerColumn pc;
    // The table is prepared in legacy mode unless has_skip(self) holds.
    pc.p = prepare(g, self, X, !has_skip(self));
    // The no-windowing mode has no look-back rows to split per column, so every per-column variant
    // refuses it with an IndexError.
    if (!pc.p.windowed) raise_message(g, IndexError(), "KORVEXTSLIBS0203E");
    pc.fc = columns_of(self.attr("feature_col_index"), pc.p.t.cols);
    pc.tc = columns_of(self.attr("target_col_index"), pc.p.t.cols);
    // With H below 1 there are no target rows, so this is reported as a reshape error carrying the
    // target size n * len(tc) and the width H.
    if (pc.p.H < 1) reshape_error(g, pc.p.n * (int64_t)pc.tc.size(), pc.p.H);
    // This checks offsets -L through H-1 around the n window end points against the table's rows
    // before any gather or kernel reads them.
    check_rows(g, -pc.p.L, pc.p.H - 1, pc.p.first_end, pc.p.n, pc.p.t.rows);
    return pc;
}

// The statistics of a row belong to the same column of the same window, so the
// feature and target lists must have the same length.
PerColumn matched_per_column(const Globals &g, handle self, handle X) {
    PerColumn pc = per_column(g, self, X);
    // A row's statistics come from one column and are applied to the target of the same window and
    // column, so pairing needs equal list lengths.
    if (pc.fc.size() != pc.tc.size())
        raise_message(g, ValueError(), "KORVEXTSLIBS0204E",
                      {py_int((int64_t)pc.fc.size()), py_int((int64_t)pc.tc.size())});
    return pc;
}

// The per-column look-back rows (W*C x L) and target rows (W*C x H) of a
// table in its own element type.
std::pair<object, object> per_column_rows(const Globals &g, const PerColumn &pc) {
    const Prepared &p = pc.p;
    Slots xs, ys;
    // Slots are feature-major, so output row w * C + j is window w of the j-th column; with L = 3
    // the look-back offsets are -3, -2, -1, and the target offsets are 0 to H-1.
    for (int64_t f : pc.fc)
        for (int64_t r = 0; r < p.L; ++r) xs.add(r - p.L, f);
    for (int64_t c : pc.tc)
        for (int64_t k = 0; k < p.H; ++k) ys.add(k, c);
    object dt = p.t.dtype();
    // Both blocks keep the table's own element type, with W*C x L and W*C x H shapes.
    object xt = gather(g, p.t, xs, p.first_end, p.n,
                       {(Py_ssize_t)(p.n * (int64_t)pc.fc.size()), (Py_ssize_t)p.L}, dt);
    object yt = gather(g, p.t, ys, p.first_end, p.n,
                       {(Py_ssize_t)(p.n * (int64_t)pc.tc.size()), (Py_ssize_t)p.H}, dt);
    return {xt, yt};
}

template <typename T>
void run_difference(const Table &t, const PerColumn &pc, const View &xt, const View &yt,
                    const View &last) {
    const Prepared &p = pc.p;
    // The kernel reads the raw buffer as T, so T must match the table's kind and item size;
    // difference_by_kernel chooses it that way. The GIL is released because only raw buffers are
    // touched.
    const T *X = reinterpret_cast<const T *>(t.v.data);
    without_gil([&] {
        kk::difference_windows<T>(X, t.cols, p.first_end, p.n, pc.fc.data(), pc.tc.data(),
                                  (int64_t)pc.fc.size(), p.L, p.H,
                                  reinterpret_cast<T *>(xt.data), reinterpret_cast<T *>(yt.data),
                                  reinterpret_cast<T *>(last.data));
    });
}

// Runs the difference kernel in the table's element type; false for element
// types it does not cover.
bool difference_by_kernel(const Table &t, const PerColumn &pc, const View &xv, const View &yv,
                          const View &lv) {
    // Dispatch goes on numpy's kind letter and item size; any other pair returns false without
    // writing the outputs.
    const std::string kind = to_str(t.dtype().attr("kind"));
    const int64_t isz = t.v.itemsize;
    if (kind == "f" && isz == 8) run_difference<double>(t, pc, xv, yv, lv);
    else if (kind == "f" && isz == 4) run_difference<float>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 8) run_difference<int64_t>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 4) run_difference<int32_t>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 2) run_difference<int16_t>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 1) run_difference<int8_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 8) run_difference<uint64_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 4) run_difference<uint32_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 2) run_difference<uint16_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 1) run_difference<uint8_t>(t, pc, xv, yv, lv);
    else return false;
    return true;
}

// difference_transform gates on this and ignores difference_by_kernel's result, so the element
// types accepted here must stay in step with that dispatch.
bool kernel_covers(const Table &t) {
    const std::string kind = to_str(t.dtype().attr("kind"));
    const int64_t isz = t.v.itemsize;
    return (kind == "f" && (isz == 8 || isz == 4)) || kind == "i" || kind == "u";
}

// Differences of element types the kernel does not cover (half and extended
// precision floats, booleans) keep the array library's arithmetic: its
// result types, and its refusal to subtract booleans.
PerColumnPair difference_by_array_library(const Globals &g, const PerColumn &pc) {
    auto [windows, targets] = per_column_rows(g, pc);
    nb::slice all(none(), none(), none());
    // Dropping the first and last columns and subtracting gives L-1 successive differences. For
    // example, the row [2, 5, 9] gives [3, 4] and a last value of 9, and targets [10, 12] become
    // [1, 3].
    object later = windows[nb::make_tuple(all, nb::slice(nb::int_(1), none(), none()))];
    object earlier = windows[nb::make_tuple(all, nb::slice(none(), nb::int_(-1), none()))];
    // The last column is copied so the stored statistic does not keep the whole window block alive
    // as a view. Its W*C x 1 shape broadcasts across the H target columns.
    object last = windows[nb::make_tuple(all, nb::slice(nb::int_(-1), none(), none()))]
                      .attr("copy")();
    PerColumnPair out{later - earlier, targets - last, {}};
    out.stats.last = last;
    return out;
}

}  // namespace

PerColumnPair localized_transform(const Globals &g, handle self, handle X) {
    // Localized rows are the raw gathered windows and keep no statistics, so the Stats stay empty
    // and as_dict gives an empty dict.
    auto [xt, yt] = per_column_rows(g, per_column(g, self, X));
    return {xt, yt, {}};
}

PerColumnPair difference_transform(const Globals &g, handle self, handle X) {
    PerColumn pc = matched_per_column(g, self, X);
    const Prepared &p = pc.p;
    const Table &t = p.t;
    if (!kernel_covers(t)) return difference_by_array_library(g, pc);
    object dt = t.dtype();
    const Py_ssize_t R = pc.rows();
    // L look-back values give L-1 differences. All three outputs keep the table's element type, so
    // integer input gives integer differences.
    auto [xt, xv] = empty_like_dtype({R, (Py_ssize_t)(p.L - 1)}, dt);
    auto [yt, yv] = empty_like_dtype({R, (Py_ssize_t)p.H}, dt);
    auto [last, lv] = empty_like_dtype({R, 1}, dt);
    difference_by_kernel(t, pc, xv, yv, lv);
    PerColumnPair out{xt, yt, {}};
    out.stats.last = last;
    return out;
}

PerColumnPair normalized_transform(const Globals &g, handle self, handle X) {
    PerColumn pc = matched_per_column(g, self, X);
    const Prepared &p = pc.p;
    // The table is converted to float64 once so the normalizing kernel handles a single element
    // type. Mean and std come back as W*C x 1 columns for the inverse mapping.
    Table t = as_dtype(p.t, f64_dtype());
    const Py_ssize_t R = pc.rows();
    auto [xt, xv] = empty_f64({R, (Py_ssize_t)p.L});
    auto [yt, yv] = empty_f64({R, (Py_ssize_t)p.H});
    auto [mean, mv] = empty_f64({R, 1});
    auto [sd, sv] = empty_f64({R, 1});
    without_gil([&] {
        kk::normalized_windows(t.v.f64(), t.cols, p.first_end, p.n, pc.fc.data(), pc.tc.data(),
                               (int64_t)pc.fc.size(), p.L, p.H, xv.f64(), yv.f64(), mv.f64(),
                               sv.f64());
    });
    PerColumnPair out{xt, yt, {}};
    out.stats.mean = mean;
    out.stats.std = sd;
    return out;
}

PerColumnPair difference_normalized_transform(const Globals &g, handle self, handle X) {
    PerColumn pc = matched_per_column(g, self, X);
    const Prepared &p = pc.p;
    Table t = as_dtype(p.t, f64_dtype());
    const Py_ssize_t R = pc.rows();
    // The differenced look-back has L-1 columns. last, mean and std are each kept per row, so the
    // inverse can both rescale and shift back.
    auto [xt, xv] = empty_f64({R, (Py_ssize_t)(p.L - 1)});
    auto [yt, yv] = empty_f64({R, (Py_ssize_t)p.H});
    auto [last, lv] = empty_f64({R, 1});
    auto [mean, mv] = empty_f64({R, 1});
    auto [sd, sv] = empty_f64({R, 1});
    without_gil([&] {
        kk::difference_normalized_windows(t.v.f64(), t.cols, p.first_end, p.n, pc.fc.data(),
                                          pc.tc.data(), (int64_t)pc.fc.size(), p.L, p.H,
                                          xv.f64(), yv.f64(), lv.f64(), mv.f64(), sv.f64());
    });
    // With L equal to 1 there are no differences to average, so the numpy-style RuntimeWarning is
    // issued when there is at least one row. If warnings are turned into errors, PyErr_WarnEx
    // fails and rethrow raises that error.
    if (p.L == 1 && R > 0 && PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) < 0)
        rethrow();
    PerColumnPair out{xt, yt, {}};
    out.stats.last = last;
    out.stats.mean = mean;
    out.stats.std = sd;
    return out;
}

}  // namespace lag_tensors
