// Flattened-window imputers: FlattenIterativeImputer and FlattenKNNImputer are
// FlattenImputer with fixed default base and model imputers (an extended
// iterative imputer with random_state 1, or a nearest-neighbour imputer). The
// defaults are made once, with the class, and shared by the instances that
// keep them; FlattenImputer clones them before it fits or fills.
//
// _nearest_fill is the fill of a fitted nearest-neighbour imputer of the
// default kind (uniform weights, partial Euclidean distance) over the lag
// windows, done natively: FlattenImputer calls it in place of the imputer's
// own transform when it recognises such an imputer.
#include <kvx/runtime.hpp>

#include <kvx/kernels/nearest_fill.hpp>

#include <string>

using namespace kvx;
using namespace nanobind::literals;

namespace {

std::string class_doc(const char *title) {
    std::string doc = "\n    " + std::string(title) + "\n    Parameters:\n";
    for (const char *line : {"time_column (int): time column.",
                             "missing_values (obj): missing value to be imputed.",
                             "enable_fillna (boolean): fill the backword and forward.",
                             "order (int): lookback window.", "base_imputer(obj): base imputer object.",
                             "model_imputer(obj): model imputer object."})
        doc += "        " + std::string(line) + "\n";
    return doc + "    ";
}

void flatten_class(handle m, const Globals &g, const char *name, const char *title, object model) {
    std::string doc = class_doc(title);
    Class c(m, name, {g["FlattenImputer"]}, doc.c_str());
    c.init_forwarding({arg("time_column", -1), arg("missing_values", g["np"].attr("nan")),
                       arg("enable_fillna", true), arg("order", -1),
                       arg("base_imputer", g["PreMLImputer"]()), arg("model_imputer", model)});
    c.finish();
}

// A filled float64 copy of X from the donor rows, or None when a column of
// the donors holds no known value or a cell's nearest donors are tied.
object nearest_fill(const Globals &g, handle donors, handle X, handle n_neighbors) {
    object np = g["np"];
    object f64 = np.attr("float64");
    object fit = np.attr("ascontiguousarray")(donors, "dtype"_a = f64);
    object out = np.attr("array")(X, "dtype"_a = f64, "order"_a = "C", "copy"_a = true);
    View a = view(fit), b = view(out, true);
    int64_t k = to_int64(n_neighbors);
    if (a.shape.size() != 2 || b.shape.size() != 2 || a.shape[1] != b.shape[1] || k < 1) return none();
    bool ok = false;
    without_gil([&] {
        ok = kvx::kernels::nearest_fill(a.f64(), size_t(a.shape[0]), b.f64(), size_t(b.shape[0]),
                                        size_t(b.shape[1]), size_t(k));
    });
    return ok ? out : none();
}

}  // namespace

KVX_MODULE(unrolled_gapfill, "korvex_ts_libs.quill.imputers.unrolled_gapfill") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_from(m, "korvex_ts_libs.quill.imputers.base", {"TSImputer", "FlattenImputer"});
    import_from(m, "sklearn.experimental", {"enable_iterative_imputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.interpolators", {"PreMLImputer"});
    import_from(m, "sklearn.impute", {"KNNImputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.iterative_fill_plus", {"ExtendedIterativeImputer"});

    flatten_class(m, g, "FlattenIterativeImputer", "Flatten Iterative Imputer.",
                  g["ExtendedIterativeImputer"]("random_state"_a = 1));
    flatten_class(m, g, "FlattenKNNImputer", "Flatten KNNImputer.", g["KNNImputer"]());
    def(m, "_nearest_fill", {arg("donors"), arg("X"), arg("n_neighbors")},
        [g](handle donors, handle X, handle k) { return nearest_fill(g, donors, X, k); });
}
