// Window location and the two searches of the similarity index. The walk over
// a partition (which database windows a query is compared with) runs in the
// `window_search` kernel; the distances of all windows of a partition come
// from one call of the index's distance routine per chunk of windows.
#include "alert_similarity_index_parts.hpp"

#include <kvx/kernels/window_search.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace nanobind::literals;

namespace asi {

namespace {

namespace k = kvx::kernels;

// One measured database window, as one query sees it.
struct Row {
    // NaN when the window or the query holds a non-finite value. ranked() sorts these rows last.
    double distance;
    // Index into the keys vector filled by scan_partitions, not the partition key itself.
    std::size_t partition;
    // Times of the window's first and last rows, read from the partition's time array as int64.
    int64_t start, end;
};

// The step between candidate window ends: a whole number other than 0. A
// partition of n rows uses it when n / step is at least 10, so a negative
// step searches every row, as 1 does.
int64_t subsample_step(const Globals &g, handle subsample_search) {
    // Accepts ints and numpy integers, anything with __index__, but not None or bool (bool has
    // __index__ too). 2.0 is rejected; -3 passes and scan_partitions treats it as 1.
    bool whole = !is_none(subsample_search) && has_attr(subsample_search, "__index__") &&
                 !PyBool_Check(subsample_search.ptr());
    if (!whole || to_int64(subsample_search) == 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0643E", {builtin("repr")(subsample_search)});
    return to_int64(subsample_search);
}

// The message prints time1 before time0.
[[noreturn]] void disorder(double t0, double t1) {
    raise(RuntimeError(), to_str(fmt("ERROR: Alert ordering seems off. time1=%f time0=%f",
                                     {nb::float_(t1), nb::float_(t0)})));
}

// The window finder's tolerance notice: once per search, only when verbose.
void note_refusal(handle self, double tol, double end_time) {
    // has_shown_warn is reset to False at the start of each search, so this fires at most once per
    // search.
    if (!verbose(self) || truthy(self.attr("has_shown_warn"))) return;
    set_attr(self, "has_shown_warn", nb::bool_(true));
    // The tolerance is shown as a percentage and the end time truncated to an integer; for
    // example, tol 0.1 prints "10.0%".
    say("INFO: failed to find window within tolerance of %.1f%% ending at %d.. continuing "
        "(will not show repeated warnings).",
        {nb::float_(100.0 * tol), py_int(static_cast<int64_t>(end_time))});
}

// Steps shared by both searches once the query window [tsi, tei] is known:
// the window length, the subsampling notice, the window's alert ids and the
// hit-list test. False: the search gives up (no window alert is a hit).
bool open_window(handle self, int64_t tsi, int64_t tei, double &win_len, bool adapt,
                 int64_t step, handle hits, nb::dict info, double &ts, double &te) {
    // ts and te are the times of the query window's first and last alerts. They are handed back to
    // the caller for the partition walk.
    bool talk = verbose(self);
    object times = self.attr("sorted_query_alert_times");
    ts = to_double(item(times, tsi));
    te = to_double(item(times, tei));
    if (adapt) {
        // With adapt, the requested length gives way to the span actually found. For example,
        // times 1000 and 4600 give 3600 s, "1.00 hrs".
        win_len = te - ts;
        if (talk)
            say("INFO: Adjusting window_len to %.1f (%.2f hrs), to match query length found, per "
                "user option.",
                {nb::float_(win_len), nb::float_(win_len / 3600.0)});
    }
    // Any step other than 1 is reported here, negative ones included, although scan_partitions
    // uses 1 for those.
    if (talk && step != 1)
        say("WARN: running search with subsampling factor %d", {py_int(step)});
    object pool = self.attr("alerts_for_query");
    nb::list ids;
    // Ids of every alert from tsi to tei inclusive. They are stored in info whether or not a hit
    // list is given.
    for (int64_t i = tsi; i <= tei; ++i) ids.append(item(item(pool, i), "id"));
    info["all_window_alerts"] = ids;
    if (!is_none(hits)) {
        int64_t n_hits = 0;
        for (handle id : ids) {
            // Membership of each window id in the hit list; a failed test rethrows. An id
            // appearing twice in the window counts twice.
            int r = PySequence_Contains(hits.ptr(), id.ptr());
            if (r < 0) rethrow();
            n_hits += r;
        }
        // The bail-out message is printed even when the index is not verbose.
        if (n_hits == 0) {
            say("WARNING: none of the window alerts are hits...BAILING OUT as per option.");
            return false;
        }
        if (talk)
            say("INFO: There are %d hits within the window of %d alerts. Proceeding.",
                {py_int(n_hits), py_int(length(ids))});
    }
    return true;
}

// Every partition walked and measured against the queries (float64 [rows,
// dim] each); rows[q] collects query q's rows in partition, then candidate order.
void scan_partitions(const Globals &g, handle self, const nb::list &queries, double ts,
                     double te, double win_len, int64_t step, const char *routine_error,
                     std::vector<std::vector<Row>> &rows, std::vector<object> &keys) {
    // Per partition: walk the candidate windows without the GIL, check the distance routine,
    // measure all windows against every query in chunks, and append one Row per window and query.
    object np = g["np"];
    bool talk = verbose(self);
    object emb_db = self.attr("emb_db"), times_db = self.attr("db_time_array");
    object tol_o = self.attr("win_len_tol");
    bool has_tol = !is_none(tol_o);
    double tol = has_tol ? to_double(tol_o) : 0.0;
    std::size_t nq = static_cast<std::size_t>(nb::len(queries));
    // The keys are snapshotted as a list in dict order. That order fixes the partition indices
    // stored in each Row and the tie order in ranked().
    for (handle key : builtin("list")(emb_db)) {
        if (talk) say("DEBUG: Searching partition %s ...", {nb::borrow(key)});
        std::size_t part = keys.size();
        keys.push_back(nb::borrow(key));
        object times = item(times_db, key);
        View tv = view(as_f64(times));
        std::size_t n = static_cast<std::size_t>(tv.size());
        // The step applies only if the partition yields at least 10 candidates. For example, step
        // 10 with n=95 gives 9.5, so every row is searched; n=100 uses 10.
        std::size_t this_step =
            step > 0 && static_cast<double>(n) / static_cast<double>(step) >= 10.0
                ? static_cast<std::size_t>(step)
                : 1;
        k::WalkSettings s{ts, te, win_len, tol, has_tol, this_step};
        k::Walk walk;
        // The GIL is released during the walk. tv reads from `times`, which stays referenced for
        // the whole iteration.
        without_gil([&] { walk = k::walk_partition(tv.f64(), n, s); });
        if (walk.refused) note_refusal(self, tol, walk.first_refused_end);
        if (walk.status == k::WindowStatus::disorder) disorder(walk.disorder_t0, walk.disorder_t1);
        std::size_t nw = walk.windows.size();
        if (nw > 0) {
            // Only the index's own _mmd_v2 is supported. Each caller passes its own error text for
            // any other routine.
            if (!eq(self.attr("mmd_distance_routine"), self.attr("_mmd_v2")))
                raise(RuntimeError(), routine_error);
            object db = np.attr("ascontiguousarray")(item(emb_db, key), "dtype"_a = "float64");
            // An int64 copy of the times supplies the Row start and end. `whole` keeps the array
            // alive while t64 is read.
            View whole = view(np.attr("asarray")(times, "dtype"_a = "int64"));
            const int64_t *t64 = reinterpret_cast<const int64_t *>(whole.data);
            object alphas = self.attr("mmd_alphas");
            object routine = self.attr("_mmd_v2");
            // Chunks of about a tenth of the windows, for the progress line.
            std::size_t chunk = talk && nw >= 10 ? nw / 10 : nw;
            for (std::size_t from = 0; from < nw; from += chunk) {
                std::size_t to = std::min(nw, from + chunk);
                if (talk && chunk < nw) {
                    builtin("print")(fmt("\r%d%%", {py_int((int64_t)(100 * from / nw))}),
                                     "end"_a = "", "flush"_a = true);
                }
                nb::list ys;
                for (std::size_t w = from; w < to; ++w)
                    ys.append(item(db, builtin("slice")(py_int(walk.windows[w].first),
                                                        py_int(walk.windows[w].second + 1))));
                // The routine must return nq × (to - from) distances. The indexing below reads
                // them as row-major [query, window].
                object d = np.attr("asarray")(routine(queries, ys, alphas), "dtype"_a = "float64");
                require(to_int64(d.attr("size")) == (int64_t)(nq * (to - from)));
                View dv = view(d);
                for (std::size_t w = from; w < to; ++w) {
                    auto [t1, t2] = walk.windows[w];
                    for (std::size_t q = 0; q < nq; ++q)
                        rows[q].push_back({dv.f64()[q * (to - from) + (w - from)], part,
                                           t64[t1], t64[t2]});
                }
            }
        }
        // Ends the line that the \r percentages kept overwriting.
        if (talk) say("");
    }
}

// Rows sorted by distance alone (stable), as tuples (distance, key, start, end).
// A window with a NaN or an infinite value in its vectors (or in the query's)
// has the distance NaN: such rows come last, never first.
nb::list ranked(std::vector<Row> &rows, const std::vector<object> &keys) {
    // Non-NaN sorts before NaN, and NaN is never less than anything, which keeps a strict weak
    // order. For example, [NaN, 0.5, 0.2] gives [0.2, 0.5, NaN]; equal distances keep partition
    // order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return !std::isnan(a.distance) && (std::isnan(b.distance) || a.distance < b.distance);
    });
    nb::list out;
    for (const Row &r : rows)
        out.append(nb::make_tuple(nb::float_(r.distance), keys[r.partition], py_int(r.start),
                                  py_int(r.end)));
    return out;
}

// The query window: (tsi, tei), or false when there is none.
bool query_window(handle self, handle time_of_interest, handle window_len, handle tol,
                  int64_t &tsi, int64_t &tei) {
    // Called through the instance attribute, so a replaced _find_window_from_scratch is used.
    // Either value None means no window.
    auto [a, b] = unpack<2>(self.attr("_find_window_from_scratch")(
        self.attr("sorted_query_alert_times"), time_of_interest, window_len,
        "win_len_tol"_a = tol));
    if (is_none(a) || is_none(b)) return false;
    tsi = to_int64(a);
    tei = to_int64(b);
    return true;
}

}  // namespace

