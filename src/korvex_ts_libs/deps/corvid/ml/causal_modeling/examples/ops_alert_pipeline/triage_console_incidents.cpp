// The incident side of the triage runner: the task file, the incident table
// of the incidents spreadsheet (host names split off the short descriptions),
// host-name parts and datacenter codes, the unigram BLEU similarity of
// incident descriptions, and the score of one dropped alert from the
// incidents near the windows its search retrieved.
#include "triage_console_parts.hpp"
#include "word_tokens.hpp"

#include <cmath>

using namespace kvx;
using namespace nb::literals;

namespace kvx_triage {

void say(object line) { print({std::move(line)}); }

namespace {

object str_of(handle v) { return builtin("str")(v); }
object as_list(handle v) { return builtin("list")(v); }

// A text cell: None and missing values (NaN) read as the empty text.
object text_or_empty(handle v) {
    if (is_str(v)) return nb::borrow(v);
    return nb::str("");
}

}  // namespace

// ---------------------------------------------------------------------------
// Task file

bool plain_token(const Globals &g, handle token) {
    if (!is_str(token)) return false;
    if (is_none(g["_PLAIN_TOKEN_RE"].attr("fullmatch")(token))) return false;
    return !contains_text(token, "..");
}

object read_task_file(const Globals &g, handle fn) {
    object f = builtin("open")(fn, "rt");
    object lines;
    try {
        lines = f.attr("readlines")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    nb::list tasks;
    int64_t lineno = 0;
    for (handle line : lines) {
        ++lineno;
        object pieces = line.attr("strip")().attr("split")();
        Py_ssize_t n = length(pieces);
        if (n == 0) continue;
        if (n != 2) {
            object text = nb::str("ERROR: expecting 2 entries on line ") + str_of(py_int(lineno)) +
                          nb::str(" of file ") + str_of(fn) + nb::str(" (but found ") +
                          str_of(py_int(n)) + nb::str(")");
            raise(RuntimeError(), text);
        }
        // The tokens name the result file and the index's query constraint:
        // anything but a plain name (separators, "..", a leading dot, ":" or
        // ",") is refused before any work is done.
        const char *what[2] = {"incident id", "datacenter code"};
        for (int k = 0; k < 2; ++k)
            if (!plain_token(g, item(pieces, k)))
                raise_message(g, ValueError(), "KORVEXTSLIBS0660E",
                              {py_int(lineno), nb::borrow(fn), nb::str(what[k]),
                               builtin("repr")(item(pieces, k))});
        nb::list task;
        task.append(item(pieces, 0));
        task.append(item(pieces, 1));
        tasks.append(task);
    }
    say(nb::str("INFO: Read ") + str_of(py_int((int64_t)length(tasks))) +
        nb::str(" tasks from file ") + str_of(fn));
    return tasks;
}

object sub_select(handle, handle dataseries) {
    nb::list keep;
    int64_t p = 0;
    for (handle v : as_list(dataseries)) {
        if (!eq(str_of(v), nb::str("NaT"))) keep.append(py_int(p));
        ++p;
    }
    return keep;
}

// ---------------------------------------------------------------------------
// Host names in short descriptions

// A token is a host name when it holds one or two dots (splitting it at "."
// gives two or three parts, empty ones included). Decimal numbers with one
// point and words that end a sentence with a full stop count too.
bool is_hostname(handle token) {
    Py_ssize_t parts = length(nb::borrow(token).attr("split")("."));
    return parts == 2 || parts == 3;
}

std::pair<object, object> split_short_description(handle text) {
    nb::list hosts, words;
    for (handle token : text_or_empty(text).attr("split")(" "))
        (is_hostname(token) ? hosts : words).append(token);
    return {std::move(hosts), nb::str(" ").attr("join")(words)};
}

object build_incident_table(const Globals &g, handle incidents_fn) {
    say(nb::str("INFO: Reading incident file %s").attr("__mod__")(incidents_fn));
    object pd = g["pd"];
    object df = pd.attr("read_excel")(incidents_fn, "engine"_a = "openpyxl");
    nb::list columns;
    for (const char *c : {"Outage Start", "Opened Date", "Configuration Item (CI)",
                          "Incident Tribe", "Incident Status", "Incident Short Description",
                          "Incident Number"})
        columns.append(nb::str(c));
    object df_select = item(df, columns);
    object keep = sub_select(nb::str("NaT"), item(df_select, "Opened Date"));
    df_select = df_select.attr("iloc")[keep].attr("reset_index")("drop"_a = true);
    object np = g["np"];
    Py_ssize_t n = length(df_select);
    object hosts = np.attr("empty")(n, "dtype"_a = builtin("object"));
    object descs = np.attr("empty")(n, "dtype"_a = builtin("object"));
    Py_ssize_t i = 0;
    for (handle text : as_list(item(df_select, "Incident Short Description"))) {
        auto [h, d] = split_short_description(text);
        set_item(hosts, py_int(i), h);
        set_item(descs, py_int(i), d);
        ++i;
    }
    say(str_of(py_int(length(hosts))));
    say(str_of(py_int(length(descs))));
    set_item(df_select, nb::str("Description w/o hostnames"), descs);
    set_item(df_select, nb::str("hostnames"), hosts);
    // An incident without an outage start can still be triaged (it needs only
    // its "Opened Date"), but it is never near a retrieved window.
    std::vector<double> starts = utc_seconds_column(g, item(df_select, "Outage Start"));
    int64_t missing = 0;
    for (double s : starts) missing += std::isnan(s) ? 1 : 0;
    if (missing)
        say(fmt("WARN: {} incident(s) without a readable \"Outage Start\": they are never "
                "counted near a retrieved window.",
                py_int(missing)));
    return df_select;
}

// ---------------------------------------------------------------------------
// Times

object utc_seconds(const Globals &g, handle value) {
    object pd = g["pd"];
    if (is_none(value) || truthy(pd.attr("isna")(value))) return none();
    // Numbers are no time stamps (the dates library would read them as
    // nanoseconds since the epoch).
    if (is_instance(value, g["numbers"].attr("Number"))) return none();
    object ts = pd.attr("to_datetime")(value, "errors"_a = "coerce", "utc"_a = true);
    if (truthy(pd.attr("isna")(ts))) return none();
    return ts.attr("timestamp")();
}

std::vector<double> utc_seconds_column(const Globals &g, handle series) {
    object pd = g["pd"];
    object s = pd.attr("Series")(series);
    std::vector<double> out;
    out.reserve((size_t)length(s));
    if (truthy(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(s))) {
        object dt = s.attr("dt");
        s = is_none(dt.attr("tz")) ? dt.attr("tz_localize")("UTC") : dt.attr("tz_convert")("UTC");
        object epoch = pd.attr("Timestamp")(0, "tz"_a = "UTC");
        object secs = (s - epoch) / pd.attr("Timedelta")("seconds"_a = 1);
        object arr = secs.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = g["np"].attr("nan"));
        for (handle v : arr) out.push_back(to_double(v));
        return out;
    }
    for (handle v : as_list(s)) {
        object secs = utc_seconds(g, v);
        out.push_back(is_none(secs) ? NAN : to_double(secs));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Host-name parts

object listify_hostname(const Globals &g, handle index, handle hostnames_list) {
    object code_re = g["_DC_CODE_RE"];
    nb::list out;
    for (handle host : item(hostnames_list, index)) {
        for (handle part : host.attr("split")(".")) {
            object m = code_re.attr("search")(part);
            if (!is_none(m)) {
                object code = m.attr("group")(0);
                out.append(code[nb::slice((Py_ssize_t)0, (Py_ssize_t)3)]);
                out.append(code[nb::slice((Py_ssize_t)3, length(code))]);
            }
            if (length(part) == 4) {
                out.append(part[nb::slice((Py_ssize_t)0, (Py_ssize_t)2)]);
                out.append(part[nb::slice((Py_ssize_t)2, (Py_ssize_t)4)]);
            }
        }
    }
    return out;
}

object obtain_datacenter(const Globals &g, handle index, handle df_select, handle verbose) {
    object hosts = item(as_list(item(df_select, "hostnames")), index);
    print({hosts});
    nb::list candidates;
    for (handle host : hosts) {
        object parts = host.attr("split")(".");
        if (length(parts) < 2) continue;
        object last = item(parts, -1);
        if (!truthy(candidates.attr("__contains__")(last))) candidates.append(last);
    }
    nb::list codes;
    for (handle c : candidates) {
        object m = g["_DC_CODE_RE"].attr("search")(c);
        if (!is_none(m)) codes.append(m.attr("group")(0));
    }
    if (eq(verbose, nb::bool_(true))) print({codes});
    return codes;
}

object distance_hostnames(const Globals &g, handle i1, handle i2, handle hostnames_list) {
    object a = listify_hostname(g, i1, hostnames_list);
    object b = listify_hostname(g, i2, hostnames_list);
    print({a});
    print({b});
    object sa = builtin("set")(a), sb = builtin("set")(b);
    Py_ssize_t uni = length(sa.attr("union")(sb));
    // Two incidents without host-name parts share no evidence: 0.0, not a
    // division by zero.
    if (uni == 0) return nb::float_(0.0);
    return nb::float_((double)length(sa.attr("intersection")(sb)) / (double)uni);
}

// ---------------------------------------------------------------------------
// Description similarity

namespace {

// Alphabetic words of a description, lower-cased and stemmed.
object desc_tokens(const Globals &g, handle stemmer, handle description) {
    nb::list out;
    for (handle tok : kvx::alerts::word_tokens(g["word_tokenize"], text_or_empty(description))) {
        if (!truthy(tok.attr("isalpha")())) continue;
        out.append(stemmer.attr("stem")(tok.attr("lower")()));
    }
    return out;
}

// Unigram BLEU: a single weight, so nltk computes no higher-order precision
// and warns about none (the four weights (1, 0, 0, 0) give the same number
// with three warnings per call).
object unigram_bleu(const Globals &g, handle refs, handle hyp) {
    return g["sentence_bleu"](refs, hyp, "weights"_a = nb::make_tuple(1.0));
}

}  // namespace

object bleu_desc_and_hostnames(const Globals &g, handle index1_list, handle index2,
                               handle list_description, handle hostnames_list, handle verbose) {
    object stemmer = g["PorterStemmer"]();
    nb::list refs;
    for (handle p : index1_list) {
        object toks = desc_tokens(g, stemmer, item(list_description, p));
        toks.attr("extend")(listify_hostname(g, p, hostnames_list));
        refs.append(toks);
    }
    object hyp = desc_tokens(g, stemmer, item(list_description, index2));
    hyp.attr("extend")(listify_hostname(g, index2, hostnames_list));
    if (eq(verbose, nb::bool_(true))) {
        print({refs});
        print({hyp});
    }
    if (length(refs) == 0) return py_int(0);
    return unigram_bleu(g, refs, hyp);
}

object bleu_desc_only(const Globals &g, handle index1_list, handle index2,
                      handle list_description) {
    object stemmer = g["PorterStemmer"]();
    nb::list refs;
    for (handle p : index1_list) refs.append(desc_tokens(g, stemmer, item(list_description, p)));
    object hyp = desc_tokens(g, stemmer, item(list_description, index2));
    if (length(refs) > 0) print({item(refs, -1)});
    print({hyp});
    // An empty group scores 0, as in the variant with host names.
    if (length(refs) == 0) return py_int(0);
    return unigram_bleu(g, refs, hyp);
}

// ---------------------------------------------------------------------------
// Alert scoring

namespace {

// Positions whose outage start lies in [start, end]; missing starts never do.
nb::list positions_within(const std::vector<double> &starts, double start, double end) {
    nb::list out;
    for (size_t i = 0; i < starts.size(); ++i)
        if (start <= starts[i] && end >= starts[i]) out.append(py_int((int64_t)i));
    return out;
}

}  // namespace

object find_incident_indices(const Globals &g, handle series, handle start, handle end) {
    return positions_within(utc_seconds_column(g, series), to_double(start), to_double(end));
}

object return_similarity_scores(const Globals &g, handle index_of_interest, handle end_times,
                                handle before, handle after, handle outage_series,
                                handle hostname_series, handle description_series,
                                handle verbose) {
    object hostname_list = as_list(hostname_series);
    object desc_list = as_list(description_series);
    std::vector<double> starts = utc_seconds_column(g, outage_series);
    double b = to_double(before), a = to_double(after);
    bool talk = eq(verbose, nb::bool_(true));
    nb::list scores;
    for (handle t : end_times) {
        double tt = to_double(t);
        nb::list near;
        for (handle p : positions_within(starts, tt - b, tt + a))
            if (!eq(p, index_of_interest)) near.append(p);
        object s = bleu_desc_and_hostnames(g, near, index_of_interest, desc_list, hostname_list,
                                           verbose);
        if (talk) print({s});
        scores.append(s);
    }
    return scores;
}

object compute_dropped_score(const Globals &g, handle r, handle index, handle before,
                             handle after, handle df_select, handle verbose) {
    object rows = as_list(r);
    if (length(rows) == 0) raise_message(g, ValueError(), "KORVEXTSLIBS0664E");
    bool talk = eq(verbose, nb::bool_(true));
    // A window at no finite distance (one with non-finite values, which the
    // search ranks last) says nothing of its nearness: it is left out, and an
    // alert whose windows all lie at no finite distance scores NaN.
    nb::list end_times, weights;
    double wsum = 0.0;
    for (handle row : rows) {
        double d = std::fabs(to_double(item(row, 0)));
        if (!std::isfinite(d)) continue;
        end_times.append(item(row, 2));
        // Weight 1 - |distance|, kept within [0, 1]: a window at distance 1 or
        // more carries no weight.
        double w = std::max(0.0, 1.0 - d);
        weights.append(nb::float_(w));
        wsum += w;
    }
    if (length(end_times) == 0) {
        if (talk) say(nb::str("WARN: no retrieved window lies at a finite distance; score NaN."));
        return nb::float_(NAN);
    }
    object scores = return_similarity_scores(
        g, index, end_times, before, after, item(df_select, "Outage Start"),
        item(df_select, "hostnames"), item(df_select, "Description w/o hostnames"), verbose);
    double total = 0.0;
    Py_ssize_t n = length(scores);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double s = to_double(item(scores, i));
        total += (wsum > 0.0 ? to_double(item(weights, i)) : 1.0) * s;
    }
    // Every window at distance 1 or more: their plain mean, since no window is
    // nearer than another within the weighting's range.
    if (!(wsum > 0.0) && talk)
        say(nb::str("WARN: every retrieved window lies at distance 1 or more; taking the plain "
                    "mean of their scores."));
    object weighted = nb::float_(total / (wsum > 0.0 ? wsum : (double)n));
    if (talk) {
        say(nb::str("Scores of various intervals"));
        print({scores});
        say(nb::str("Distances of corresponding intervals in the embedding space"));
        print({weights});
        say(nb::str("Weighted Similarity score after dropping"));
        print({weighted});
    }
    return weighted;
}

}  // namespace kvx_triage
