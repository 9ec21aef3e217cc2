// The sliding-window transformer and its drop rules.
//
// fit builds the window index array (input rows, -1 at pad slots) in the
// window_slots kernel, gathers the samples into that layout, and drops
// windows by their padding slots: the windower's own pad slots (index -1)
// and the slots whose input row equals the padding object in every feature
// (the caller's `zeroobj`, or float64 zeros when none is given), such as the
// empty grid points of the event aligner. A fit that would make more than
// MAX_WINDOW_SLOTS window slots is refused before anything is allocated.
#include "causal_feed_shims_parts.hpp"

#include <kvx/kernels/window_slots.hpp>

#include <cstring>

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

namespace feeds {

namespace {

// The bytes of a C-contiguous array, flat.
View bytes_of(const Globals &g, handle arr) {
    object np = g["np"];
    return view(np.attr("ascontiguousarray")(arr).attr("reshape")(-1).attr("view")(np.attr("uint8")));
}

object add_shape(handle a, handle b) {
    PyObject *r = PySequence_Concat(builtin("tuple")(a).ptr(), builtin("tuple")(b).ptr());
    if (!r) rethrow();
    return nb::steal(r);
}

object tuple_slice(handle t, Py_ssize_t from) {
    return item(t, nb::slice(py_int(from), none(), none()));
}

int64_t whole_at_least_one(const Globals &g, handle self, const char *name, handle value) {
    if (!PyLong_Check(value.ptr()) && !is_instance(value, g["np"].attr("integer")))
        fail(g, ValueError(), self, "KORVEXTSLIBS0527E", {nb::str(name), nb::borrow(value)});
    int64_t v = to_int64(value);
    if (v < 1) fail(g, ValueError(), self, "KORVEXTSLIBS0527E", {nb::str(name), nb::borrow(value)});
    return v;
}

void drop_report(handle self, Py_ssize_t total, Py_ssize_t kept) {
    if (!truthy(self.attr("verbose"))) return;
    const Py_ssize_t k = total - kept;
    const double share = total > 0 ? 100.0 * static_cast<double>(k) / static_cast<double>(total) : 0.0;
    print({nb::str("%s (INFO): Dropped %d (%.1f%%) windows due to all-pad.")
               .attr("__mod__")(nb::make_tuple(self.attr("verbose_prefix"), k, share))});
}

// (kept windows, keepidx): d itself when nothing is dropped. `keep` is the
// integer array of kept positions, `keepidx` the form handed back.
object select(handle d, handle keep, handle keepidx) {
    if (length(keep) == length(d)) return nb::make_tuple(d, keepidx);
    return nb::make_tuple(item(d, keep), keepidx);
}

// Keep mask over the windows of an index array, from one of the kernel rules.
object keep_mask(const Globals &g, handle idx, int64_t slot) {
    object np = g["np"];
    object ix = np.attr("ascontiguousarray")(idx, "dtype"_a = np.attr("int64"));
    if (to_int64(ix.attr("ndim")) == 1) ix = ix.attr("reshape")(-1, 1);
    View v = view(ix);
    const size_t nw = static_cast<size_t>(v.shape[0]), wlen = static_cast<size_t>(v.shape[1]);
    auto [mask, mv] = empty_like_dtype({static_cast<Py_ssize_t>(nw)}, np.attr("uint8"));
    const int64_t *p = reinterpret_cast<const int64_t *>(v.data);
    uint8_t *out = reinterpret_cast<uint8_t *>(mv.data);
    without_gil([&] {
        if (slot < 0)
            K::keep_not_all_pad(p, nw, wlen, out);
        else
            K::keep_slot_not_pad(p, nw, wlen, static_cast<size_t>(slot), out);
    });
    return mask.attr("astype")(np.attr("bool_"));
}

// Windows judged by value: a 3-D array (windows, slots, features) and a
// padding object of one value per feature.
void require_windows(const Globals &g, handle self, handle d, handle zeroobj) {
    require_ndarray(g, self, d, "d");
    const int64_t ndim = to_int64(d.attr("ndim"));
    if (ndim != 3) fail(g, assertion_kind(ValueError()), self, "KORVEXTSLIBS1327E", {py_int(ndim)});
    const Py_ssize_t values = length(zeroobj);
    if (values != to_int64(item(d.attr("shape"), 2)))
        fail(g, assertion_kind(ValueError()), self, "KORVEXTSLIBS1328E", {py_int(values), item(d.attr("shape"), 2)});
}

// A slot of a window of wlen slots, counted from either end: |slot| < wlen.
void require_slot(const Globals &g, handle self, int64_t slot, int64_t wlen) {
    if ((slot < 0 ? -slot : slot) >= wlen)
        fail(g, assertion_kind(ValueError()), self, "KORVEXTSLIBS1329E",
             {py_int(slot), py_int(wlen), py_int(1 - wlen), py_int(wlen - 1)});
}

// The index array `index` with -1 also at every slot whose input row equals
// the padding object `z` in every feature (NaN never equals). Rows are
// compared once each, not once per window.
object mark_value_padding(const Globals &g, handle self, handle x, handle index, handle z) {
    object np = g["np"];
    object pad = np.attr("asarray")(z);
    require_pad_shape(g, self, pad, tuple_slice(x.attr("shape"), 1), "sample");
    nb::list sample_axes;
    for (int64_t a = 1; a < to_int64(x.attr("ndim")); ++a) sample_axes.append(py_int(a));
    // `==` rather than np.equal: values that cannot be compared with the
    // padding object (texts against numbers) are unequal, not an error
    object row_is_pad = np.attr("all")(x.attr("__eq__")(pad), "axis"_a = builtin("tuple")(sample_axes));
    // index -1 reads the appended entry: the windower's own pad slots stay -1
    row_is_pad = np.attr("append")(row_is_pad, true);
    return np.attr("where")(item(row_is_pad, index), -1, index);
}

struct Padding {
    int64_t head = 0, tail = 0;  // pad slots before and after the samples
};

// The pad slots of the padding mode, compared with the constants of the
// windower class itself: wlen - 1 before the samples (head) or after them
// (tail). A mode equal to none of the three constants pads nothing, with a
// warning that names the modes that pad.
Padding padding_of(const Globals &g, handle cls, handle self, int64_t wlen) {
    object mode = self.attr("padding_mode");
    object head = cls.attr("PADDING_MODE_HEADPADDING"), tail = cls.attr("PADDING_MODE_TAILPADDING");
    const bool at_head = eq(mode, head), at_tail = eq(mode, tail);
    if (!at_head && !at_tail && !eq(mode, cls.attr("PADDING_MODE_NOPADDING")))
        import("warnings").attr("warn")(message(
            g, "KORVEXTSLIBS0531W", {builtin("repr")(mode), builtin("repr")(head), builtin("repr")(tail)}));
    return {at_head ? wlen - 1 : 0, at_tail ? wlen - 1 : 0};
}

// A non-negative 128-bit count as a Python int.
object py_count(unsigned __int128 v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v > 0);
    PyObject *r = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (!r) rethrow();
    return nb::steal(r);
}

// The number of windows of a fit. More than MAX_WINDOW_SLOTS window slots in
// all is refused before anything is allocated; the count is exact for any
// wlen and step, so a window length near the int64 limit is refused too.
int64_t windows_within_cap(const Globals &g, handle self, int64_t nsamples, const Padding &p,
                           int64_t wlen, int64_t step) {
    const __int128 length = static_cast<__int128>(p.head) + nsamples + p.tail;
    const __int128 windows = length < wlen ? 0 : (length - wlen) / step + 1;
    object slots = py_count(static_cast<unsigned __int128>(windows * wlen));
    object cap = self.attr("MAX_WINDOW_SLOTS");
    if (lt(cap, slots))
        fail(g, ValueError(), self, "KORVEXTSLIBS0532E",
             {py_int(nsamples), py_int(wlen), py_int(step), builtin("repr")(self.attr("padding_mode")),
              py_count(static_cast<unsigned __int128>(windows)), slots, cap});
    return static_cast<int64_t>(windows);
}

}  // namespace

