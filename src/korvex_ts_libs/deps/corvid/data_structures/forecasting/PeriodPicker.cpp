// The season selector's wrapper: keeps the context and the engine selector,
// converts the values to a float array at each call and asks the selector for
// the strongest season length or for several season lengths.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

// Conversion happens at every call, with Python's float as the element type, so y may be any
// sequence the bridge accepts and nothing is cached between calls.
object as_array(handle self, handle y) {
    return self.attr("_tsc").attr("java_bridge").attr("convert_to_primitive_java_array")(
        y, builtin("float"));
}

object get_season_length(handle self, handle y) {
    object values = as_array(self, y);
    object answer = self.attr("_j_season_selector").attr("getSeasonLength")(values);
    // The engine's answer goes through int(), so the caller gets a Python int rather than an
    // engine number.
    return builtin("int")(answer);
}

object get_multi_season_length(handle self, handle num_seasons, handle y) {
    object values = as_array(self, y);
    object answer =
        self.attr("_j_season_selector").attr("getMultiSeasonLength")(num_seasons, values);
    // The length is read once, and each item is copied into a new Python list, so the result does
    // not refer back to the engine's array.
    Py_ssize_t n = length(answer);
    nb::list lengths;
    for (Py_ssize_t i = 0; i < n; ++i) lengths.append(item(answer, (int64_t)i));
    return lengths;
}

const char *const kClassDoc =
    "Utility that determines a single season length once enough data has been collected.\n\n"
    "Parameters\n----------\n"
    "tsc : context\n    The time-series context.\n"
    "j_season_selector : engine season selector";

const char *const kSeasonLengthDoc =
    "Strongest season length of the values.\n\n"
    "Parameters\n----------\n"
    "y : list of float\n    Values of a regularly spaced series, oldest first.\n\n"
    "Returns\n-------\n"
    "int\n    The season length in samples, or -1 when there are not enough values.";

const char *const kMultiSeasonDoc =
    "Several season lengths of the values, strongest first.\n\n"
    "Parameters\n----------\n"
    "num_seasons : int\n    Largest number of season lengths wanted.\n"
    "y : list of float\n    Values of a regularly spaced series, oldest first.\n\n"
    "Returns\n-------\n"
    "list\n    At most `num_seasons` season lengths; fewer (or none) when the signal of\n"
    "    the others is too weak.";

}  // namespace

KVX_MODULE(PeriodPicker, "korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker") {
    // PeriodPicker has no base classes.
    Class c(m, "PeriodPicker", {}, kClassDoc);
    // The context and the selector are stored unchecked. Both methods read them at each call, so
    // replacing either attribute later changes what the next call uses.
    c.def("__init__", {arg("tsc"), arg("j_season_selector")},
          [](handle self, handle tsc, handle selector) {
              set_attr(self, "_tsc", tsc);
              set_attr(self, "_j_season_selector", selector);
          })
        .def("get_season_length", {arg("y")},
             [](handle self, handle y) { return get_season_length(self, y); }, kSeasonLengthDoc)
        .def("get_multi_season_length", {arg("num_seasons"), arg("y")},
             [](handle self, handle num_seasons, handle y) {
                 return get_multi_season_length(self, num_seasons, y);
             },
             kMultiSeasonDoc);
    c.finish();
}
