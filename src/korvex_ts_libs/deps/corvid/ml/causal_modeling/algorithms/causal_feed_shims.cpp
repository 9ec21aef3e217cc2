// Input adapters of the causal toolkit: the encoder and embedder templates,
// the event aligner (time-stamped events onto an equidistant grid), the
// sliding-window transformer and the standardising PCA embedder.
//
// This source holds the module frame, the shared helpers and the
// registration; the bodies live in causal_feed_shims_align.cpp (aligner),
// causal_feed_shims_windows.cpp (windows and drop rules) and
// causal_feed_shims_pca.cpp (PCA embedder).
#include "causal_feed_shims_parts.hpp"

#include <cmath>

using namespace kvx;
using namespace nb::literals;

namespace feeds {

// Reads the prefix that each class's __init__ sets from the type's name, so a subclass's messages
// carry its own name.
std::string prefix_of(handle self) { return to_str(self.attr("verbose_prefix")); }

// The carriage return sends the cursor back to the start of the line, so consecutive lines
// overwrite one another on a terminal; flush makes each line appear at once.
void print_progress(const std::string &text) {
    builtin("print")(nb::str(text.c_str()), "end"_a = "\r", "flush"_a = true);
}

// Prints a burst of percentage lines in one go and takes no callback. Nothing is printed unless
// verbose is set and total is at least 100, which also keeps step at 1 or more. With total 250,
// step is 2, k runs 0, 2, ..., 248, and the percentages run 0, 1, ..., 100, the last being
// ceil(99.2).
void progress_lines(handle self, const char *phase, int64_t total) {
    if (!truthy(self.attr("verbose")) || total < 100) return;
    const int64_t step = total / 100;
    const std::string head = prefix_of(self) + " (INFO): " + phase + ": ";
    for (int64_t k = 0; k < total; k += step) {
        auto pct = static_cast<int64_t>(std::ceil(100.0 * static_cast<double>(k) /
                                                  static_cast<double>(total)));
        print_progress(head + std::to_string(pct) + "% ");
    }
}

// numpy is looked up in the module's globals at call time.
bool is_ndarray(const Globals &g, handle obj) { return is_instance(obj, g["np"].attr("ndarray")); }

// Builds the text from the message id and its fill-ins. With no instance (the static helpers pass
// None) the text is raised alone; otherwise it gets the instance's prefix and " (ERROR): ".
void fail(const Globals &g, handle kind, handle self, const char *id, std::vector<object> fill_ins) {
    object text = message(g, id, std::move(fill_ins));
    if (is_none(self)) raise(kind, to_str(text));
    raise(kind, prefix_of(self) + " (ERROR): " + to_str(text));
}

// The fill-ins are the caller's label for the value and the offending type's name.
void require_ndarray(const Globals &g, handle self, handle obj, const char *what) {
    if (!is_ndarray(g, obj))
        fail(g, assertion_kind(TypeError()), self, "KORVEXTSLIBS1320E",
             {nb::str(what), builtin("type")(obj).attr("__name__")});
}

// Compares len() of both values, so lists and arrays are handled alike; the fill-ins carry both
// names and both lengths.
void require_same_length(const Globals &g, handle self, const char *a_name, handle a,
                         const char *b_name, handle b) {
    const Py_ssize_t na = length(a), nb_ = length(b);
    if (na != nb_)
        fail(g, assertion_kind(ValueError()), self, "KORVEXTSLIBS1321E",
             {nb::str(a_name), nb::str(b_name), py_int(na), py_int(nb_)});
}

// np.shape also accepts scalars and lists, so a scalar pad compared against a row shape of (3,)
// gives () and fails.
void require_pad_shape(const Globals &g, handle self, handle pad, handle shape, const char *what) {
    object pad_shape = g["np"].attr("shape")(pad);
    if (!eq(pad_shape, shape))
        fail(g, assertion_kind(ValueError()), self, "KORVEXTSLIBS1324E",
             {nb::str(what), builtin("tuple")(shape), pad_shape});
}

}  // namespace feeds

namespace {

using namespace feeds;

// Sets NotImplementedError with no message and throws the pending Python error as a C++ exception.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

// A template class: __init__ takes and ignores anything; the four named
// operations raise NotImplementedError and carry the abstract mark.
void make_template(const Globals &g, handle m, const char *name, const char *doc,
                   std::initializer_list<std::pair<const char *, const char *>> ops) {
    // The base is abc.ABC taken from the globals, so ABC must be set before the first call.
    Class c(m, name, {g["ABC"]}, doc);
    c.def("__init__", {star_args("argv"), star_kwargs("kwargs")}, [](handle, nb::tuple, nb::dict) {},
          " ");
    for (auto &[op, op_doc] : ops)
        c.def(op, {star_args("argv"), star_kwargs("kwargs")},
              [](handle, nb::tuple, nb::dict) { not_implemented(); }, op_doc);
    object cls = c.finish();
    // abstractmethod marks each stored function in place. ABCMeta computed __abstractmethods__
    // when the class was created, before these marks existed, so update_abstractmethods has to
    // recompute it. After that the template itself cannot be instantiated, and a subclass can be
    // instantiated only when it overrides every listed operation.
    object abstract = g["abc"].attr("abstractmethod");
    for (auto &[op, op_doc] : ops) abstract(item(cls.attr("__dict__"), op));
    g["abc"].attr("update_abstractmethods")(cls);
}

}  // namespace

