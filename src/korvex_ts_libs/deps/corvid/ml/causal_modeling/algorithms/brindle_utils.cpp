// brindleBase: the max-min parents-and-children search of Brindle-p.
//
// The object holds one data set (handed to its test object at construction)
// and searches the parents of each selected target in two phases (see
// brindle_utils_phases.cpp). Every p-value comes from the test object through
// _pval. A test that fails with an ordinary exception (too few time points for
// its degrees of freedom, a lag it refuses, an error of its library) counts as
// independence, p = 1.0, with one printed line whatever the verbosity; an
// interrupt or an exit goes through.
#include "brindle_utils_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace brindle {

// Applies Python's % operator to the text, so args may be one value or a tuple filling several
// fields, and prints the formatted string.
void print_percent(const char *text, object args) {
    print({nb::str(text).attr("__mod__")(args)});
}

// Gathers the values into a list and unpacks them as a tuple into str.format, so the values fill
// the {} fields in order; for example "exception found: {}. skipping test." with one value prints
// that value's str in place of the braces.
void print_format(const char *text, std::initializer_list<object> args) {
    nb::list values;
    for (const object &a : args) values.append(a);
    print({nb::str(text).attr("format")(*builtin("tuple")(values))});
}

}  // namespace brindle

namespace {

// Docstring of brindleBase.
const char *const kDoc =
    "Search frame of the Brindle-p causal discovery method for multivariate time series.\n\n"
    "For every target variable the search finds the variables whose past carries\n"
    "information about the target's present. Phase 1 grows a candidate parent set by\n"
    "max-min association (greedy forward selection; phase1_alpha regularises it and is\n"
    "no significance level); phase 2 prunes each candidate set to its members whose\n"
    "largest p-value over all conditioning subsets of the other candidates is below 1.\n\n"
    "The conditional independence test object offers set_data(array), run_test(parent,\n"
    "target, cond, tau_max) returning a p-value, and the attribute measure naming it.\n\n"
    "Parameters\n----------\n"
    "dataset : ndarray of shape (T, N)\n    One row per time sample, one column per variable.\n"
    "cond_ind_test : object\n    The conditional independence test.\n"
    "phase1_alpha : float, default 0.2\n    Threshold of phase 1.\n"
    "K : int, default 2\n    How far below the full candidate set phase 1 conditions.\n"
    "tau_max : int, default 1\n    Maximum lag.\n"
    "subsample : float, default 1.0\n    Fraction of the sample positions kept in dataframe_idx.\n"
    "selected_variables : list of int, optional\n    The targets (default: all).\n"
    "selected_parents : list of int, optional\n    Candidate parents of every target.\n"
    "ground_truth : object, optional\n    Stored, not read.\n"
    "verbosity : int, default 0\n    0 silent, 1 progress, 2 one line per test.\n"
    "seed : int, default 0\n    Seed of the subsample's shuffle.\n";

// The dataset goes to the test object first, so a test that refuses the array raises before T, N
// or dataframe_idx change. Unpacking the shape requires exactly two dimensions. Given targets are
// checked against N: any index below 0 or at least N raises ValueError, after the test object
// already holds the new data.
void set_data(const Globals &g, handle self, handle dataset) {
    self.attr("cond_ind_test").attr("set_data")(dataset);
    auto [T, N] = unpack<2>(dataset.attr("shape"));
    object np = g["np"];
    object chosen = self.attr("selected_variables");
    if (!is_none(chosen)) {
        object arr = np.attr("asarray")(chosen);
        // np.any of an empty comparison is False, so an empty selection passes the check.
        bool below = truthy(np.attr("any")(arr.attr("__lt__")(py_int(0))));
        if (below || truthy(np.attr("any")(arr.attr("__ge__")(N))))
            raise(ValueError(), "selected_variables must be within 0..N-1");
    } else {
        // Without a selection, every column 0..N-1 becomes a target, as a Python-int array.
        set_attr(self, "selected_variables", np.attr("arange")(N, "dtype"_a = builtin("int")));
    }
    set_attr(self, "T", T);
    set_attr(self, "N", N);

    // dataframe_idx: a seeded random subset of the sample positions; the
    // tests run on the whole data set the test object holds, at whatever lag
    // a phase asks for.
    int64_t positions = to_int64(T) - 2 * to_int64(self.attr("tau_max"));
    // The positions number T - 2*tau_max, never fewer than zero: T=100 and tau_max=3 give
    // positions 0..93, while T=5 and tau_max=3 give an empty array.
    object idx = np.attr("arange")(py_int(positions > 0 ? positions : 0));
    // A RandomState seeded with self.seed shuffles the positions in place, so equal seeds give
    // equal orders and NumPy's global generator is not touched.
    np.attr("random").attr("RandomState")(self.attr("seed")).attr("shuffle")(idx);
    // int() truncates the product: 94 positions with subsample 0.5 keep 47. With 1.0 all are kept,
    // and a fraction above 1 also keeps all, since the slice stops at the end.
    object keep = builtin("int")(py_int(length(idx)) * self.attr("subsample"));
    object kept = idx[nb::slice(nb::none(), keep, nb::none())];
    set_attr(self, "dataframe_idx", kept);
}

// Every parameter is stored under its own name before _set_data runs, because set_data reads
// cond_ind_test, selected_variables, tau_max, subsample and seed. The dataset itself is not kept
// as an attribute.
void init(handle self, handle dataset, handle cond_ind_test, handle phase1_alpha, handle K,
          handle tau_max, handle subsample, handle selected_variables, handle selected_parents,
          handle ground_truth, handle verbosity, handle seed) {
    set_attr(self, "verbosity", verbosity);
    set_attr(self, "K", K);
    set_attr(self, "tau_max", tau_max);
    set_attr(self, "phase1_alpha", phase1_alpha);
    set_attr(self, "selected_variables", selected_variables);
    set_attr(self, "selected_parents", selected_parents);
    set_attr(self, "cond_ind_test", cond_ind_test);
    set_attr(self, "ground_truth", ground_truth);
    set_attr(self, "subsample", subsample);
    set_attr(self, "seed", seed);
    // Called through the attribute, so a subclass's _set_data is the one used.
    self.attr("_set_data")(dataset);
    // None here marks the estimator as not yet fitted; predict fits when it still finds None.
    set_attr(self, "pvalues_of_edges", none());
}

// Every p-value passes through here. An exception derived from Exception is printed, whatever the
// verbosity, and read as independence (p = 1.0). Anything else, such as KeyboardInterrupt or
// SystemExit, fails matches and is rethrown unchanged.
object pval(handle self, handle parent, handle target, handle cond, handle tau_max) {
    try {
        return self.attr("cond_ind_test").attr("run_test")(parent, target, cond, tau_max);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        brindle::print_format("exception found: {}. skipping test.", {builtin("str")(e.value())});
        return nb::float_(1.0);
    }
}

// Valid names come from get_params(deep=True). Each key is split on "__": keys containing
// "cond_ind_test__" send their second part to the test object, and other keys use their last part,
// so "K" sets K. Unknown names raise ValueError before later keys are handled.
object set_params(handle self, nb::dict kwargs) {
    nb::dict sub;
    object valid = self.attr("get_params")("deep"_a = true);
    for (auto [key, value] : kwargs) {
        object parts = key.attr("split")("__");
        if (contains_text(key, "cond_ind_test__")) {
            // For example cond_ind_test__alpha=0.1 collects alpha=0.1 for the test object rather
            // than setting an attribute here.
            sub[item(parts, 1)] = value;
            continue;
        }
        object name = item(parts, -1);
        if (!truthy(valid.attr("__contains__")(name)))
            raise(ValueError(), "Invalid parameter " + nb::cast<std::string>(name) +
                                    " for estimator " + to_str(self) +
                                    ". Check the list of available parameters with "
                                    "`estimator.get_params().keys()`.");
        // The value is set on the object and recorded in the valid-name mapping, so a later key
        // with the same name is still accepted.
        builtin("setattr")(self, name, value);
        set_item(valid, name, value);
    }
    // A test object takes sub-parameters only when some are given: the
    // system's own test has no set_params.
    if (length(sub) > 0) self.attr("cond_ind_test").attr("set_params")(**sub);
    // Returning self lets calls be chained in scikit-learn style.
    return nb::borrow(self);
}

// fit ignores its dataset argument and runs on the data given at construction, so X here only has
// to be non-None to trigger fitting; its contents are never read.
object predict(handle self, handle X) {
    if (is_none(self.attr("pvalues_of_edges"))) {
        if (is_none(X)) raise(Exception(), "please provide data");
        self.attr("fit")(X);
    }
    // Returns pvalues_of_edges as it stands after fitting; predict itself never checks that
    // fitting set it.
    return self.attr("pvalues_of_edges");
}

// Takes the parameter list from the base classes through super and drops "dataset", so get_params
// and set_params never offer it as a parameter.
object param_names(handle cls, handle klass) {
    nb::list out;
    for (handle name : super_(cls, klass).attr("_get_param_names")())
        if (!eq(name, nb::str("dataset"))) out.append(name);
    return out;
}

}  // namespace

