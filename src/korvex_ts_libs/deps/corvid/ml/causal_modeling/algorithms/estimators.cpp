// CausalityEstimator: the base of the causal-discovery estimators.
//
// It names the two operations every causal estimator offers, fit and
// get_weighted_causes (both raise NotImplementedError here and carry the
// abstract mark), and accepts and ignores any constructor arguments. Its
// parameter listing is empty while a subclass keeps this constructor, so
// get_params, repr and clone work on it; a subclass with its own constructor
// lists that constructor's parameters as usual.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

// NotImplementedError raised as the bare class: no arguments, empty message.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

object param_names(handle base, handle cls) {
    object own_init = item(base.attr("__dict__"), "__init__");
    if (cls.attr("__init__").is(own_init)) return nb::list();
    return super_(base, cls).attr("_get_param_names")();
}

}  // namespace

KVX_MODULE(estimators, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.estimators") {
    Globals g(m);
    set_attr(m, "__doc__", nb::str("\nCausalityEstimator class: to be inherited by causal algorithm implementations\n"));
    import_as(m, "abc", "abc");
    import_from(m, "sklearn.base", {"BaseEstimator"});

    const char *blank = " \n    ";
    Class c(m, "CausalityEstimator", {g["BaseEstimator"]}, blank);
    auto cls = c.ref();
    c.def("__init__", {star_args("argv"), star_kwargs("kwargs")}, [](handle, nb::tuple, nb::dict) {},
          blank)
        .def("fit", {star_args("argv"), star_kwargs("kwargs")},
             [](handle, nb::tuple, nb::dict) { not_implemented(); }, blank)
        .def("get_weighted_causes", {star_args("argv"), star_kwargs("kwargs")},
             [](handle, nb::tuple, nb::dict) { not_implemented(); }, blank)
        .classmethod("_get_param_names", {},
                     [cls](handle klass) { return param_names(cls, klass); });
    object made = c.finish();
    object abstract = g["abc"].attr("abstractmethod");
    abstract(item(made.attr("__dict__"), "fit"));
    abstract(item(made.attr("__dict__"), "get_weighted_causes"));
}
