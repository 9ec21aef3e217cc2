// Inverse mappings of the target variants: predictions reshaped to rows of
// pred_win values, scaled and shifted back row by row with the statistics of
// the transform they belong to.
#include "lag_tensors_parts.hpp"

#include <kvx/kernels/windows.hpp>

namespace lag_tensors {

using namespace kvx;
namespace kk = kvx::kernels;

object prediction_rows(handle self, handle y) {
    object np = numpy();
    object H = self.attr("pred_win");
    object shape = eq(H, nb::int_(1)) ? nb::make_tuple(-1, 1) : nb::make_tuple(nb::int_(-1), H);
    return np.attr("reshape")(np.attr("asarray")(y), shape);
}

namespace {

// A stored per-row column as contiguous float64 of exactly `rows` entries.
View stored_column(const Globals &g, handle stored, int64_t rows) {
    object col = numpy().attr("ascontiguousarray")(stored, f64_dtype()).attr("reshape")(-1);
    View v = view(col);
    if ((int64_t)v.size() != rows)
        raise_message(g, ValueError(), "KORVEXTSLIBS0205E", {py_int(rows), py_int(v.size())});
    return v;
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
    const int64_t rows = nb::cast<int64_t>(yr.attr("shape")[0]);
    const int64_t cols = nb::cast<int64_t>(yr.attr("shape")[1]);
    View sc, sh, sl;
    if (scale.is_valid()) sc = stored_column(g, scale, rows);
    if (shift.is_valid()) sh = stored_column(g, shift, rows);
    if (last.is_valid()) sl = stored_column(g, last, rows);
    if (!eq(result_type(yr, {scale, shift, last}), f64_dtype()))
        return inverse_by_array_library(yr, scale, shift, last);
    View yv = view(np.attr("ascontiguousarray")(yr, f64_dtype()));
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)cols});
    const double *ps = scale.is_valid() ? sc.f64() : nullptr;
    const double *pm = shift.is_valid() ? sh.f64() : nullptr;
    const double *pl = last.is_valid() ? sl.f64() : nullptr;
    without_gil([&] { kk::inverse_rows(yv.f64(), rows, cols, ps, pm, pl, ov.f64()); });
    return out;
}

}  // namespace lag_tensors
