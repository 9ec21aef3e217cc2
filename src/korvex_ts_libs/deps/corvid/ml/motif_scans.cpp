// Matrix profiles and what is read from them: discords, motifs and FLUSS segmentation,
// computed by the engine's `ml.matrix_profile` classes.
//
// Each function takes the context from its series (`ts._tsc`; `fluss`, which has no
// series, from `get_or_create()`, imported at each call), walks the class tree anew,
// passes its arguments positionally and unconverted (Python lists through the bridge's
// `convert_to_java_list`) and copies the results into new Python lists item by item.
// Nothing is checked or caught here; the engine's errors reach the caller.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

// context.packages.chronoseq.ml.matrix_profile.<cls>
object matrix_profile_class(handle context, const char *cls) {
    // The attribute chain is walked from the given context on every call, so nothing is cached
    // between calls and each entry point reaches the class through whichever context it holds.
    return context.attr("packages").attr("chronoseq").attr("ml").attr("matrix_profile").attr(cls);
}

// Iterates the engine collection once and copies its items, in order, into a new Python list.
object items_of(handle iterable) { return nb::list(iterable); }

object to_list(handle context, handle values) {
    // Unlike the call in fluss, this one passes the context itself ahead of the values to be
    // converted.
    return context.attr("java_bridge").attr("convert_to_java_list")(context, values);
}

// left() of an engine pair holds the profile distances and right() the profile index; each is
// copied into its own list, giving the (profile, index) tuple that motifs later takes as
// mp_and_index.
object py_result(handle j_pair) {
    object profile = items_of(j_pair.attr("left")());
    object index = items_of(j_pair.attr("right")());
    return nb::make_tuple(profile, index);
}

object stamp(const Globals &g, handle ts, handle m, handle sampling, handle num_threads) {
    object tsc = ts.attr("_tsc");
    object method = matrix_profile_class(tsc, "MatrixProfiles").attr("stamp");
    // With no thread count the three-argument engine overload runs; otherwise the five-argument
    // one does, with None in the third slot. For example, stamp(ts, 50) calls stamp(j_ts, 50,
    // 0.2).
    object pair = is_none(num_threads) ? method(ts.attr("_j_ts"), m, sampling)
                                       : method(ts.attr("_j_ts"), m, none(), sampling, num_threads);
    // The engine pair is converted through the module attribute __py_result, looked up in the
    // module's globals at each call rather than calling py_result directly, as stomp and
    // scrimp_plus_plus also do.
    return g["__py_result"](pair);
}

object stomp(const Globals &g, handle ts, handle m) {
    object tsc = ts.attr("_tsc");
    object method = matrix_profile_class(tsc, "MatrixProfiles").attr("stomp");
    return g["__py_result"](method(ts.attr("_j_ts"), m));
}

object scrimp_plus_plus(const Globals &g, handle ts, handle m, handle relative_step_size, handle runtime) {
    object tsc = ts.attr("_tsc");
    object method = matrix_profile_class(tsc, "MatrixProfiles").attr("scrimpPlusPlus");
    return g["__py_result"](method(ts.attr("_j_ts"), m, relative_step_size, runtime));
}

object discords(const Globals &g, handle ts, handle mp, handle exclusion_zone, handle k) {
    object tsc = ts.attr("_tsc");
    // Only the profile is converted to an engine list; exclusion_zone and k pass as given.
    object j_mp = to_list(tsc, mp);
    object method = matrix_profile_class(tsc, "PythonConnector").attr("discords");
    object found = method(ts.attr("_j_ts"), j_mp, exclusion_zone, k);
    nb::list out;
    // Each engine observation is rebuilt as a Python Observation bound to the series' context,
    // keeping the engine's order.
    for (handle obs : nb::iter(found)) {
        object tick = obs.attr("getTimeTick")();
        object value = obs.attr("getValue")();
        out.append(g["Observation"](tsc, tick, value));
    }
    return out;
}

object motifs(handle ts, handle mp_and_index, handle max_motifs, handle radius, handle n_neighbors,
              handle exclusion_zone) {
    object tsc = ts.attr("_tsc");
    object method = matrix_profile_class(tsc, "PythonConnector").attr("motifs");
    object j_ts = ts.attr("_j_ts");
    // Element 0 is the profile and element 1 its index, the order stamp, stomp and
    // scrimp_plus_plus return, so their result can be passed here unchanged.
    object j_mp = to_list(tsc, item(mp_and_index, 0));
    object j_index = to_list(tsc, item(mp_and_index, 1));
    object pair = method(j_ts, j_mp, j_index, max_motifs, radius, n_neighbors, exclusion_zone);
    nb::list groups;
    // Each motif's members are copied into a list of their own, giving a list of lists, while the
    // distances come back as one flat list.
    for (handle members : nb::iter(pair.attr("left")())) groups.append(items_of(members));
    object distances = items_of(pair.attr("right")());
    return nb::make_tuple(groups, distances);
}

object fluss(handle mp_index, handle m) {
    // fluss receives no series to take a context from, so it fetches one from get_or_create,
    // importing the context module on every call.
    object get_or_create = import("korvex_ts_libs.deps.corvid.data_structures.context").attr("get_or_create");
    object tsc = get_or_create();
    object method = matrix_profile_class(tsc, "PythonConnector").attr("fluss");
    // The converter is called here with the index alone, without the context that to_list passes.
    object j_index = tsc.attr("java_bridge").attr("convert_to_java_list")(mp_index);
    return items_of(method(j_index, m));
}

