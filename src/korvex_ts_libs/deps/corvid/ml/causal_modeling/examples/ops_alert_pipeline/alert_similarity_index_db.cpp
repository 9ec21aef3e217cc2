// The partitioned embedding database: staggered filters cut the alert list
// into partitions, each partition is encoded into rows with their alert ids
// and times, and an optional principal-component projection shrinks the rows.
#include "alert_similarity_index_parts.hpp"

using namespace nanobind::literals;

namespace asi {

namespace {

// Sum of the rows of every stored partition.
int64_t total_rows(handle emb_db) {
    // Each partition's length is its row count, so partitions of 10 and 7 rows give 17.
    int64_t n = 0;
    for (handle k : emb_db) n += length(item(emb_db, k));
    return n;
}

// One-entry filter mappings from "field:value" items joined by ",". Blanks
// around an item are dropped, blanks next to its ":" are kept. A value may be
// empty (it matches every alert whose field holds text); a field may not.
nb::list parse_filters(const Globals &g, handle staggered_filters) {
    nb::list filters;
    // With no filters there is one pseudo-filter whose only key is "__ALL__"; the caller reads
    // that key and uses the whole alert list.
    if (is_none(staggered_filters)) {
        nb::dict all;
        all["__ALL__"] = none();
        filters.append(all);
        return filters;
    }
    if (!is_str(staggered_filters))
        raise_message(g, TypeError(), "KORVEXTSLIBS1104E",
                      {builtin("repr")(staggered_filters)});
    for (handle piece : staggered_filters.attr("split")(",")) {
        object parts = piece.attr("strip")().attr("split")(":");
        // Splitting on ":" must give exactly two parts: "host" (no colon) and "host:a:b" (three
        // parts) are both refused, as is ":a" with its empty field.
        if (length(parts) != 2 || length(item(parts, 0)) == 0)
            raise_message(g, ValueError(), "KORVEXTSLIBS1102E",
                          {builtin("repr")(piece.attr("strip")())});
        nb::dict f;
        // The filter stays a one-entry mapping because the caller takes its single key as the
        // field and passes the whole mapping to filter_alerts.
        f[item(parts, 0)] = item(parts, 1);
        filters.append(f);
    }
    return filters;
}

}  // namespace

object filter_stack_embed_alerts(const Globals &g, handle self, handle staggered_filters,
                                 handle alerts) {
    bool talk = verbose(self);
    nb::dict result, emb_db, times_db, ids_db;
    // The three tables are attached to self before they are filled, so an error during encoding
    // leaves self holding the partitions finished so far.
    set_attr(self, "emb_db", emb_db);
    set_attr(self, "db_time_array", times_db);
    set_attr(self, "db_alertid_array", ids_db);
    nb::list filters = parse_filters(g, staggered_filters);
    if (talk) {
        say("INFO: User-supplied staggered filters: %s", {nb::borrow(staggered_filters)});
        say("INFO: Now filtering alerts...");
    }
    object encode = self.attr("_encoding_func");
    BuildProgress *progress = BuildProgress::active();
    // The "/N" counts every filter, including partitions skipped later, so the numbering matches
    // the order of the filter items.
    const std::string of_n = "/" + std::to_string(length(filters));
    int64_t part = 0, rows = 0;
    for (handle f : filters) {
        ++part;
        object field = item(builtin("list")(f), 0);
        object selection;
        if (!eq(field, nb::str("__ALL__"))) {
            if (talk) say("INFO: --> processing alerts with constraint %s", {nb::borrow(f)});
            selection = filter_alerts(g)(alerts, f, "verbose"_a = self.attr("verbose"));
        } else {
            if (talk) say("INFO: --> processing all alerts");
            selection = nb::borrow(alerts);
        }
        std::string head = "partition " + std::to_string(part) + of_n + " " +
                           to_str(builtin("repr")(f)) + ": ";
        // Partitions of four or fewer alerts are left out of the result and all three tables; five
        // alerts are enough to be embedded.
        if (length(selection) > 4) {
            // The key is the filter's repr, such as "{'host': 'a'}", so a repeated filter item
            // lands on the same key and its later partition replaces the earlier one.
            object key = builtin("repr")(f);
            if (progress)
                progress->line(head + "embedding " + std::to_string(length(selection)) +
                               " alerts (" + progress->elapsed() + ")");
            result[key] = selection;
            if (talk)
                say("INFO: -- --> Generating embeddings for this partition (size = %d)",
                    {py_int(length(selection))});
            // The encoding function must return exactly three items, in the order vectors, alert
            // ids, times.
            auto [vectors, ids, times] = unpack<3>(encode(selection));
            emb_db[key] = vectors;
            times_db[key] = g["np"].attr("asarray")(times).attr("astype")(builtin("int"));
            ids_db[key] = ids;
            if (progress) {
                // Rows are only counted when a progress display is active; the verbose summary
                // recounts them from emb_db.
                rows += length(vectors);
                progress->line(head + std::to_string(length(vectors)) + " rows embedded, " +
                               std::to_string(rows) + " in all (" + progress->elapsed() + ")");
            }
        } else {
            if (talk) say("WARN: -- --> Partition size too small SKIPPING...");
            if (progress)
                progress->line(head + std::to_string(length(selection)) +
                               " alerts, too few: skipped (" + progress->elapsed() + ")");
        }
    }
    if (talk)
        print({nb::str("INFO: Processed ") + nb::str(builtin("str")(py_int(length(emb_db)))) +
               nb::str(" partitions, ") + nb::str(builtin("str")(py_int(total_rows(emb_db)))) +
               nb::str(" total db vectors.")});
    // The result maps each kept partition key to its alerts, and init_database stores it as
    // alerts_for_db.
    return result;
}

object init_database(const Globals &g, handle self, handle staggered_filters) {
    bool talk = verbose(self);
    if (talk) say("INFO: Initializing embedding database");
    // The projection is cleared first, so a database built without pca_dim, or one that fails
    // before the fit, keeps no projection from an earlier build.
    set_attr(self, "pca", none());
    object alerts = self.attr("alerts_for_db");
    object timefield = self.attr("timefield");
    // Only the first alert is checked for the time field and its "epoch_time" text.
    require(is_list(alerts) && length(alerts) >= 2);
    object first = item(alerts, 0);
    require(PySequence_Contains(first.ptr(), timefield.ptr()) == 1);
    require(contains_text(item(first, timefield), "epoch_time"));
    if (talk)
        say(is_none(staggered_filters) ? "INFO: Generating embedding database"
                                       : "INFO: Staggered filters processing (for embedding db)...");
    // alerts_for_db changes here from the flat alert list into the per-partition mapping.
    set_attr(self, "alerts_for_db",
             self.attr("_filter_stack_embed_alerts")(staggered_filters, alerts));
    object pca_dim = self.attr("pca_dim");
    if (!is_none(pca_dim)) {
        object emb_db = self.attr("emb_db");
        // When every partition was skipped as too small, there are no rows to fit a projection on.
        if (length(emb_db) == 0)
            raise_message(g, ValueError(), "KORVEXTSLIBS0652E", {nb::borrow(pca_dim)});
        object np = g["np"];
        object first_key = item(builtin("list")(emb_db), 0);
        // The input width comes from the last axis of the first partition only.
        int64_t width = to_int64(item(np.attr("shape")(item(emb_db, first_key)), -1));
        int64_t dim = to_int64(pca_dim);
        if (talk)
            say("INFO: setting up PCA projection %d --> %d", {py_int(width), py_int(dim)});
        // The target must be smaller than the width: for 64-wide rows, 1 to 63 are accepted.
        if (dim < 1 || dim >= width)
            raise_message(g, ValueError(), "KORVEXTSLIBS1101E",
                          {fmt(" (%d here)", {py_int(width)}), py_int(dim)});
        if (BuildProgress *progress = BuildProgress::active())
            progress->line("projecting " + std::to_string(total_rows(emb_db)) + " rows to " +
                           std::to_string(dim) + " components (" + progress->elapsed() + ")");
        nb::list blocks;
        for (handle k : emb_db) blocks.append(item(emb_db, k));
        // Only the first pca_dim components are kept: a fit of pca_dim
        // components with the exact solver gives those components.
        object pca = import("sklearn.decomposition")
                         .attr("PCA")("n_components"_a = dim, "svd_solver"_a = "full");
        // One projection is fitted on all partitions stacked together, so every partition is
        // projected into the same space.
        pca.attr("fit")(np.attr("vstack")(blocks));
        set_attr(self, "pca", pca);
        object cut = nb::make_tuple(nb::ellipsis(), builtin("slice")(none(), py_int(dim)));
        // The keys are copied into a list first because the loop replaces values in the mapping it
        // walks, and each partition keeps its first dim columns.
        for (handle k : builtin("list")(emb_db))
            set_item(emb_db, k, item(pca.attr("transform")(item(emb_db, k)), cut));
    }
    if (talk) say("INFO: Database ready.");
    return none();
}

}  // namespace asi