object find_window_from_scratch(const Globals &g, handle self, handle timearray,
                                handle end_time, handle win_len_secs, handle win_len_tol) {
    // Needs an ndarray of at least two times. Fewer prints a line and fails the assertion.
    require(is_instance(timearray, g["np"].attr("ndarray")));
    View tv = view(as_f64(timearray));
    std::size_t n = static_cast<std::size_t>(tv.size());
    if (n < 2) {
        say("you got a problem");
        require(false);
    }
    bool has_tol = !is_none(win_len_tol);
    double tol = has_tol ? to_double(win_len_tol) : 0.0;
    double end = to_double(end_time), len = to_double(win_len_secs);
    k::WindowFind f;
    without_gil([&] {
        f = k::find_window(tv.f64(), n, end, len, tol, has_tol, k::is_ascending(tv.f64(), n));
    });
    if (f.status == k::WindowStatus::disorder) disorder(tv.f64()[0], tv.f64()[1]);
    if (f.status == k::WindowStatus::refused) note_refusal(self, tol, end);
    // A refused or not-found window returns (None, None); only a refusal also prints the tolerance
    // notice.
    if (f.status != k::WindowStatus::found) return nb::make_tuple(none(), none());
    return nb::make_tuple(py_int(f.start), py_int(f.end));
}

