// A small module that exercises the module runtime for its own tests: a class
// on scikit-learn's BaseEstimator with native methods, properties, class and
// static methods, constants and a shared list default; a module global read at
// call time; and a start-up that can be made to fail on demand.
#include <kvx/runtime.hpp>

#include <cstdlib>

using namespace kvx;

KVX_MODULE(runtime_probe, "korvex_ts_libs._testing.runtime_probe") {
    Globals g(m);
    if (std::getenv("KVX_PROBE_FAIL_IMPORT")) import("korvex_ts_libs_missing_dependency");
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    g.set("SCALE", nb::int_(2));

    Class(m, "Probe", {g["BaseEstimator"]}, "A probe estimator.")
        .constant("KIND", "probe")
        .def("__init__", {arg("alpha", 1.0), arg_empty_list("columns"), arg_none("name")},
             [](Args &a) -> object {
                 a[0].attr("alpha") = a[1];
                 a[0].attr("columns") = a[2];
                 a[0].attr("name") = a[3];
                 return none();
             })
        .def("fit", {arg("X"), arg_none("y")},
             [g](Args &a) -> object {
                 object X = as_f64(a[1]);
                 View v = view(X);
                 double s = 0;
                 without_gil([&] {
                     for (Py_ssize_t i = 0; i < v.size(); ++i) s += v.f64()[i];
                 });
                 a[0].attr("total_") = nb::float_(s) * g["SCALE"] * a[0].attr("alpha");
                 return a[0];
             })
        .def("fail", {arg("which")},
             [g](Args &a) -> object {
                 std::string w = nb::cast<std::string>(a[1]);
                 if (w == "message") raise_message(g, ValueError(), "KORVEXTSLIBS0033E", {a[1]});
                 if (w == "cpp") throw std::runtime_error("plain C++ failure");
                 if (w == "range") throw std::out_of_range("index out of range");
                 return none();
             })
        .property("doubled", [](Args &a) -> object { return a[0].attr("alpha") * nb::int_(2); })
        .classmethod("make", {arg("alpha")}, [](Args &a) -> object { return a[0](a[1]); })
        .staticmethod("add", {arg("a"), arg("b", 1)},
                      [](Args &a) -> object { return a[0] + a[1]; })
        .finish();
}