// The docstrings describe the engine's parameters and results; the wrappers check none of these
// ranges themselves.
const char *const kStampDoc =
    "Matrix profile of a series by STAMP (a sampled fraction of the query positions).\n\n"
    "Parameters\n----------\n"
    "ts : TimeSeries\n    The series.\n"
    "m : int\n    Subsequence length.\n"
    "sampling : float, default 0.2\n    Fraction of the query positions used (1.0: exact).\n"
    "num_threads : int, optional\n    Threads to split the queries over.\n\n"
    "Returns\n-------\n"
    "tuple of (list, list)\n    The profile (distances) and the profile index.";

const char *const kStompDoc =
    "Exact matrix profile of a series by STOMP.\n\n"
    "Parameters\n----------\n"
    "ts : TimeSeries\n    The series.\n"
    "m : int\n    Subsequence length.\n\n"
    "Returns\n-------\n"
    "tuple of (list, list)\n    The profile (distances) and the profile index.";

const char *const kScrimpDoc =
    "Matrix profile of a series by SCRIMP++.\n\n"
    "Parameters\n----------\n"
    "ts : TimeSeries\n    The series.\n"
    "m : int\n    Subsequence length.\n"
    "relative_step_size : float, default 0.25\n    PreSCRIMP step as a fraction of m.\n"
    "runtime : float, default -1\n    Seconds to run; -1 runs to completion (exact).\n\n"
    "Returns\n-------\n"
    "tuple of (list, list)\n    The profile (distances) and the profile index.";

const char *const kDiscordsDoc =
    "Discords of a series: the subsequences farthest from their nearest neighbour.\n\n"
    "Parameters\n----------\n"
    "ts : TimeSeries\n    The series the profile was computed on.\n"
    "mp : list of float\n    Its matrix profile.\n"
    "exclusion_zone : float\n    Samples excluded on either side of each discord found.\n"
    "k : int\n    Largest number of discords.\n\n"
    "Returns\n-------\n"
    "list of Observation\n    One per discord, largest first: the tick where it starts and its\n"
    "    profile distance.";

const char *const kMotifsDoc =
    "Motifs of a series from its matrix profile and index.\n\n"
    "Parameters\n----------\n"
    "ts : TimeSeries\n    The series the profile was computed on.\n"
    "mp_and_index : tuple of (list, list)\n    The profile and its index.\n"
    "max_motifs : int, default 3\n    Largest number of motifs.\n"
    "radius : float, default 2.0\n    Members lie within radius times the motif's distance.\n"
    "n_neighbors : int, default -1\n    Largest number of members besides the seed (-1: no limit).\n"
    "exclusion_zone : float, default -1.0\n    Samples excluded around each member (negative: m/2).\n\n"
    "Returns\n-------\n"
    "tuple of (list of list of int, list of float)\n    The member start positions of each motif and\n"
    "    the motifs' distances.";

const char *const kFlussDoc =
    "FLUSS segmentation curve of a matrix-profile index.\n\n"
    "Parameters\n----------\n"
    "mp_index : list of int\n    The profile index.\n"
    "m : int, default -1\n    Subsequence length for the end correction (-1: none).\n\n"
    "Returns\n-------\n"
    "list of float\n    The corrected arc curve; low values mark regime changes.";

const char *const kPyResultDoc =
    "The profile tuple of an engine result pair.\n\n"
    "Parameters\n----------\n"
    "j_pair : engine pair\n    A result with left() and right().\n\n"
    "Returns\n-------\n"
    "tuple of (list, list)\n    The items of left(), then those of right().";

}  // namespace

KVX_MODULE(motif_scans, "korvex_ts_libs.deps.corvid.ml.motif_scans") {
    // The Globals object is captured by value in the lambdas that need module names (__py_result,
    // Observation) at call time.
    Globals g(m);
    // Observation is imported into the module's namespace at load, which is where discords looks
    // it up through g.
    import_from(m, "korvex_ts_libs.deps.corvid.data_structures", {"Observation"});

    // num_threads defaults to None, which selects the three-argument stamp overload.
    def(m, "stamp", {arg("ts"), arg("m"), arg("sampling", 0.2), arg_none("num_threads")},
        [g](handle ts, handle length, handle sampling, handle threads) {
            return stamp(g, ts, length, sampling, threads);
        },
        kStampDoc);
    def(m, "stomp", {arg("ts"), arg("m")}, [g](handle ts, handle length) { return stomp(g, ts, length); },
        kStompDoc);
    def(m, "scrimp_plus_plus", {arg("ts"), arg("m"), arg("relative_step_size", 0.25), arg("runtime", -1)},
        [g](handle ts, handle length, handle step, handle runtime) {
            return scrimp_plus_plus(g, ts, length, step, runtime);
        },
        kScrimpDoc);
    // All four arguments are required; no defaults are given for exclusion_zone or k.
    def(m, "discords", {arg("ts"), arg("mp"), arg("exclusion_zone"), arg("k")},
        [g](handle ts, handle mp, handle zone, handle k) { return discords(g, ts, mp, zone, k); }, kDiscordsDoc);
    def(m, "motifs",
        {arg("ts"), arg("mp_and_index"), arg("max_motifs", 3), arg("radius", 2.0), arg("n_neighbors", -1),
         arg("exclusion_zone", -1.0)},
        [](handle ts, handle pair, handle most, handle radius, handle neighbours, handle zone) {
            return motifs(ts, pair, most, radius, neighbours, zone);
        },
        kMotifsDoc);
    // m defaults to -1, passed unchanged to the engine.
    def(m, "fluss", {arg("mp_index"), arg("m", -1)}, [](handle index, handle length) { return fluss(index, length); },
        kFlussDoc);
    // __py_result is registered as a module function so that the three profile wrappers can reach
    // it by name through the module's globals.
    def(m, "__py_result", {arg("j_pair")}, [](handle pair) { return py_result(pair); }, kPyResultDoc);
}
