// Flattened-window imputers: FlattenIterativeImputer and FlattenKNNImputer are
// FlattenImputer with fixed default base and model imputers (an extended
// iterative imputer with random_state 1, or a nearest-neighbour imputer). The
// defaults are made once, with the class, and shared by the instances that
// keep them; FlattenImputer clones them before it fits or fills.
#include <kvx/runtime.hpp>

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
}
