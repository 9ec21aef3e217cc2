// Brindle: causal discovery for multivariate time series (Brindle-p), and the
// conversion of tables, arrays and series into its input table.
//
// fit runs one brindleBase search per variable (that variable the only
// target), gathers the phase results, and writes the causal graph matrix
// A_pred: A_pred[effect, cause] = 1 for every parent kept by phase 2 whose
// p-value is at most beta. The exports draw one edge per 1, cause -> effect.
// Without a test object of its own, each fit makes a new CondIndepTest, so
// fits never share data. networkx and graphviz are imported on first export;
// the graphviz graph is built as source text (rendering it is the caller's
// business), with every label turned into its text.
#include <kvx/runtime.hpp>

#include <utility>

using namespace kvx;
using namespace nb::literals;

namespace {

const char *const kBrindleDoc =
    "Brindle-p: a two-step causal discovery method for large-scale time-series data.\n\n"
    "The first phase detects the possible causes of each series with conditional\n"
    "independence tests; the second prunes them to remove false positives. By default\n"
    "the independence test is CondIndepTest (lagged partial correlation).\n\n"
    "Attributes (after fit)\n----------------------\n"
    "vars : the input's column labels\n"
    "A_pred : ndarray of int, shape (n, n)\n    A_pred[i, j] = 1 when variable j causes "
    "variable i.\n";

// a <= b in the interpreter's comparison (a NaN compares false).
bool at_most(handle a, handle b) {
    // PyObject_RichCompareBool returns -1 on error, 1 for true and 0 for false. A p-value of
    // exactly beta counts as at most beta (0.05 <= 0.05 keeps the parent), while a NaN p-value
    // drops it.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void fit_target(const Globals &g, handle self, handle dataset, handle test, handle target,
                handle K, handle verbosity, handle phase1_alpha, handle tau_max, handle seed,
                handle phase1_results, handle phase2_results) {
    // A one-element selected_variables list limits each search to this single target, so a fit
    // runs as many searches as there are columns.
    nb::list only;
    only.append(target);
    object search = g["brindleBase"](
        "dataset"_a = dataset, "cond_ind_test"_a = test, "K"_a = K, "verbosity"_a = verbosity,
        "phase1_alpha"_a = phase1_alpha, "selected_variables"_a = only,
        "selected_parents"_a = none(), "seed"_a = seed);
    // self.brindle is replaced at every target, so after fit it holds the search for the last
    // column only.
    set_attr(self, "brindle", search);
    // Phase 1 reads phase1_alpha back from the search object rather than using the argument
    // directly. Phase 2 runs on the same search afterwards, after phase 1 has finished.
    object phase1 = search.attr("run_phase1")(search.attr("phase1_alpha"), "tau_max"_a = tau_max);
    // update merges this target's entries into the shared result dicts. fit later looks them up by
    // target, so each phase 2 result must contain that target as a key.
    item(phase1_results, "CPC").attr("update")(item(phase1, "parents"));
    item(phase1_results, "minassocs").attr("update")(item(phase1, "minassocs"));
    object phase2 = search.attr("run_phase2")("tau_max"_a = tau_max);
    item(phase2_results, "trimmed_CPC").attr("update")(item(phase2, "parents"));
    item(phase2_results, "pvalues").attr("update")(item(phase2, "pvalues"));
}

// The search settings, checked before any search runs (tau_max is the test's own).
void check_settings(const Globals &g, handle cond_ind_test, handle K, handle phase1_alpha,
                    handle beta) {
    // numbers.Integral accepts a Python int (and bool, its subclass) but rejects 2.0.
    // numbers.Real, below, accepts both 1 and 0.2.
    object numbers = import("numbers");
    if (!is_instance(K, numbers.attr("Integral")))
        raise_message(g, TypeError(), "KORVEXTSLIBS1415E", {builtin("repr")(K)});
    for (auto [name, value] : {std::pair<const char *, handle>{"phase1_alpha", phase1_alpha},
                               {"beta", beta}})
        if (!is_instance(value, numbers.attr("Real")))
            raise_message(g, TypeError(), "KORVEXTSLIBS1416E", {nb::str(name), builtin("repr")(value)});
    // The test is checked by shape, not type: any object with set_data and run_test attributes
    // passes, and None selects the default test in fit.
    if (!is_none(cond_ind_test) &&
        (!has_attr(cond_ind_test, "set_data") || !has_attr(cond_ind_test, "run_test")))
        raise_message(g, TypeError(), "KORVEXTSLIBS1417E", {builtin("repr")(cond_ind_test)});
}

object fit(const Globals &g, handle self, handle data, handle cond_ind_test, handle K,
           handle verbosity, handle phase1_alpha, handle beta, handle tau_max, handle seed) {
    object np = g["np"];
    // Only an object with columns and to_numpy gets past this check, so a bare numpy array is
    // rejected here; BrindleInputDatatypeAdapter.from_data turns arrays into a table first.
    if (!has_attr(data, "columns") || !has_attr(data, "to_numpy"))
        raise_message(g, TypeError(), "KORVEXTSLIBS1201E", {builtin("type")(data)});
    g["check_table"](data, "data");  // a column of texts is named before the conversion
    check_settings(g, cond_ind_test, K, phase1_alpha, beta);
    // The labels are stored before the numeric conversion, and the graph exports use them as node
    // names in column order.
    set_attr(self, "vars", data.attr("columns"));
    object dataset = data.attr("to_numpy")().attr("astype")(builtin("float"));
    // n is the number of columns, one per variable. targets is then 0 through n-1, so a 4-column
    // table gives targets 0, 1, 2, 3.
    object n = item(dataset.attr("shape"), 1);
    object targets = np.attr("arange")(n);
    set_attr(self, "targets", targets);
    // Fresh result dicts on every fit mean a second fit replaces the first one's results rather
    // than merging with them.
    nb::dict phase1, phase2;
    phase1["CPC"] = nb::dict();
    phase1["minassocs"] = nb::dict();
    phase2["trimmed_CPC"] = nb::dict();
    phase2["pvalues"] = nb::dict();
    set_attr(self, "brindle_parcorr_phase1_results", phase1);
    set_attr(self, "brindle_parcorr_phase2_results", phase2);

    // When a test is given, that one object serves every target of this fit, and any later fit it
    // is passed to.
    object test = is_none(cond_ind_test) ? g["CondIndepTest"]() : nb::borrow(cond_ind_test);
    for (handle target : targets)
        fit_target(g, self, dataset, test, target, K, verbosity, phase1_alpha, tau_max, seed,
                   phase1, phase2);

    // A_pred is rebuilt from zeros on each fit, so only edges from this fit remain.
    object A = np.attr("zeros")(nb::make_tuple(n, n), "dtype"_a = builtin("int"));
    for (handle target : targets) {
        object kept = item(item(phase2, "trimmed_CPC"), target);
        object p = item(item(phase2, "pvalues"), target);
        nb::list parents;
        // Each kept parent must be a key of this target's p-value dict. With integer parents, for
        // target 2 with kept parents 0 and 3 at p-values 0.01 and 0.2 and beta 0.05, only parent 0
        // survives, giving A_pred[2, 0] = 1.
        for (handle parent : kept)
            if (at_most(item(p, parent), beta)) parents.append(parent);
        // A list as the column index sets every listed column of the target's row at once; an
        // empty list sets nothing, so the row stays all zeros.
        set_item(A, nb::make_tuple(target, parents), py_int(1));
    }
    set_attr(self, "A_pred", A);
    return nb::borrow(self);
}

// Calls add_node(label) for every variable and add_edge(cause, effect) for every 1.
template <typename Node, typename Edge>
void walk_graph(handle self, Node &&add_node, Edge &&add_edge) {
    object labels = self.attr("vars");
    object A = self.attr("A_pred");
    Py_ssize_t n = length(labels);
    // Nodes are added before edges, so a variable with no causes or effects still appears in the
    // graph.
    for (Py_ssize_t i = 0; i < n; ++i) add_node(item(labels, (int64_t)i));
    // Rows are effects and columns are causes, so A[effect, cause] == 1 becomes an edge from cause
    // to effect; the scan makes n*n element comparisons.
    for (Py_ssize_t effect = 0; effect < n; ++effect)
        for (Py_ssize_t cause = 0; cause < n; ++cause)
            if (eq(item(A, nb::make_tuple(effect, cause)), py_int(1)))
                add_edge(item(labels, (int64_t)cause), item(labels, (int64_t)effect));
}

object as_networkx(handle self) {
    // networkx is imported at call time, so the module loads without it and only the export fails
    // when it is absent.
    object graph = import("networkx").attr("DiGraph")();
    walk_graph(
        self, [&](handle label) { graph.attr("add_node")(label); },
        [&](handle cause, handle effect) { graph.attr("add_edge")(cause, effect); });
    return graph;
}

object as_graphviz(handle self) {
    object dot = import("graphviz").attr("Digraph")();
    // Each label is converted with str before it reaches graphviz, so a numeric column label 0
    // becomes the node name "0".
    object str = builtin("str");
    walk_graph(
        self, [&](handle label) { dot.attr("node")(str(label)); },
        [&](handle cause, handle effect) { dot.attr("edge")(str(cause), str(effect)); });
    return dot;
}

// ---------------------------------------------------------------------------
// Input conversion

object from_dataframe(handle data, handle ts_column) {
    // Without a timestamp column the caller's own frame is returned, not a copy.
    if (is_none(ts_column)) return nb::borrow(data);
    // Popping from a copy keeps the caller's frame intact; pandas pop raises KeyError when the
    // label is not a column.
    object copy = data.attr("copy")();
    copy.attr("pop")(ts_column);
    return copy;
}

object from_timeseries(handle data, handle ts_column) {
    return from_dataframe(data.attr("to_df")(), ts_column);
}

object from_array(const Globals &g, handle data, handle ts_column) {
    object np = g["np"];
    object copy = np.attr("copy")(data);
    // Here ts_column is a column position, not a label. The resulting DataFrame gets fresh labels
    // 0 to k-1, so after deleting column 1 of 4, the original columns 0, 2 and 3 are labelled 0, 1
    // and 2.
    if (!is_none(ts_column))
        copy = np.attr("delete")(copy, builtin("int")(ts_column), "axis"_a = 1);
    return g["pd"].attr("DataFrame")(copy);
}

// The series class of the time-series package, or None when it is not there.
object series_class() {
    // Import and attribute failures mean the package is not there and give None, so from_data
    // still handles tables and arrays; any other error propagates.
    try {
        return import("korvex_ts_libs.deps.corvid.data_structures.chronoseq.TimeSeries")
            .attr("TimeSeries");
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return none();
        throw;
    }
}

object from_data(const Globals &g, handle data, handle ts_column) {
    // DataFrame is tested first, then ndarray, then the series class. Only a series falls back to
    // a "timestamp" column when ts_column is None.
    if (is_instance(data, g["pd"].attr("DataFrame"))) return from_dataframe(data, ts_column);
    if (is_instance(data, g["np"].attr("ndarray"))) return from_array(g, data, ts_column);
    object series = series_class();
    if (!is_none(series) && is_instance(data, series))
        return from_timeseries(data, is_none(ts_column) ? object(nb::str("timestamp"))
                                                        : nb::borrow(ts_column));
    raise_message(g, TypeError(), "KORVEXTSLIBS0403E", {builtin("type")(data)});
}

}  // namespace