object gather(const Globals &g, handle d, handle idx, handle pad) {
    object np = g["np"];
    object ix = np.attr("ascontiguousarray")(idx, "dtype"_a = np.attr("int64"));
    object row_shape = tuple_slice(d.attr("shape"), 1);
    object out_shape = add_shape(ix.attr("shape"), row_shape);
    object dtype = is_none(pad) ? object(d.attr("dtype")) : np.attr("result_type")(d, np.attr("asarray")(pad));
    if (to_str(dtype.attr("kind")) == "O") {
        // object arrays: gather by numpy indexing over the rows and the padding row
        object rows = is_none(pad) ? nb::borrow(d)
                                   : np.attr("concatenate")(list_of({np.attr("asarray")(d, "dtype"_a = dtype),
                                                                     np.attr("asarray")(pad, "dtype"_a = dtype)
                                                                         .attr("reshape")(add_shape(nb::make_tuple(1), row_shape))}));
        object where = np.attr("where")(np.attr("equal")(ix, -1), length(d), ix);
        return item(rows, where);
    }
    object src = np.attr("ascontiguousarray")(d, "dtype"_a = dtype);
    object pad_arr = is_none(pad) ? np.attr("zeros")(row_shape, "dtype"_a = dtype)
                                  : np.attr("ascontiguousarray")(pad, "dtype"_a = dtype);
    object out = np.attr("empty")(out_shape, "dtype"_a = dtype);
    View sv = bytes_of(g, src), pv = bytes_of(g, pad_arr), iv = view(ix);
    View ov = view(out.attr("reshape")(-1).attr("view")(np.attr("uint8")), true);
    const int64_t nrows = length(d);
    const size_t row_bytes = static_cast<size_t>(pv.size());
    const size_t n = static_cast<size_t>(iv.size());
    bool ok = true;
    const int64_t *ip = reinterpret_cast<const int64_t *>(iv.data);
    without_gil([&] { ok = K::gather_rows(sv.data, nrows, row_bytes, pv.data, ip, n, ov.data); });
    if (!ok) {
        for (size_t i = 0; i < n; ++i)
            if (ip[i] < -1 || ip[i] >= nrows)
                raise(IndexError(), "index " + std::to_string(ip[i]) + " is out of bounds for axis 0 with size " +
                                        std::to_string(nrows));
    }
    return out;
}

