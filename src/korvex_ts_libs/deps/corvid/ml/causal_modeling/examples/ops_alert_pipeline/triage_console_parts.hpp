// What the sources of the triage runner share: the incident-table helpers
// (task file, host names, description similarity, alert scoring) of
// triage_console_incidents.cpp and the ground-truth and result files of
// triage_console_files.cpp, used by the program in triage_console.cpp.
#pragma once

#include <kvx/runtime.hpp>

#include <vector>

namespace kvx_triage {

using kvx::Globals;
using kvx::handle;
using kvx::object;

// One line on standard output.
void say(object line);
// nb::str(pattern).format(args...)
template <typename... A> object fmt(const char *pattern, A &&...args) {
    return kvx::nb::str(pattern).attr("format")(std::forward<A>(args)...);
}

// Task file: list of [incident id, datacenter code]; every token must be a
// plain name (KORVEXTSLIBS0660E otherwise).
object read_task_file(const Globals &g, handle fn);
// True when a task token is a plain name: it can name no other directory.
bool plain_token(const Globals &g, handle token);
object sub_select(handle string, handle dataseries);
// (host-name list, description without host names) of one short description,
// split at single blanks.
std::pair<object, object> split_short_description(handle text);
// True when a description token holds one or two dots.
bool is_hostname(handle token);
// The incident table of an .xlsx incidents file.
object build_incident_table(const Globals &g, handle incidents_fn);

// Seconds since the epoch (float) of one time stamp, naive time counting as
// UTC; None for a missing or unreadable value.
object utc_seconds(const Globals &g, handle value);
// The same for a whole column, NaN where missing.
std::vector<double> utc_seconds_column(const Globals &g, handle series);

object listify_hostname(const Globals &g, handle index, handle hostnames_list);
object obtain_datacenter(const Globals &g, handle index, handle df_select, handle verbose);
object distance_hostnames(const Globals &g, handle i1, handle i2, handle hostnames_list);
object bleu_desc_and_hostnames(const Globals &g, handle index1_list, handle index2,
                               handle list_description, handle hostnames_list, handle verbose);
object bleu_desc_only(const Globals &g, handle index1_list, handle index2,
                      handle list_description);
object find_incident_indices(const Globals &g, handle series, handle start, handle end);
object return_similarity_scores(const Globals &g, handle index_of_interest, handle end_times,
                                handle before, handle after, handle outage_series,
                                handle hostname_series, handle description_series,
                                handle verbose);
object compute_dropped_score(const Globals &g, handle r, handle index, handle before,
                             handle after, handle df_select, handle verbose);

// Incident id -> list of hit alert ids, from a JSON ground-truth file (with
// `allow_pickle`, also from a pickled list of entries, read as plain data).
object load_ground_truth(const Globals &g, handle fn, bool allow_pickle);
// The path of a task's result file, directly inside `outdir`
// (KORVEXTSLIBS0661E when the task's names would place it elsewhere).
object result_path(const Globals &g, handle outdir, handle incident, handle datacenter);
// A result file written whole or not at all (write_beside).
void write_result(handle path, handle text);

}  // namespace kvx_triage