object search_drop_each(const Globals &g, handle self, handle time_of_interest,
                        handle window_len, handle subsample_search, handle adapt_window_len,
                        handle alert_hit_list) {
    // The step is validated before any output or state change, then the once-per-search notice
    // flag is reset.
    int64_t step = subsample_step(g, subsample_search);
    set_attr(self, "has_shown_warn", nb::bool_(false));
    nb::dict result;
    bool adapt = truthy(adapt_window_len), talk = verbose(self);
    int64_t tsi, tei;
    // Here the finder gets the index's tolerance only when adapting; search() passes it only when
    // not adapting.
    object tol = adapt ? self.attr("win_len_tol") : none();
    if (!query_window(self, time_of_interest, window_len, tol, tsi, tei)) return result;
    // Fewer than 4 alerts are rejected. For example, tsi=10 and tei=12 span 3 alerts, which prints
    // the count 2 and returns the empty dict.
    if (tei - tsi < 3) {
        say("WARN: Insufficient number of alerts found within the requested window (%d)",
            {py_int(tei - tsi)});
        return result;
    }
    double win_len = to_double(window_len), ts, te;
    if (!open_window(self, tsi, tei, win_len, adapt, step, alert_hit_list, result, ts, te))
        return result;
    object ids = result["all_window_alerts"];
    // One query per alert in the window, each made of the other n - 1 alerts.
    int64_t n = tei - tsi + 1;
    if (talk) say("INFO: Generating embedded queries for all drops...");
    object pool = self.attr("alerts_for_query");
    object encode = self.attr("_encoding_func");
    object np = g["np"];
    nb::list queries;
    std::vector<int64_t> dropped;
    for (int64_t j = 0; j < n; ++j) {
        if (talk)
            say("INFO: removing alert %d (index %d) of total %d from query",
                {py_int(j + 1), py_int(tsi + j), py_int(n)});
        nb::list q;
        for (int64_t i = tsi; i <= tei; ++i)
            if (i != tsi + j) q.append(item(pool, i));
        nb::dict rec;
        rec["id"] = item(ids, j);
        // A record dropped_alert_j exists for every j, even when its query could not be made.
        result[fmt("dropped_alert_%d", {py_int(j)})] = rec;
        object enc;
        // A ValueError from the encoder is printed and leaves this drop's record with None fields.
        // Any other error ends the search.
        try {
            enc = encode(q);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            object err = nb::borrow(e.value());
            print({message(g, "KORVEXTSLIBS0644E", {rec["id"], builtin("str")(err)})});
        }
        object vectors;
        if (enc.is_valid()) {
            // The encoder returns (vectors, info, time ids); a drop needs at least 2 vectors to
            // become a query.
            auto parts = unpack<3>(enc);
            vectors = parts[0];
            if (length(vectors) < 2) {
                say("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.");
                vectors = object();
            } else {
                if (talk)
                    say("INFO: Query created with size %s",
                        {builtin("str")(np.attr("shape")(vectors))});
                rec["query_embedding"] = parts[0];
                rec["query_info"] = parts[1];
                rec["query_timeids"] = parts[2];
                queries.append(np.attr("ascontiguousarray")(vectors, "dtype"_a = "float64"));
                // dropped[q] is the drop position j of query q, used below to put each query's
                // rows back in place.
                dropped.push_back(j);
                continue;
            }
        }
        rec["query_embedding"] = none();
        rec["query_info"] = none();
        rec["query_timeids"] = none();
    }
    // With no usable query, the records built so far are discarded and an empty dict is returned.
    if (dropped.empty()) {
        say("WARN: No queries found for this task - nothing to do!");
        return nb::dict();
    }
    object emb_db = self.attr("emb_db");
    // The dimension check uses only the first query and the first partition, comparing their last
    // axis.
    if (length(emb_db) > 0) {
        object first = item(emb_db, item(builtin("list")(emb_db), 0));
        int64_t qdim = to_int64(item(np.attr("shape")(item(queries, 0)), -1));
        int64_t dbdim = to_int64(item(np.attr("shape")(first), -1));
        if (qdim != dbdim)
            raise(RuntimeError(),
                  to_str(fmt("ERROR: Query vs. DB encoding dimensions (%d vs. %d) differ! "
                             "(wrong cache?)",
                             {py_int(qdim), py_int(dbdim)})));
    }
    if (talk) say("INFO: Searching");
    std::vector<std::vector<Row>> per_query(dropped.size());
    std::vector<object> keys;
    scan_partitions(g, self, queries, ts, te, win_len, step,
                    "ERROR: Unknown mmd_distance_routine", per_query, keys);
    // Drops without a query keep an empty row list, so their "scores" is an empty list.
    std::vector<std::vector<Row>> rows(static_cast<std::size_t>(n));
    for (std::size_t q = 0; q < dropped.size(); ++q) rows[dropped[q]] = std::move(per_query[q]);
    for (int64_t j = 0; j < n; ++j)
        set_item(result[fmt("dropped_alert_%d", {py_int(j)})], nb::str("scores"),
                 ranked(rows[j], keys));
    if (talk) say("INFO: Done.");
    return result;
}