KVX_MODULE(Brindle, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.Brindle") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import("korvex_ts_libs.deps.corvid");
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.estimators",
                {"CausalityEstimator"});
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.brindle_utils",
                {"brindleBase"});
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest",
                {"CondIndepTest"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table"});

    // Brindle derives from CausalityEstimator, and __init__ only runs that base initializer, so
    // vars, targets, A_pred and the phase results exist only after fit.
    Class c(m, "Brindle", {g["CausalityEstimator"]}, kBrindleDoc);
    auto cls = c.ref();
    c.def("__init__", {}, [cls](handle self) { super_(cls, self).attr("__init__")(); })
        .def("fit",
             {arg("data"), arg_none("cond_ind_test"), arg("K", 2), arg("verbosity", 0),
              arg("phase1_alpha", 0.2), arg("beta", 0.05), arg("tau_max", 1), arg("seed", 0)},
             [g](handle self, handle data, handle test, handle K, handle verbosity, handle alpha,
                 handle beta, handle tau, handle seed) {
                 // fit returns self, so construction and fitting can be chained in one expression.
                 return fit(g, self, data, test, K, verbosity, alpha, beta, tau, seed);
             },
             "Discover the causal graph of the table's columns.\n\n"
             "Parameters\n----------\ndata : pandas.DataFrame\n"
             "    One column per variable, one row per time step, in time order.\n"
             "cond_ind_test : object, optional\n"
             "    The independence test; default a new CondIndepTest for this fit.\n"
             "K : int, default 2\n    Phase 1 conditions on subsets down to K below the "
             "candidate set.\nverbosity : int, default 0\nphase1_alpha : float, default 0.2\n"
             "beta : float, default 0.05\n    A kept parent with p-value <= beta is a cause.\n"
             "tau_max : int, default 1\n    Maximum lag.\nseed : int, default 0\n\n"
             "Returns\n-------\nself\n")
        .def("get_weighted_causes", {star_args("argv"), star_kwargs("kwargs")},
             [](handle, nb::tuple, nb::dict) {}, "Not Implemented")
        .def("causalgraph_as_adjmatrix", {},
             [](handle self) { return self.attr("A_pred"); },
             "Return the causal graph matrix A_pred itself (rows effects, columns causes).")
        .def("causalgraph_as_networkx", {}, [](handle self) { return as_networkx(self); },
             "Return the fitted graph as a networkx DiGraph, edges from cause to effect.")
        .def("causalgraph_as_graphviz", {}, [](handle self) { return as_graphviz(self); },
             "Return the fitted graph as a graphviz Digraph (labels as text), edges from "
             "cause to effect.");
    c.finish();

    // The adapter holds no state; every method is static and returns a new table or, for
    // from_dataframe without ts_column, the input itself.
    Class a(m, "BrindleInputDatatypeAdapter", {builtin("object")},
            "Namespace for a collection of static methods which, given a representation of\n"
            "multivariate time-series data and the location of the time stamps in it, return\n"
            "the time series as a table for internal use by the Brindle algorithm.\n");
    // ts_column is optional everywhere except the from_timeseries method, which needs it
    // explicitly even though from_data supplies "timestamp" for series.
    a.staticmethod("from_dataframe", {arg("data"), arg_none("ts_column")},
                   [](handle data, handle ts) { return from_dataframe(data, ts); },
                   "Accept data as pandas dataframe")
        .staticmethod("from_timeseries", {arg("data"), arg("ts_column")},
                      [](handle data, handle ts) { return from_timeseries(data, ts); },
                      "Accept data as korvex_ts_libs.deps.corvid object")
        .staticmethod("from_array", {arg("data"), arg_none("ts_column")},
                      [g](handle data, handle ts) { return from_array(g, data, ts); },
                      "Accept data as numpy array")
        .staticmethod("from_data", {arg("data"), arg_none("ts_column")},
                      [g](handle data, handle ts) { return from_data(g, data, ts); },
                      "Process a korvex_ts_libs.deps.corvid TimeSeries, a pandas DataFrame or a "
                      "numpy ndarray into the table the Brindle algorithm needs.\n\n"
                      "Raises\n------\nTypeError\n    Any other type of data.\n");
    a.finish();
}