KVX_MODULE(brindle_utils,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.brindle_utils") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_from(m, "sklearn.utils.metaestimators", {"_BaseComposition"});
    import_from(m, "sklearn.base", {"BaseEstimator", "TransformerMixin"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    // The scikit-learn bases supply get_params and the _get_param_names that param_names filters,
    // so brindleBase fits their estimator conventions.
    Class c(m, "brindleBase", {g["_BaseComposition"], g["BaseEstimator"], g["TransformerMixin"]},
            kDoc);
    // The class reference is captured so the classmethod can call super on it.
    auto cls = c.ref();
    c.def("__init__",
          {arg("dataset"), arg_none("cond_ind_test"), arg("phase1_alpha", 0.2), arg("K", 2),
           arg("tau_max", 1), arg("subsample", 1.0), arg_none("selected_variables"),
           arg_none("selected_parents"), arg_none("ground_truth"), arg("verbosity", 0),
           arg("seed", 0)},
          [](handle self, handle dataset, handle test, handle alpha, handle K, handle tau,
             handle subsample, handle targets, handle parents, handle truth, handle verbosity,
             handle seed) {
              init(self, dataset, test, alpha, K, tau, subsample, targets, parents, truth,
                   verbosity, seed);
          })
        .def("_set_data", {arg("dataset")},
             [g](handle self, handle dataset) { set_data(g, self, dataset); })
        .def("set_params", {star_kwargs()},
             [](handle self, nb::dict kwargs) { return set_params(self, kwargs); },
             "Set parameters by name; cond_ind_test__<name> goes to the test object.\n\n"
             "Returns\n-------\nself\n\nRaises\n------\nValueError\n    An unknown name.\n")
        .def("_run_phase1_single", {arg("j"), arg("phase1_alpha"), arg("tau_max", 1)},
             [](handle self, handle j, handle alpha, handle tau) {
                 return brindle::run_phase1_single(self, j, alpha, tau);
             })
        .def("_pval", {arg("parent"), arg("target"), arg("cond"), arg("tau_max")},
             [](handle self, handle p, handle t, handle cond, handle tau) {
                 // _pval is the single gate to the test object; the association and
                 // maximum-p-value helpers registered around it receive self and can reach the
                 // test through it.
                 return pval(self, p, t, cond, tau);
             })
        .def("_assoc", {arg("parent"), arg("target"), arg("cond"), arg("alpha"), arg("tau_max")},
             [](handle self, handle p, handle t, handle cond, handle alpha, handle tau) {
                 return brindle::assoc(self, p, t, cond, alpha, tau);
             })
        .def("_minassoc", {arg("var"), arg("target"), arg("locCPC"), arg("alpha"), arg("tau_max")},
             [](handle self, handle var, handle t, handle cpc, handle alpha, handle tau) {
                 return brindle::minassoc(self, var, t, cpc, alpha, tau);
             })
        .def("run_phase1", {arg("phase1_alpha"), arg("tau_max", 1)},
             [](handle self, handle alpha, handle tau) {
                 return brindle::run_phase1(self, alpha, tau);
             },
             "Phase 1: candidate parents of every target by max-min association.\n\n"
             "Returns\n-------\ndict\n    \"parents\" (target -> candidates in order of "
             "addition) and \"minassocs\".\n")
        .def("run_phase2", {arg("tau_max", 1)},
             [](handle self, handle tau) { return brindle::run_phase2(self, tau); },
             "Phase 2: each candidate's maximum p-value; a maximum of 1 drops it.\n\n"
             "Returns\n-------\ndict\n    \"parents\" (target -> kept candidates) and "
             "\"pvalues\" (target -> parent -> p-value).\n")
        .def("_run_phase2_single", {arg("j"), arg("CPC"), arg("tau_max")},
             [](handle self, handle j, handle cpc, handle tau) {
                 return brindle::run_phase2_single(self, j, cpc, tau);
             })
        .def("_maxpval", {arg("parent"), arg("target"), arg("CPC"), arg("tau_max")},
             [](handle self, handle p, handle t, handle cpc, handle tau) {
                 return brindle::maxpval(self, p, t, cpc, tau);
             })
        .def("fit", {arg("dataset"), arg_none("Y")},
             [](handle self, handle, handle) {
                 // The stored tau_max and phase1_alpha drive both phases, and phase 1 runs before
                 // phase 2 because, per the class docstring, phase 2 prunes the candidate sets
                 // phase 1 grows.
                 self.attr("run_phase1")("tau_max"_a = self.attr("tau_max"),
                                         "phase1_alpha"_a = self.attr("phase1_alpha"));
                 self.attr("run_phase2")("tau_max"_a = self.attr("tau_max"));
                 // fit returns self, as scikit-learn estimators do, so fit and predict can be
                 // chained.
                 return nb::borrow(self);
             },
             "Run both phases on the data given at construction.\n\n"
             "Returns\n-------\nself\n")
        .def("predict", {arg_none("X")},
             [](handle self, handle X) { return predict(self, X); },
             "Return pvalues_of_edges, fitting first when phase 2 has not run.\n\n"
             "Raises\n------\nException\n    Not fitted and X is None.\n")
        .classmethod("_get_param_names", {},
                     [cls](handle klass) { return param_names(cls, klass); });
    c.finish();
}
