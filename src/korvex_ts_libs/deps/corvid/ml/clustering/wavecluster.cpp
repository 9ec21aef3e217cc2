// Shape-based clustering of the series of a multi-series by the engine's k-Shape
// (`ml.clustering.k_shape.WaveCluster`): one cluster count runs `run`, a pair of counts
// runs `explore` over that range. The engine model comes back as a WaveClusterModel.
//
// The context is the multi-series' own (`_tsc`), the class tree is walked anew at each
// call and the counts, runs and eigenvector flag pass unconverted.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

// A cluster count: an int, a bool or any integer with __index__ (numpy integers);
// anything else is read as a (smallest, largest) pair.
bool is_count(handle k) {
    return PyLong_Check(k.ptr()) || (PyIndex_Check(k.ptr()) && !PySequence_Check(k.ptr()));
}

// The InitializationStrategies member named by init_strategy: a value equal to
// "random" or "zero" (exact, case-sensitive) selects Random or Zero; any other
// value ("plusplus", None, "Random", ...) selects PlusPlus.
const char *strategy_member(handle init_strategy) {
    if (eq(init_strategy, nb::str("random"))) return "Random";
    if (eq(init_strategy, nb::str("zero"))) return "Zero";
    return "PlusPlus";
}

object k_shape(handle tsc) {
    return tsc.attr("packages").attr("chronoseq").attr("ml").attr("clustering").attr("k_shape");
}

object fit(const Globals &g, handle multi_chronoseq, handle k_clusters, handle num_runs, handle use_eigen,
           handle init_strategy) {
    object tsc = multi_chronoseq.attr("_tsc");
    multi_chronoseq.attr("cache")();
    bool single = is_count(k_clusters);
    const char *member = strategy_member(init_strategy);
    object model_class = g["WaveClusterModel"];
    if (single) {
        object run = k_shape(tsc).attr("WaveCluster").attr("run");
        object j_mts = multi_chronoseq.attr("_j_mts");
        object strategy = k_shape(tsc).attr("containers").attr("InitializationStrategies").attr(member);
        return model_class(tsc, run(j_mts, k_clusters, num_runs, use_eigen, strategy));
    }
    object explore = k_shape(tsc).attr("WaveCluster").attr("explore");
    object j_mts = multi_chronoseq.attr("_j_mts");
    object k_b = item(k_clusters, 1);
    object k_a = item(k_clusters, 0);
    object strategy = k_shape(tsc).attr("containers").attr("InitializationStrategies").attr(member);
    return model_class(tsc, explore(j_mts, num_runs, k_b, k_a, use_eigen, strategy));
}

const char *const kFitDoc =
    "Cluster the series of a multi-series by shape (k-Shape).\n\n"
    "Parameters\n----------\n"
    "multi_chronoseq : MultiTimeSeries\n    Series of equal length, without missing values.\n"
    "k_clusters : int or pair of int\n    The number of clusters, or the smallest and largest number\n"
    "    to try (the one with the best mean silhouette is kept).\n"
    "num_runs : int\n    Seeded restarts per number of clusters; the best is kept.\n"
    "use_eigen : bool, default True\n    Centroids from the leading eigenvector of the aligned members\n"
    "    (False: their mean).\n"
    "init_strategy : str, default 'plusplus'\n    How the clusters start: 'random' or 'zero' (exact, case-sensitive);\n"
    "    any other value means 'plusplus'.\n\n"
    "Returns\n-------\n"
    "WaveClusterModel\n    The clustering.\n\n"
    "Raises\n------\n"
    "ValueError\n    For series of unequal length, missing values, or a number of clusters\n"
    "    outside 1..number of series.\n"
    "TypeError\n    For a k_clusters that is neither an integer nor indexable.";

}  // namespace

KVX_MODULE(wavecluster, "korvex_ts_libs.deps.corvid.ml.clustering.wavecluster") {
    Globals g(m);
    import_from(m, "korvex_ts_libs.deps.corvid.data_structures.ml.clustering.WaveClusterModel",
                {"WaveClusterModel"});

    def(m, "fit",
        {arg("multi_chronoseq"), arg("k_clusters"), arg("num_runs"), arg("use_eigen", true),
         arg("init_strategy", "plusplus")},
        [g](handle mts, handle k, handle runs, handle eigen, handle strategy) {
            return fit(g, mts, k, runs, eigen, strategy);
        },
        kFitDoc);
}