object grep_data_by_index(const Globals &g, handle self, handle d, handle idx, handle zeroobj) {
    object np = g["np"];
    object ix = np.attr("asarray")(idx);
    object pad = none();
    if (length(ix) > 0 && truthy(np.attr("any")(np.attr("equal")(ix, -1)))) {
        pad = is_none(zeroobj) ? np.attr("zeros")(tuple_slice(d.attr("shape"), 1), "dtype"_a = np.attr("float64"))
                               : np.attr("asarray")(zeroobj);
        require_pad_shape(g, self, pad, tuple_slice(d.attr("shape"), 1), "sample");
    }
    return gather(g, d, ix, pad);
}

object windows_fit(const Globals &g, handle cls, handle self, handle x_in, handle zeroobj,
                   handle dropz, handle drop_non_head, handle drop_non_tail) {
    object np = g["np"];
    object x = nb::borrow(x_in);
    if (is_instance(x, timeseries_class(g))) {
        auto [values, ticks] = unpack<2>(g["util"].attr("timeseries_to_numpy")(x));
        x = values;
    }
    require_ndarray(g, self, x, "x");
    object z = nb::borrow(zeroobj);
    if (is_none(z))
        z = np.attr("zeros")(tuple_slice(x.attr("shape"), 1), "dtype"_a = np.attr("float64"));
    if (is_list(z)) z = np.attr("asarray")(z);

    const int64_t wlen = whole_at_least_one(g, self, "wlen", self.attr("wlen"));
    const int64_t step = whole_at_least_one(g, self, "step", self.attr("wstep"));
    const int64_t nsamples = length(x);
    const Padding pad = padding_of(g, cls, self, wlen);
    const int64_t nw = windows_within_cap(g, self, nsamples, pad, wlen, step);
    auto [index, iv] = empty_like_dtype({static_cast<Py_ssize_t>(nw), static_cast<Py_ssize_t>(wlen)},
                                        np.attr("int64"));
    int64_t *ip = reinterpret_cast<int64_t *>(iv.data);
    if (nw > 0) without_gil([&] { K::window_index(nsamples, pad.head, pad.tail, wlen, step, ip); });
    set_attr(self, "_fitted_index_array", index);

    object d = self.attr("_grep_data_by_index")(x, self.attr("_fitted_index_array"), "zeroobj"_a = z);
    // The rules judge padding by `judged`, kept row for row with the windows.
    object judged = index;
    if (truthy(dropz) || truthy(drop_non_head) || truthy(drop_non_tail))
        judged = mark_value_padding(g, self, x, index, z);
    struct Rule {
        handle flag;
        int64_t slot;  // -1: every slot
    } rules[] = {{dropz, -1}, {drop_non_head, 0}, {drop_non_tail, wlen - 1}};
    for (const Rule &rule : rules) {
        if (!truthy(rule.flag)) continue;
        object result = rule.slot < 0
                            ? self.attr("_drop_full_pad_windows")(d, "zeroobj"_a = z, "idx"_a = judged)
                            : self.attr("_drop_nth_zero_windows_index_based")(
                                  d, rule.slot == 0 ? 0 : -1, "zeroobj"_a = z, "idx"_a = judged);
        auto [kept, keepidx] = unpack<2>(result);
        d = kept;
        judged = item(judged, keepidx);
        set_attr(self, "_fitted_index_array", item(self.attr("_fitted_index_array"), keepidx));
    }
    return d;
}