KVX_MODULE(causal_feed_shims,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.causal_feed_shims") {
    // The lambdas below capture g by value and look names up in the module's globals when they are
    // called, so the names set here are resolved at call time.
    Globals g(m);
    import_as(m, "abc", "abc");
    import_as(m, "sys", "sys");
    import_as(m, "numpy", "np");
    import_from(m, "copy", {"deepcopy"});
    import_from(m, "sklearn.preprocessing", {"StandardScaler"});
    import_from(m, "sklearn.decomposition", {"PCA"});
    import_as(m, "pickle", "pickle");
    import_as(m, "json", "json");
    import_as(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.util", "util");
    import("korvex_ts_libs.deps.corvid");
    // The top package is stored under its own name; TimeSeries and chronoseq are reached from it
    // through attributes.
    g.set("korvex_ts_libs", import("korvex_ts_libs"));
    import_from(m, "math", {"floor"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    g.set("ABC", g["abc"].attr("ABC"));
    // -1 marks padded slots in the index arrays returned by the aligner and the windower.
    g.set("PADDING_INDEX_MARKER", py_int(-1));
    // Column name under which the aligner's TimeSeries output carries the grid times.
    g.set("CORVID_TIMESTAMP_COLNAME", nb::str("timestamps"));

    make_template(g, m, "InputAdapterRawToEncoded",
                  "Main user-application adapter template for extracting/transforming raw data "
                  "(e.g. json)\n    to an encoded format (e.g., one-hot)\n    ",
                  {{"fit", "Perform fitting of any internal encoder parameters (e.g. "
                           "dictionaries), if needed"},
                   {"encode", "Perform encoding, return encoded data"},
                   {"save", "Method to save encoder parameters"},
                   {"load", "Method to load encoder parameters"}});
    // staticPCAEmbedder below derives from this template through its global name, so this
    // registration must come first.
    make_template(g, m, "embedder",
                  "adapter abstraction for transforming encoded data to vectors in an embedding "
                  "space. These may include\n    static embeddings (single encoded vector --> "
                  "single embedded vector), or contextualized\n    embeddings (multiple encoded "
                  "vectors --> single embedded vector)\n    ",
                  {{"fit", "Perform fitting of internal parameters"},
                   {"transform", "Perform embedding, return transformed data"},
                   {"save", "Method to save parameters"},
                   {"load", "Method to loadparameters"}});

    // --- staticPCAEmbedder
    // transform before fit or load: an AssertionError that is also scikit-learn's
    // NotFittedError (a ValueError), so callers that catch any of them keep working
    Class nf(m, "_NotFittedAssertionError",
             {assertion_kind(ValueError()), import("sklearn.exceptions").attr("NotFittedError")},
             "The embedder has no fitted parameters yet (call fit() or load() first).");
    // Finished before the embedder so that transform can find it by name in the globals.
    nf.finish();
    Class p(m, "staticPCAEmbedder", {g["embedder"]}, "\n    Implements linear PCA projection\n    ");
    // fit and transform share one routine and differ only in do_fit, so fitting also returns the
    // projection of X.
    p.def("__init__", {arg("orig_dim"), arg("proj_dim"), arg("standardize", true), arg("verbose", true)},
          [g](handle self, handle o, handle pd, handle st, handle v) { pca_init(g, self, o, pd, st, v); })
        .def("_flatten_fit_transform", {arg("X"), arg("do_fit")},
             [g](handle self, handle X, handle f) { return pca_flatten_fit_transform(g, self, X, f); })
        .def("fit", {arg("X")},
             [g](handle self, handle X) { return pca_flatten_fit_transform(g, self, X, nb::bool_(true)); },
             "Sets internal params needed to transform()\n\nParameters\n----------\nX : array-like, "
             "at least 2-D\n    Vectors along the last axis.\n\nReturns\n-------\nnumpy.ndarray\n"
             "    X projected: the leading axes, then proj_dim.\n")
        .def("transform", {arg("X")},
             [g](handle self, handle X) {
                 // transform refuses while pcaobj is None. Raising through fail with this class as
                 // the kind gives the message the instance's prefix.
                 if (is_none(self.attr("pcaobj")))
                     fail(g, g["_NotFittedAssertionError"], self, "KORVEXTSLIBS1333E");
                 return pca_flatten_fit_transform(g, self, X, nb::bool_(false));
             },
             "Performs PCA transform using previously fitted parameters\n\nParameters\n----------\n"
             "X : array-like, at least 2-D\n\nReturns\n-------\nnumpy.ndarray\n")
        .def("_load_params", {arg("f"), arg("legacy_pickle", false)},
             [g](handle self, handle f, handle lp) { pca_load_params(g, self, f, lp); },
             "internal routine")
        .def("_dump_params", {arg("f")}, [g](handle self, handle f) { pca_dump_params(g, self, f); },
             "internal routine")
        .def("save", {arg("f")}, [g](handle self, handle f) { pca_save(g, self, f); },
             "Stores internal parameters to file\n\nParameters\n----------\nf : file handle "
             "(obtained via open()) OR file name (string)\n    Written as one line of JSON "
             "(UTF-8) per save.\n")
        .def("load", {arg("f"), arg("legacy_pickle", false)},
             [g](handle self, handle f, handle lp) { pca_load(g, self, f, lp); },
             "Loads internal parameters saved by save().\n\nParameters\n----------\nf : file handle "
             "OR file name (string)\nlegacy_pickle : bool, default False\n    Read the older "
             "pickled form instead, as plain data and the scikit-learn PCA and\n    "
             "StandardScaler objects of the parameters (trusted files only).\n");
    // Overriding fit, transform, save and load covers every abstract operation of embedder, so
    // this class can be instantiated.
    p.finish();

    // --- timeStampedToTimeEquidistant
    register_grid_view(m);
    // _GridView is registered just before this class, because a caller-supplied bucket function
    // receives an instance of it.
    Class a(m, "timeStampedToTimeEquidistant", {},
            " INPUT: array of events at arbitrary time stamps\n        OUTPUT: time-equidistant "
            "array of events\n        This class aligns the events' time stamps with an "
            "equidistant time grid, and reconciles\n        collisions.\n    ");
    // Cap on emitted grid points per call. It is read through the instance, so an instance or
    // subclass attribute of the same name replaces it.
    a.constant("MAX_ALIGNED_POINTS", py_int(20000000));
    // Defaults are resolved in aligner_init. The static functions below are also the objects that
    // alignment compares by identity to decide whether to use the compiled kernels.
    a.def("__init__", {arg("time_resolution"), arg("padding_object"), arg_none("reconciliation_func"),
                       arg_none("bucket_assignment_func"), arg("verbose", true)},
          [](handle self, handle r, handle p, handle rf, handle bf, handle v) {
              aligner_init(self, r, p, rf, bf, v);
          })
        .def("transform", {arg("events"), arg("timestamp_list"), arg_none("drop_n_consecutive_paddings")},
             [g](handle self, handle e, handle t, handle d) { return aligner_transform(g, self, e, t, d); },
             "Align events onto the equidistant grid.\n\nParameters\n----------\nevents : "
             "TimeSeries, list or numpy.ndarray\n    One event per time stamp (an event may be a "
             "row).\ntimestamp_list : list or numpy.ndarray, or None for a TimeSeries\n    "
             "Numeric time stamps in ascending order, one per event.\n"
             "drop_n_consecutive_paddings : int, optional\n    A run of consecutive padding "
             "points keeps its first N - 1 points.\n\nReturns\n-------\ntuple\n    (aligned "
             "events, grid times, input indexes with -1 at padded points), or for a\n    "
             "TimeSeries the pair (aligned series, input indexes).\n")
        .def("_transform_ts", {arg("event_ts"), arg_none("drop_n_consecutive_paddings")},
             [g](handle self, handle e, handle d) { return aligner_transform_ts(g, self, e, d); })
        .staticmethod("_default_reconciliation_function",
                      {arg("target_timestamp"), arg("candidates"), arg("timestamps")},
                      [g](handle t, handle c, handle s) { return reconcile_nearest(g, t, c, s); },
                      "Reconcile colliding candidates of one bucket.\n\nThe winner is the closest "
                      "in time to the bucket's grid time (the first of equally\nclose ones).\n\n"
                      "Returns\n-------\nnumpy.integer\n    Position of the winner among the candidates.\n")
        .staticmethod("_min_distance_bucket_assignment_function", {arg("grid"), arg("timestamp")},
                      [](handle grid, handle t) { return bucket_nearest(grid, t); },
                      "Bucket of a time stamp: the grid point closest in time, from the left or "
                      "from the right\n(halfway cases go to the even point).\n\nReturns\n-------\nint\n")
        .staticmethod("_causal_bucket_assignment_function", {arg("grid"), arg("timestamp")},
                      [](handle grid, handle t) { return bucket_causal(grid, t); },
                      "Bucket of a time stamp: find the closest PRECEDING grid point (at or "
                      "before the time stamp).\n\nReturns\n-------\nint\n")
        .staticmethod("_sort_events_by_time", {arg("event_list"), arg("timestamp_list")},
                      [g](handle e, handle t) { return sort_events_by_time(g, e, t); },
                      "Sort events by time (stable).\n\nReturns\n-------\ntuple\n    (events, time "
                      "stamps, idx_srt: 0-based indexes wrt original ordering)\n")
        .staticmethod("_is_sorted_ascending", {arg("x")},
                      [g](handle x) { return is_sorted_ascending(g, x); },
                      "True when no element is smaller than the one before it.")
        .def("_align_with_reconciliation_func",
             {arg("event_list"), arg("timestamp_list"), arg_none("drop_n_consecutive_paddings")},
             [g](handle self, handle e, handle t, handle d) { return align(g, self, e, t, d); });
    a.finish();

    // --- timeEquidistantToWindowed
    Class w(m, "timeEquidistantToWindowed", {},
            " INPUT: array of (time-equidistant) events; window length\n        OUTPUT: array of "
            "window slices created by running window through the linear input\n    ");
    // The class reference is passed to drop_all_zero_windows and windows_fit alongside the
    // instance.
    auto wcls = w.ref();
    // PADDING_INDEX_MARKER repeats the module's -1, so the windower's index arrays use the same
    // marker as the aligner's.
    w.constant("PADDING_MODE_NOPADDING", nb::str("nopadding"))
        .constant("PADDING_MODE_HEADPADDING", nb::str("headpadding"))
        .constant("PADDING_MODE_TAILPADDING", nb::str("tailnopadding"))
        .constant("PADDING_INDEX_MARKER", py_int(-1))
        .constant("MAX_WINDOW_SLOTS", py_int(1000000000));
    // The step is stored as wstep, not as step; none of the arguments are checked here.
    w.def("__init__", {arg("wlen"), arg("step", 1), arg("padding_mode", "nopadding"), arg("verbose", true)},
          [](handle self, handle wlen, handle step, handle mode, handle verbose) {
              set_attr(self, "verbose", verbose);
              // The prefix is the runtime type's name, so messages from a subclass carry that
              // subclass's name.
              set_attr(self, "verbose_prefix", self.type().attr("__name__"));
              set_attr(self, "wlen", wlen);
              set_attr(self, "wstep", step);
              set_attr(self, "padding_mode", mode);
          })
        .def("_drop_all_zero_windows", {arg("idx")},
             [g, wcls](handle self, handle idx) { return drop_all_zero_windows(g, wcls, self, idx); })
        .def("_drop_full_pad_windows", {arg("d"), arg("zeroobj"), arg_none("idx")},
             [g](handle self, handle d, handle z, handle idx) {
                 return drop_full_pad_windows(g, self, d, z, idx);
             })
        .def("_drop_nth_zero_windows_index_based", {arg("d"), arg("n"), arg("zeroobj"), arg_none("idx")},
             [g](handle self, handle d, handle n, handle z, handle idx) {
                 return drop_nth_windows(g, self, d, n, z, idx);
             })
        .def("_grep_data_by_index", {arg("d"), arg("idx"), arg_none("zeroobj")},
             [g](handle self, handle d, handle idx, handle z) { return grep_data_by_index(g, self, d, idx, z); })
        .def("getOriginalIndexes", {}, [](handle self) { return self.attr("_fitted_index_array"); },
             "The window index array of the last fit (the stored array itself).\n\nReturns\n"
             "-------\nnumpy.ndarray\n    [windows, wlen]: input rows, -1 at padded slots.\n")
        .def("fit", {arg("x"), arg_none("zeroobj"), arg("dropz", false), arg("drop_non_head", false),
                     arg("drop_non_tail", false)},
             [g, wcls](handle self, handle x, handle z, handle dz, handle dh, handle dt) {
                 return windows_fit(g, wcls, self, x, z, dz, dh, dt);
             },
             "Cut the sequence into sliding windows.\n\nParameters\n----------\nx : numpy.ndarray "
             "or TimeSeries\n    Samples along the first axis.\nzeroobj : list or array, optional\n"
             "    Padding object of one sample (float64 zeros by default).\ndropz, drop_non_head, "
             "drop_non_tail : bool\n    Drop windows of padding only, with padding in the first "
             "slot, in the last slot. A slot is padding when the windower padded it or when it "
             "equals the padding object in every feature.\n\nReturns\n"
             "-------\nnumpy.ndarray\n    [windows, wlen, ...sample shape].\n\nRaises\n------\n"
             "ValueError\n    When the windows would hold more than MAX_WINDOW_SLOTS slots in all "
             "(checked before\n    anything is allocated).\n");
    w.finish();
}