object search(const Globals &g, handle self, handle time_of_interest, handle window_len,
              handle which_alert_to_drop, handle topk, handle subsample_search,
              handle adapt_window_len, handle alert_hit_list) {
    int64_t step = subsample_step(g, subsample_search);
    set_attr(self, "has_shown_warn", nb::bool_(false));
    nb::dict info;
    nb::list none_found;
    bool adapt = truthy(adapt_window_len), talk = verbose(self);
    bool drop = !is_none(which_alert_to_drop);
    int64_t tsi, tei;
    // The opposite of search_drop_each: the tolerance is passed only when the window length is not
    // adapted.
    object tol = adapt ? none() : self.attr("win_len_tol");
    if (!query_window(self, time_of_interest, window_len, tol, tsi, tei))
        return nb::make_tuple(none_found, info);
    // Without a drop, 3 alerts are needed (tei - tsi of at least 2); with a drop, 4, so the query
    // keeps at least 3.
    if (tei - tsi < (drop ? 3 : 2)) {
        say("WARN: Insufficient number of alerts found within the requested window (%d)",
            {py_int(tei - tsi)});
        return nb::make_tuple(none_found, info);
    }
    double win_len = to_double(window_len), ts, te;
    if (!open_window(self, tsi, tei, win_len, adapt, step, alert_hit_list, info, ts, te))
        return nb::make_tuple(none_found, info);
    object pool = self.attr("alerts_for_query");
    int64_t skip = -1;
    if (!drop) {
        info["dropped_alert"] = none();
    } else {
        // The drop position counts from the window's first alert, from 0 to tei - tsi. Anything
        // outside raises the ValueError text shown.
        int64_t w = to_int64(which_alert_to_drop);
        if (talk)
            say("INFO: removing alert %d (index %d) from query", {py_int(w), py_int(tsi + w)});
        if (w < 0 || w > tei - tsi) raise(ValueError(), "list.remove(x): x not in list");
        skip = tsi + w;
        info["dropped_alert"] = item(item(pool, skip), "id");
    }
    nb::list q;
    for (int64_t i = tsi; i <= tei; ++i)
        if (i != skip) q.append(item(pool, i));
    object np = g["np"];
    // Only the vectors are kept. Unlike search_drop_each, an encoder ValueError is not caught
    // here.
    object query = unpack<3>(self.attr("_encoding_func")(q))[0];
    if (talk) say("INFO: Query created with size %s", {builtin("str")(np.attr("shape")(query))});
    if (length(query) < 2) {
        say("ERROR: Query window size insufficient (< 2 vectors). No search performed.");
        return nb::make_tuple(none_found, info);
    }
    if (talk) say("INFO: Searching");
    nb::list queries;
    queries.append(np.attr("ascontiguousarray")(query, "dtype"_a = "float64"));
    std::vector<std::vector<Row>> rows(1);
    std::vector<object> keys;
    scan_partitions(g, self, queries, ts, te, win_len, step, "ERROR: unknown mmd routine", rows,
                    keys);
    nb::list out = ranked(rows[0], keys);
    if (talk) say("INFO: Done.");
    int64_t k_top = to_int64(topk);
    // A topk of 0 or less, or one not below the row count, keeps every row. For example, 25 rows
    // and topk 10 keep the best 10.
    if (k_top > 0 && k_top < (int64_t)nb::len(out))
        out = nb::borrow<nb::list>(item(out, builtin("slice")(none(), py_int(k_top))));
    return nb::make_tuple(out, info);
}

}  // namespace asi
