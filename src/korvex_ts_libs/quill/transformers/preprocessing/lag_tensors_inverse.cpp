// Inverse mappings of the target variants: predictions reshaped to rows of
// pred_win values, scaled and shifted back row by row with the statistics of
// the transform they belong to.
#include "lag_tensors_parts.hpp"

#include <kvx/kernels/windows.hpp>

namespace lag_tensors {

using namespace kvx;
using namespace nb::literals;
namespace kk = kvx::kernels;

object prediction_rows(handle self, handle y) {
    object np = numpy();
    object H = self.attr("pred_win");
    object shape = eq(H, nb::int_(1)) ? nb::make_tuple(-1, 1) : nb::make_tuple(nb::int_(-1), H);
    return np.attr("reshape")(np.attr("asarray")(y), shape);
}

namespace {

// The row count of an element-wise operation between `rows` prediction rows
// and a stored column of `stored` rows: equal counts pair up, and a single
// row on either side meets every row of the other.
int64_t broadcast_rows(const Globals &g, int64_t rows, int64_t stored) {
    if (rows == stored || stored == 1) return rows;
    if (rows == 1) return stored;
    raise_message(g, ValueError(), "KORVEXTSLIBS0205E", {py_int(rows), py_int(stored)});
}

// A stored per-row column as contiguous float64 of `rows` entries (a single
// stored row repeated).
object stored_column(handle stored, int64_t rows) {
    object np = numpy();
    object col = np.attr("ascontiguousarray")(stored, f64_dtype()).attr("reshape")(-1);
    if (length(col) == rows) return col;
    return np.attr("repeat")(col, rows);
}

// The promoted element type of the predictions and the stored columns.
object result_type(handle yr, std::initializer_list<handle> stored) {
    object np = numpy();
    nb::list types;
    types.append(yr);
    for (handle s : stored)
        if (s.is_valid()) types.append(np.attr("asarray")(s));
    PyObject *rt = PyObject_CallObject(np.attr("result_type").ptr(),
                                       nb::steal(PySequence_Tuple(types.ptr())).ptr());
    if (!rt) rethrow();
    return nb::steal(rt);
}

// The array library's own arithmetic, for result types other than float64:
// integers stay exact and wrap around as its integers do.
object inverse_by_array_library(handle yr, handle scale, handle shift, handle last) {
    auto column = [](handle stored) {
        return numpy().attr("asarray")(stored).attr("reshape")(-1, 1);
    };
    object out = nb::borrow(yr);
    if (scale.is_valid()) out = out * column(scale);
    if (shift.is_valid()) out = out + column(shift);
    if (last.is_valid()) out = out + column(last);
    return out;
}

}  // namespace

// Double-precision results come from the kernel; any other result type keeps
// the array library's arithmetic.
object inverse_apply(const Globals &g, handle self, handle y, handle scale, handle shift,
                     handle last) {
    object np = numpy();
    object yr = prediction_rows(self, y);
    const int64_t rows = nb::cast<int64_t>(item(yr.attr("shape"), 0));
    const int64_t cols = nb::cast<int64_t>(item(yr.attr("shape"), 1));
    int64_t out_rows = rows;
    for (handle stored : {scale, shift, last})
        if (stored.is_valid())
            out_rows = broadcast_rows(g, out_rows, (int64_t)nb::cast<Py_ssize_t>(
                                                       np.attr("size")(stored)));
    if (!eq(result_type(yr, {scale, shift, last}), f64_dtype()))
        return inverse_by_array_library(yr, scale, shift, last);
    object yc = np.attr("ascontiguousarray")(yr, f64_dtype());
    if (rows != out_rows) yc = np.attr("repeat")(yc, out_rows, "axis"_a = 0);
    object sc, sh, sl;  // kept alive while the kernel reads them
    const double *ps = nullptr, *pm = nullptr, *pl = nullptr;
    View vs, vm, vl;
    if (scale.is_valid()) { sc = stored_column(scale, out_rows); vs = view(sc); ps = vs.f64(); }
    if (shift.is_valid()) { sh = stored_column(shift, out_rows); vm = view(sh); pm = vm.f64(); }
    if (last.is_valid()) { sl = stored_column(last, out_rows); vl = view(sl); pl = vl.f64(); }
    View yv = view(yc);
    auto [out, ov] = empty_f64({(Py_ssize_t)out_rows, (Py_ssize_t)cols});
    without_gil([&] { kk::inverse_rows(yv.f64(), out_rows, cols, ps, pm, pl, ov.f64()); });
    return out;
}

}  // namespace lag_tensors
