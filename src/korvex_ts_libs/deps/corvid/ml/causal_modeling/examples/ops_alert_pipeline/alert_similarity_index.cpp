// The alert-window similarity index: a partitioned database of windowed alert
// embeddings and a maximum-mean-discrepancy search that ranks past windows
// against a query window. This source holds the module start-up, the
// constructor, the alert loading and query pool, the encoding back-ends and the
// distance routine; the database build, the cache file, the searches and the
// cache-builder program have sources of their own.
#include "alert_similarity_index_parts.hpp"

using namespace nanobind::literals;

namespace asi {

// The trailing dot lets `bound` append a bare module name to form a full import path.
const char *const kPipeline =
    "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.";

// The values always go to `%` as a tuple. For example, fmt("(%d vs. %d)", {3, 4}) gives "(3 vs.
// 4)"; a single value that is itself a tuple still counts as one item.
object fmt(const char *text, std::initializer_list<object> values) {
    nb::list items;
    for (const object &v : values) items.append(v);
    return nb::str(text).attr("__mod__")(nb::tuple(items));
}

// With no values the text is printed unformatted, so a literal "%" in it is not read as a
// directive.
void say(const char *text, std::initializer_list<object> values) {
    print({values.size() ? fmt(text, values) : nb::str(text)});
}

// Failed preconditions surface as an AssertionError with an empty message, not as a typed error.
void require(bool cond) {
    if (!cond) raise(nb::handle(PyExc_AssertionError), nb::str(""));
}

bool verbose(handle self) { return truthy(self.attr("verbose")); }

namespace {

// A name of another pipeline module, imported when first needed (the
// embedding services load TensorFlow) and then kept in the module globals,
// where tests and callers may also put their own.
object bound(const Globals &g, const char *name, const char *module) {
    // A name already present in the globals wins, so the pipeline module is imported only when
    // nothing was put there first.
    if (!g.has(name)) g.set(name, import((std::string(kPipeline) + module).c_str()).attr(name));
    return g[name];
}

}  // namespace

object filter_alerts(const Globals &g) {
    return bound(g, "filter_alerts", "halyard_features_cli_runner");
}

namespace {

// The entries of a mapping that name ordinary (positional-or-keyword)
// parameters of a callable, in parameter order.
object filter_argdict(const Globals &g, handle dict_to_filter, handle func) {
    // Only POSITIONAL_OR_KEYWORD parameters are matched. Keyword-only, *args and **kwargs
    // parameters are skipped, so entries naming them are dropped along with entries that name no
    // parameter.
    object inspect = g["inspect"];
    object ordinary = inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
    nb::dict out;
    for (handle p : inspect.attr("signature")(func).attr("parameters").attr("values")()) {
        if (!eq(p.attr("kind"), ordinary)) continue;
        object name = p.attr("name");
        // `PySequence_Contains` returns -1 when the membership test itself fails. That pending
        // Python error is rethrown rather than the name being treated as absent.
        if (PySequence_Contains(dict_to_filter.ptr(), name.ptr()) == 1)
            out[name] = item(dict_to_filter, name);
        else if (PyErr_Occurred())
            rethrow();
    }
    return out;
}

// The file name and flag come as Python objects; the count printed is the length of whatever
// `load_json` returned.
object load_alerts(handle fn, handle verbose_flag) {
    object alerts = load_json(fn);
    if (truthy(verbose_flag))
        print({nb::str("INFO: Loaded ") + nb::str(builtin("str")(py_int(length(alerts)))) +
               nb::str(" alerts from ") + nb::str(builtin("str")(fn))});
    return alerts;
}

void setup_query_constraints(const Globals &g, handle self, handle query_constraints) {
    bool talk = verbose(self);
    if (talk) say("INFO: Setting up query database:");
    object master = self.attr("alerts_mastercopy");
    require(!is_none(master));
    // The pool starts as a deep copy of the master list, so neither the filter nor the sort below
    // changes `alerts_mastercopy`.
    object pool = g["deepcopy"](master);
    set_attr(self, "alerts_for_query", pool);
    if (!is_none(query_constraints)) {
        nb::dict constraints;
        // For example, " host: a , sev:3" gives {"host": "a", "sev": "3"}. Values stay strings, a
        // repeated key keeps its last value, and an empty key or value fails `require`.
        for (handle piece : query_constraints.attr("split")(",")) {
            auto [key, value] = unpack<2>(piece.attr("strip")().attr("split")(":"));
            key = key.attr("strip")();
            value = value.attr("strip")();
            require(length(key) > 0 && length(value) > 0);
            constraints[key] = value;
        }
        if (talk) {
            say("INFO: User-supplied Query constraints: %s", {nb::borrow(query_constraints)});
            say("INFO: Now filtering alert pool for queries...");
        }
        // The pool is replaced only when constraints were given; without them the copy is sorted
        // as is.
        pool = filter_alerts(g)(pool, constraints, "verbose"_a = self.attr("verbose"));
        set_attr(self, "alerts_for_query", pool);
    }
    if (talk) say("INFO: Sorting query alerts");
    object timefield = self.attr("timefield");
    nb::list stamps;
    for (handle a : pool) stamps.append(item(item(a, timefield), "epoch_time"));
    object np = g["np"];
    // A stable argsort on float64 epoch times keeps equal times in pool order. For example, stamps
    // [30, 10, 10] give order [1, 2, 0].
    object order = np.attr("argsort")(np.attr("asarray")(stamps, "dtype"_a = "float64"),
                                      "kind"_a = "stable");
    nb::list sorted_pool, sorted_stamps;
    for (handle i : order) {
        sorted_pool.append(item(pool, i));
        sorted_stamps.append(item(stamps, i));
    }
    set_attr(self, "alerts_for_query", sorted_pool);
    // The alerts and this times array stay parallel: index i of one belongs to index i of the
    // other.
    set_attr(self, "sorted_query_alert_times", np.attr("asarray")(sorted_stamps));
    // The empty check comes after sorting, which succeeds on an empty pool. The stored empty lists
    // remain when the ValueError is raised.
    if (length(sorted_pool) == 0)
        raise(ValueError(), "ERROR: no alerts left after filtering! Check constraints?");
}

// Query rows into the database's projected space. A width that is not the
// projection's input width means the cache was built with another encoding.
object project(const Globals &g, handle self, object vectors) {
    object pca = self.attr("pca");
    // Without a fitted PCA the rows are returned exactly as given, not even converted to an array.
    if (is_none(pca)) return vectors;
    object np = g["np"];
    vectors = np.attr("asarray")(vectors);
    int64_t width = to_int64(item(vectors.attr("shape"), -1));
    // Column 1 of `components_` is the projection's input width; only the last axis of the query
    // rows is compared with it.
    int64_t expected = to_int64(item(pca.attr("components_").attr("shape"), 1));
    if (width != expected)
        raise(RuntimeError(), to_str(fmt("ERROR: Query vs. DB encoding dimensions (%d vs. %d) "
                                         "differ! (wrong cache?)",
                                         {py_int(width), py_int(expected)})));
    object out = pca.attr("transform")(vectors);
    // The slice keeps the first `pca_dim` components on the last axis; a None `pca_dim` keeps them
    // all. For example, with 50 components, rows of shape (7, 128) project to (7, 50) and with
    // `pca_dim` 10 are cut to (7, 10).
    return item(out, nb::make_tuple(nb::ellipsis(),
                                    builtin("slice")(none(), self.attr("pca_dim"))));
}

object get_embeddings(const Globals &g, handle self, handle query_alerts) {
    // Only the vectors are projected; ids and times pass through exactly as the service returned
    // them.
    auto [vectors, ids, times] = unpack<3>(self.attr("embsrv").attr("get_embeddings")(query_alerts));
    return nb::make_tuple(project(g, self, vectors), ids, times);
}

// One identifier and one time per row: a per-step table keeps its last step,
// the alert the row is reported with.
object last_step(const Globals &g, handle values) {
    object arr = g["np"].attr("asarray")(values);
    // For example, ids of shape (5, 3) become shape (5,), holding column 2. One-dimensional input
    // is returned as the converted array.
    if (to_int64(arr.attr("ndim")) == 2)
        return item(arr, nb::make_tuple(builtin("slice")(none()), py_int(-1)));
    return arr;
}

object get_oh_encodings(const Globals &g, handle self, handle query_alerts) {
    auto [vectors, ids, times] =
        unpack<3>(self.attr("embsrv").attr("get_oh_encodings")(query_alerts));
    return nb::make_tuple(project(g, self, vectors), last_step(g, ids), last_step(g, times));
}

// The static service embeds alerts in the order given and reports each with
// (id, time object); the alerts go in time order and come back with their ids
// and epoch times, one per row, like the windowed rows.
object get_static_embeddings(const Globals &g, handle self, handle query_alerts) {
    object np = g["np"];
    object timefield = self.attr("timefield");
    nb::list stamps;
    // Alerts are ordered the same way as the query pool: a stable float64 argsort on `epoch_time`.
    for (handle a : query_alerts) stamps.append(item(item(a, timefield), "epoch_time"));
    object order = np.attr("argsort")(np.attr("asarray")(stamps, "dtype"_a = "float64"),
                                      "kind"_a = "stable");
    nb::list ordered;
    for (handle i : order) ordered.append(item(query_alerts, i));
    auto [vectors, info, positions] =
        unpack<3>(self.attr("static_embsrv").attr("get_embeddings")(ordered));
    (void)positions;
    nb::list ids, times;
    for (handle pair : info) {
        auto [id, t] = unpack<2>(pair);
        ids.append(id);
        times.append(item(t, "epoch_time"));
    }
    // Ids are placed one by one into an object array, so an id that is itself a sequence stays a
    // single element instead of adding an axis.
    object id_arr = np.attr("empty")(length(ids), "dtype"_a = builtin("object"));
    for (Py_ssize_t i = 0; i < length(ids); ++i) set_item(id_arr, py_int(i), item(ids, i));
    return nb::make_tuple(project(g, self, vectors), id_arr,
                          np.attr("asarray")(times, "dtype"_a = "float64"));
}

object mmd_v2(const Globals &g, handle x, handle y, handle alphas) {
    object np = g["np"];
    object ndarray = np.attr("ndarray");
    for (handle sets : {x, y}) {
        // Only the first element of each list is checked for being a 2-D ndarray. An empty list or
        // a non-list fails here before `rbf_mmd` runs.
        require(is_list(sets) && length(sets) > 0);
        object first = item(sets, 0);
        require(is_instance(first, ndarray) && to_int64(first.attr("ndim")) == 2);
    }
    object d = g["mmd"].attr("rbf_mmd")("X"_a = x, "Y"_a = y, "gammas"_a = alphas,
                                         "squared"_a = true, "n_jobs"_a = 40,
                                         "ret_X_diag"_a = false);
    // The squared values from `rbf_mmd` are summed along axis 0 to give the returned distances.
    return np.attr("sum")(d, "axis"_a = 0);
}

void init(const Globals &g, handle self, handle config, handle alertfn, handle verbose_flag,
          handle mmd_alphas, handle query_constraints, handle win_len_tol,
          handle staggered_filters, handle out_cache, handle in_cache, handle timefield,
          handle pca_dim, handle encoder_version, handle mmd_lib_version, handle mode,
          handle static_config, handle allow_pickle) {
    // The cache conflict is checked before any attribute is set or service is built.
    if (!is_none(out_cache) && !is_none(in_cache))
        raise(ValueError(), "ERROR: only one of the cache file options can be set at a time "
                            "(input or output)");
    set_attr(self, "verbose", verbose_flag);
    set_attr(self, "mmd_alphas", mmd_alphas);
    set_attr(self, "allow_pickle", allow_pickle);
    if (eq(mmd_lib_version, nb::str("v1")))
        set_attr(self, "mmd_distance_routine", self.attr("_mmd_v1"));
    else
        set_attr(self, "mmd_distance_routine", self.attr("_mmd_v2"));
    // The operating mode is settled before any service is built or file read.
    object one_hot = g["EXP_ONE_HOT_ENCODINGS"], stat = g["EXP_STATIC_EMBEDDINGS"];
    // Mode cases: None or any unknown value gives windowed embeddings; 1 gives one-hot; 2 with a
    // static config gives static. Mode 2 without a config and a config without a mode are refused,
    // as is an unknown mode together with a config.
    bool is_one_hot = !is_none(mode) && eq(mode, one_hot);
    bool is_static = !is_none(mode) && eq(mode, stat);
    // Any other mode runs the windowed embeddings, unless a static
    // configuration asks for another encoding.
    if (!is_none(static_config) && !is_none(mode) && !is_one_hot && !is_static)
        raise(ValueError(), to_str(fmt("ERROR: unknown experimental mode %s", {nb::borrow(mode)})));
    if (is_static && is_none(static_config))
        raise_message(g, ValueError(), "KORVEXTSLIBS0641E", {nb::borrow(mode)});
    if (is_none(mode) && !is_none(static_config))
        raise_message(g, ValueError(), "KORVEXTSLIBS0642E", {builtin("str")(mode), stat});

    object windowed = bound(g, "RuntimeWindowedAEServer", "live_window_recon_service");
    nb::dict kw = nb::borrow<nb::dict>(filter_argdict(g, config, windowed));
    // A config entry named "verbose" would collide with the flag set just below, so it is refused
    // with Python's own duplicate-keyword wording.
    if (kw.contains("verbose"))
        raise(TypeError(), "RuntimeWindowedAEServer() got multiple values for keyword argument "
                           "'verbose'");
    kw["verbose"] = verbose_flag;
    set_attr(self, "embsrv", windowed(**kw));
    // The static service stays None unless a static config was given, even in one-hot or windowed
    // mode.
    set_attr(self, "static_embsrv", none());
    if (!is_none(static_config)) {
        object flat = bound(g, "RuntimeStaticAEServer", "live_flat_recon_service");
        nb::dict skw = nb::borrow<nb::dict>(filter_argdict(g, static_config, flat));
        for (const char *k : {"verbose", "timefield"})
            if (skw.contains(k))
                raise(TypeError(), std::string("RuntimeStaticAEServer() got multiple values for "
                                               "keyword argument '") + k + "'");
        skw["verbose"] = verbose_flag;
        skw["timefield"] = timefield;
        set_attr(self, "static_embsrv", flat(**skw));
    }
    // Three deep copies come from one load, so filtering the query pool or the database pool never
    // affects the other pool or the master.
    object alerts = load_alerts(alertfn, verbose_flag);
    set_attr(self, "alerts_mastercopy", alerts);
    set_attr(self, "alerts_for_query", g["deepcopy"](alerts));
    set_attr(self, "alerts_for_db", g["deepcopy"](alerts));
    set_attr(self, "win_len_tol", win_len_tol);
    set_attr(self, "emb_db", none());
    set_attr(self, "db_time_array", nb::list());
    // `timefield` must be stored before `_setup_query_constraints` runs below, because that method
    // reads `self.timefield`.
    set_attr(self, "timefield", timefield);
    set_attr(self, "db_alertid_array", nb::list());
    set_attr(self, "pca", none());
    set_attr(self, "pca_dim", pca_dim);
    set_attr(self, "info_db", none());
    set_attr(self, "timeids_db", none());
    set_attr(self, "encoder_version", encoder_version);
    // The encoding method is bound once here from the mode flags; for example, mode 1 selects
    // `_get_oh_encodings`.
    const char *func = is_one_hot ? "_get_oh_encodings"
                       : is_static ? "_get_static_embeddings"
                                   : "_get_embeddings";
    set_attr(self, "_encoding_func", self.attr(func));
    set_attr(self, "has_shown_warn", nb::bool_(false));
    object pool = self.attr("alerts_for_query");
    // The pool must be a list of at least two alerts. Only the first alert is checked for the time
    // field and its "epoch_time" entry.
    require(is_list(pool) && length(pool) > 1);
    object first = item(pool, 0);
    require(PySequence_Contains(first.ptr(), timefield.ptr()) == 1);
    require(contains_text(item(first, timefield), "epoch_time"));
    self.attr("_setup_query_constraints")(query_constraints);
    // Without an input cache the database is built from the alerts and then optionally written
    // out. With a cache it is loaded, and `staggered_filters` only produces a warning.
    if (is_none(in_cache)) {
        self.attr("_init_database")(staggered_filters);
        if (!is_none(out_cache)) self.attr("_dump_emb_db")(out_cache);
    } else {
        if (!is_none(staggered_filters) && truthy(verbose_flag))
            say("WARN: Option staggered_filters is ignored when loading from cache!");
        self.attr("_load_emb_db_fom_cache_file")(in_cache);
    }
}

// The class docstring shown to Python users; the numbers it gives for the two modes match the
// constants set at module start-up.
const char *const kClassDoc =
    "Alert-window similarity index.\n\n"
    "Embeds the windows of an alert list partition by partition (or loads them from a "
    "cache file) and ranks past windows against a query window by their squared maximum "
    "mean discrepancy under Gaussian kernels.\n\n"
    "Parameters\n----------\n"
    "embedding_mdl_config : dict\n    The model package configuration; its entries that name "
    "parameters of RuntimeWindowedAEServer build the windowed embedding service.\n"
    "alertfn : str\n    JSON file holding the list of alerts.\n"
    "verbose : bool, default True\n    Print progress lines.\n"
    "mmd_alphas : list of float, default [0.1, 0.5]\n    Kernel parameters of the distance "
    "(the default list is shared by every index that keeps it).\n"
    "query_constraints : str, optional\n    \"field:value\" pairs joined by \",\" that narrow "
    "the query pool.\n"
    "win_len_tol : float, default 0.3\n    Relative tolerance on a window's time span.\n"
    "staggered_filters : str, optional\n    \"field:value\" filters joined by \",\", one "
    "database partition each; None: one partition of every alert.\n"
    "emb_database_output_cache_file, emb_database_input_cache_file : str, optional\n"
    "    Cache file to write after building the database, or to load instead of building "
    "(not both).\n"
    "timefield : str, default \"updateTime\"\n    Alert field holding the time object (with "
    "\"epoch_time\").\n"
    "pca_dim : int, optional\n    Project the database (and queries) onto this many principal "
    "components.\n"
    "encoder_version : str, default \"v2\"\n    Stored.\n"
    "mmd_lib_version : str, default \"v2\"\n    \"v1\" is not available.\n"
    "experimental_operating_mode : int, optional\n    None: windowed embeddings; "
    "EXP_ONE_HOT_ENCODINGS (1): one-hot baseline; EXP_STATIC_EMBEDDINGS (2): static "
    "embeddings, which need ``experimental_static_emb_config``; any other value: windowed "
    "embeddings (refused together with a static configuration).\n"
    "experimental_static_emb_config : dict, optional\n    Configuration of "
    "RuntimeStaticAEServer, for mode 2 only.\n"
    "allow_pickle : bool, default False\n    Also read an input cache of the earlier pickled "
    "form (one pickled mapping), as plain data and a fitted PCA only; without it such a cache "
    "is refused.\n";

}  // namespace
}  // namespace asi

