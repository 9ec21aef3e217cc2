// k-Shape clustering of the series of a multi-series in the engine binding.
#include "corvid_engine_parts.hpp"

#include <kvx/ml/kshape.hpp>

#include <cstring>
#include <string>

namespace corvid {

using namespace nb::literals;

namespace {

// A fitted clustering and the keys of the series it was fitted on, in order.
struct KShapeModelHandle {
    // The engine's fitted result: labels, centroids, inertia, scores and the cluster count.
    kvx::ml::KShapeModel model;
    // The multi-series keys in dict order, so keys[i] names the series whose label is labels[i].
    nb::list keys;
};
struct WaveCluster {};

// Only an InitializationStrategies value casts. Anything else raises TypeError naming its Python
// type.
kvx::InitStrategy strategy_arg(handle v, const char *who) {
    kvx::InitStrategy s{};
    if (!nb::try_cast(v, s))
        kvx::raise(kvx::TypeError(), std::string(who) + "() argument 'strategy' must be InitializationStrategies, not " +
                                         Py_TYPE(v.ptr())->tp_name);
    return s;
}

// The value column of every series of the multi-series, and their keys.
std::vector<std::vector<double>> series_of(handle mts, const char *who, nb::list &keys) {
    std::vector<std::vector<double>> out;
    for (auto &[key, series] : multi_series(mts, who)) {
        keys.append(key);
        out.push_back(series_values(series, who));
    }
    return out;
}

// Bounds the value to plus or minus 2^30 so that narrowing to int cannot overflow. Example:
// 2000000000 raises ValueError "WaveCluster.run: k = 2000000000 is out of range".
int count_arg(handle v, const char *who, const char *param) {
    std::int64_t n = int_arg(v, who, param);
    if (n < -(1 << 30) || n > (1 << 30))
        kvx::raise(kvx::ValueError(), std::string(who) + ": " + param + " = " + std::to_string(n) + " is out of range");
    return static_cast<int>(n);
}

// Reads the series and fills h.keys before converting the other arguments. Everything is converted
// with the GIL held, and only the engine fit runs without it.
KShapeModelHandle run(handle mts, handle k, handle num_runs, handle use_eigen, handle strategy) {
    const char *W = "WaveCluster.run";
    KShapeModelHandle h;
    std::vector<std::vector<double>> series = series_of(mts, W, h.keys);
    int clusters = count_arg(k, W, "k");
    int runs = count_arg(num_runs, W, "num_runs");
    bool eigen = bool_arg(use_eigen);
    kvx::InitStrategy init = strategy_arg(strategy, W);
    {
        nb::gil_scoped_release release;
        h.model = kvx::ml::kshape_run(series, clusters, runs, eigen, init);
    }
    return h;
}

// k_a and k_b are passed on in the order given.
KShapeModelHandle explore(handle mts, handle num_runs, handle k_a, handle k_b, handle use_eigen, handle strategy) {
    const char *W = "WaveCluster.explore";
    KShapeModelHandle h;
    std::vector<std::vector<double>> series = series_of(mts, W, h.keys);
    int runs = count_arg(num_runs, W, "num_runs");
    int a = count_arg(k_a, W, "k_a");
    int b = count_arg(k_b, W, "k_b");
    bool eigen = bool_arg(use_eigen);
    kvx::InitStrategy init = strategy_arg(strategy, W);
    {
        nb::gil_scoped_release release;
        h.model = kvx::ml::kshape_explore(series, runs, a, b, eigen, init);
    }
    return h;
}

// Creates an empty int64 numpy array and writes each label through a writable view, widening it to
// int64.
object labels(const KShapeModelHandle &h) {
    const auto &l = h.model.labels;
    object arr = kvx::numpy().attr("empty")(l.size(), "dtype"_a = "int64");
    kvx::View v = kvx::view(arr, true);
    auto *p = reinterpret_cast<std::int64_t *>(v.data);
    for (std::size_t i = 0; i < l.size(); ++i) p[i] = l[i];
    return arr;
}

// Fills a rows by columns array row by row. Eigen's default MatrixXd storage is column-major, so
// one element at a time gives the row-major order numpy expects here.
object centroids(const KShapeModelHandle &h) {
    const Eigen::MatrixXd &c = h.model.centroids;
    auto [arr, v] = kvx::empty_f64({static_cast<Py_ssize_t>(c.rows()), static_cast<Py_ssize_t>(c.cols())});
    double *p = v.f64();
    for (Eigen::Index i = 0; i < c.rows(); ++i)
        for (Eigen::Index j = 0; j < c.cols(); ++j) *p++ = c(i, j);
    return arr;
}

// Keys the dict by the Python int k.
nb::dict scores(const KShapeModelHandle &h) {
    nb::dict out;
    for (const auto &[k, s] : h.model.scores) out[nb::int_(k)] = s;
    return out;
}

// Series-like objects, meaning a wrapper with `_j_ts` or data with `columns`, are read as one
// value column. Anything else is read as a plain sequence of numbers.
int predict(const KShapeModelHandle &h, handle series) {
    const char *W = "predict";
    std::vector<double> values = (kvx::has_attr(series, "_j_ts") || kvx::has_attr(series, "columns"))
                                     ? series_values(series_data(series, W), W)
                                     : doubles_of(series, W, "series");
    return h.model.predict(values);
}

}  // namespace

void bind_shape_clustering(nb::module_ &m) {
    nb::enum_<kvx::InitStrategy>(m, "InitializationStrategies", "How k-Shape starts its clusters.")
        .value("Random", kvx::InitStrategy::Random)
        .value("Zero", kvx::InitStrategy::Zero)
        .value("PlusPlus", kvx::InitStrategy::PlusPlus);

    nb::class_<KShapeModelHandle>(m, "KShapeModel", "A k-Shape clustering of the series of a multi-series.")
        .def_prop_ro("k", [](const KShapeModelHandle &h) { return h.model.k; }, "The number of clusters.")
        .def_prop_ro("keys", [](const KShapeModelHandle &h) { return nb::list(h.keys); }, "The series' keys, in order (a new list).")
        .def_prop_ro("labels", &labels, "The cluster of each series (int64 array, in key order).")
        .def_prop_ro("centroids", &centroids, "The z-normalised centroids, k x length.")
        .def_prop_ro("inertia", [](const KShapeModelHandle &h) { return h.model.inertia; },
                     "Sum of squared shape distances to the own centroid.")
        .def_prop_ro("scores", &scores, "Mean silhouette by k (explore); empty after run.")
        .def("predict", &predict, "series"_a.none(), "The cluster of the nearest centroid by shape distance.");

    nb::class_<WaveCluster>(m, "WaveCluster", "k-Shape clustering.")
        .def_static("run", &run, "mts"_a.none(), "k"_a.none(), "num_runs"_a.none(), "use_eigen"_a.none(),
                    "strategy"_a.none(), "Cluster into k shapes; the best of num_runs seeded runs.")
        .def_static("explore", &explore, "mts"_a.none(), "num_runs"_a.none(), "k_a"_a.none(), "k_b"_a.none(),
                    "use_eigen"_a.none(), "strategy"_a.none(),
                    "Cluster for every k between k_a and k_b (either order); the best mean silhouette wins.");
}

}  // namespace corvid