object drop_full_pad_windows(const Globals &g, handle self, handle d, handle zeroobj, handle idx) {
    object np = g["np"];
    object keep;
    if (!is_none(idx)) {
        keep = np.attr("flatnonzero")(keep_mask(g, idx, -1));
    } else {
        require_windows(g, self, d, zeroobj);
        object zerowin = np.attr("tile")(np.attr("asarray")(zeroobj), nb::make_tuple(self.attr("wlen"), 1));
        if (eq(tuple_slice(d.attr("shape"), 1), zerowin.attr("shape")))
            keep = np.attr("flatnonzero")(np.attr("logical_not")(
                np.attr("all")(np.attr("equal")(d, zerowin), "axis"_a = nb::make_tuple(1, 2))));
        else
            keep = np.attr("arange")(length(d));
    }
    object result = select(d, keep, keep.attr("tolist")());
    drop_report(self, length(d), length(keep));
    return result;
}

object drop_nth_windows(const Globals &g, handle self, handle d, handle n, handle zeroobj, handle idx) {
    object np = g["np"];
    object keep;
    const int64_t slot = to_int64(n);
    if (!is_none(idx)) {
        object ix = np.attr("asarray")(idx);
        const int64_t wlen = to_int64(ix.attr("ndim")) == 1 ? 1 : to_int64(item(ix.attr("shape"), 1));
        require_slot(g, self, slot, wlen);
        keep = np.attr("flatnonzero")(keep_mask(g, ix, slot < 0 ? slot + wlen : slot));
    } else {
        // judged by value: the whole slot equals the padding object
        require_windows(g, self, d, zeroobj);
        const int64_t wlen = to_int64(item(d.attr("shape"), 1));
        require_slot(g, self, slot, wlen);
        object slots = item(d, nb::make_tuple(nb::slice(none(), none(), none()), py_int(slot)));
        keep = np.attr("flatnonzero")(np.attr("any")(np.attr("not_equal")(slots, np.attr("asarray")(zeroobj)),
                                                     "axis"_a = 1));
    }
    object result = select(d, keep, keep);
    drop_report(self, length(d), length(keep));
    return result;
}

object drop_all_zero_windows(const Globals &g, handle cls, handle self, handle idx) {
    object np = g["np"];
    require_ndarray(g, self, idx, "idx");
    object marker = cls.attr("PADDING_INDEX_MARKER");
    if (!truthy(np.attr("any")(np.attr("equal")(idx, marker)))) return nb::borrow(idx);
    object flat = to_int64(idx.attr("ndim")) == 1 ? idx.attr("reshape")(-1, 1)
                                                  : idx.attr("reshape")(length(idx), -1);
    object all_marker = np.attr("all")(np.attr("equal")(flat, marker), "axis"_a = 1);
    return item(idx, np.attr("logical_not")(all_marker));
}

}  // namespace feeds