using namespace asi;

KVX_MODULE(alert_similarity_index,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "alert_similarity_index") {
    Globals g(m);
    try {
        // mmd is imported first. Its failure becomes a RuntimeError with message 0640E, which
        // needs Messages, so Messages is imported inside the handler before the general imports
        // below.
        import_as(m, "mmd", "mmd");
    } catch (nb::python_error &e) {
        object err = nb::borrow(e.value());
        import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
        raise(RuntimeError(), message(g, "KORVEXTSLIBS0640E", {builtin("repr")(err)}));
    }
    import_as(m, "numpy", "np");
    import_as(m, "inspect", "inspect");
    import_as(m, "json", "json");
    import_as(m, "os", "os");
    import_as(m, "sys", "sys");
    import_from(m, "copy", {"deepcopy"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // These mode constants live in the module globals, and `init` reads them from there.
    g.set("EXP_ONE_HOT_ENCODINGS", py_int(1));
    g.set("EXP_STATIC_EMBEDDINGS", py_int(2));

    Class c(m, "SearchAndRankWindowedEmbeddings", {builtin("object")}, kClassDoc);
    // This list is created once at module start-up and is the default for every index, so changing
    // it in place affects all indexes that kept the default.
    nb::list alphas;
    alphas.append(0.1);
    alphas.append(0.5);
    c.def("__init__",
          {arg("embedding_mdl_config"), arg("alertfn"), arg("verbose", true),
           arg("mmd_alphas", alphas), arg_none("query_constraints"), arg("win_len_tol", 0.3),
           arg_none("staggered_filters"), arg_none("emb_database_output_cache_file"),
           arg_none("emb_database_input_cache_file"), arg("timefield", "updateTime"),
           arg_none("pca_dim"), arg("encoder_version", "v2"), arg("mmd_lib_version", "v2"),
           arg_none("experimental_operating_mode"), arg_none("experimental_static_emb_config"),
           arg("allow_pickle", false)},
          [g](handle self, handle config, handle alertfn, handle v, handle alphas_,
              handle qc, handle tol, handle sf, handle out, handle in, handle tf, handle pd,
              handle ev, handle mlv, handle mode, handle sc, handle ap) {
              init(g, self, config, alertfn, v, alphas_, qc, tol, sf, out, in, tf, pd, ev, mlv,
                   mode, sc, ap);
          });
    c.staticmethod("_filter_argdict", {arg("dict_to_filter"), arg("func_with_kwargs")},
                   [g](handle d, handle f) { return filter_argdict(g, d, f); });
    c.def("_init_database", {arg("staggered_filters")},
          [g](handle self, handle sf) { return init_database(g, self, sf); });
    c.def("_setup_query_constraints", {arg("query_constraints")},
          [g](handle self, handle qc) { setup_query_constraints(g, self, qc); });
    c.def("_dump_emb_db", {arg("outfn")},
          [g](handle self, handle fn) { dump_emb_db(g, self, fn); });
    c.def("_load_emb_db_fom_cache_file", {arg("cachefn")},
          [g](handle self, handle fn) { load_emb_db(g, self, fn); });
    c.def("_filter_stack_embed_alerts", {arg("staggered_filters"), arg("alerts")},
          [g](handle self, handle sf, handle a) {
              return filter_stack_embed_alerts(g, self, sf, a);
          });
    c.staticmethod("_load_alerts", {arg("fn"), arg("verbose", false)},
                   [](handle fn, handle v) { return load_alerts(fn, v); });
    // A static method, so `self._mmd_v2` bound in `init` is called with (x, y, alphas) and no
    // instance.
    c.staticmethod("_mmd_v2", {arg("x"), arg("y"), arg("alphas")},
                   [g](handle x, handle y, handle a) { return mmd_v2(g, x, y, a); });
    c.def("_find_window_from_scratch",
          {arg("timearray"), arg("end_time"), arg("win_len_secs"), arg("win_len_tol", 0.3)},
          [g](handle self, handle t, handle e, handle l, handle tol) {
              return find_window_from_scratch(g, self, t, e, l, tol);
          });
    c.def("_get_embeddings", {arg("query_alerts")},
          [g](handle self, handle q) { return get_embeddings(g, self, q); });
    c.def("_get_oh_encodings", {arg("query_alerts")},
          [g](handle self, handle q) { return get_oh_encodings(g, self, q); });
    c.def("_get_static_embeddings", {arg("query_alerts")},
          [g](handle self, handle q) { return get_static_embeddings(g, self, q); });
    c.def("search",
          {arg("time_of_interest"), arg("window_len"), arg("which_alert_to_drop"),
           arg("topk", 0), arg("subsample_search", 1), arg("adapt_window_len", true),
           arg_none("alert_hit_list")},
          [g](handle self, handle t, handle l, handle w, handle k, handle s, handle a,
              handle h) { return search(g, self, t, l, w, k, s, a, h); },
          "Rank the database windows against one query window.\n\n"
          "Parameters\n----------\ntime_of_interest : float\n    End time of the query window "
          "(epoch seconds).\nwindow_len : float\n    Requested window length in seconds.\n"
          "which_alert_to_drop : int or None\n    Position in the query window of an alert to "
          "leave out.\ntopk : int, default 0\n    Keep the best ``topk`` rows (0: all).\n"
          "subsample_search : int, default 1\n    Step between candidate window ends, used in "
          "a partition of at least 10 steps; not 0 (values below 1 act as 1).\n"
          "adapt_window_len : bool, default True\n    Take the database window length from "
          "the query window's span.\nalert_hit_list : collection, optional\n    Give up unless "
          "a window alert's id is in it.\n\n"
          "Returns\n-------\ntuple\n    (rows (distance, partition key, start time, end time) "
          "by ascending distance, info mapping).\n");
    c.def("search_drop_each",
          {arg("time_of_interest"), arg("window_len"), arg("subsample_search", 1),
           arg("adapt_window_len", true), arg_none("alert_hit_list")},
          [g](handle self, handle t, handle l, handle s, handle a, handle h) {
              return search_drop_each(g, self, t, l, s, a, h);
          },
          "Leave-one-alert-out search of one query window.\n\n"
          "Each alert of the window is left out in turn; all these queries are ranked against "
          "the database windows of every partition in one pass.\n\n"
          "Parameters\n----------\ntime_of_interest : float\n    End time of the query window "
          "(epoch seconds).\nwindow_len : float\n    Requested window length in seconds.\n"
          "subsample_search : int, default 1\n    Step between candidate window ends (not 0; "
          "values below 1 act as 1).\nadapt_window_len : bool, default True\n    Hold the query window to the "
          "tolerance and search with its actual span.\nalert_hit_list : collection, optional\n"
          "    Give up unless a window alert's id is in it.\n\n"
          "Returns\n-------\ndict\n    {} when no query could be made; otherwise "
          "\"all_window_alerts\" and one \"dropped_alert_<j>\" record per window alert with "
          "\"id\", \"query_embedding\", \"query_info\", \"query_timeids\" and \"scores\" (rows "
          "(distance as float, partition key, start time, end time) by ascending distance).\n\n"
          "Raises\n------\nValueError\n    ``subsample_search`` 0 or not a whole "
          "number.\nRuntimeError\n    The "
          "queries' width differs from the database's (a cache of another model).\n");
    c.finish();
    // Registered at module level rather than on the class, under its own name.
    def(m, "_json_default", {arg("value")}, [](handle v) { return json_default(v); });
    def(m, "main", {arg_none("argv")}, [g](handle argv) { return run_main(g, argv); },
        "Run the cache builder on a command line (``sys.argv[1:]`` when None).\n\n"
        "Returns\n-------\nint\n    0 on success, 1 when building the cache failed.\n");
}
