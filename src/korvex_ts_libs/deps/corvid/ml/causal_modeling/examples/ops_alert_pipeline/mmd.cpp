// The MMD routine of the alert-window similarity index: squared maximum mean
// discrepancies under Gaussian kernels between every pair of two lists of
// sample sets. The pipeline imports it by its bare name, `mmd`. The numbers
// come from the `mmd` kernel area, run with the interpreter lock released on
// up to `n_jobs` threads.
#include <kvx/runtime.hpp>

#include <kvx/kernels/mmd.hpp>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

using namespace kvx;
using namespace nb::literals;

namespace {

struct Sets {
    std::vector<View> views;
    std::vector<kernels::SampleSet> sets;
};

// Each element as a C-contiguous float64 [rows >= 1, dim] block; every set of
// both lists must have the same dim (`dim` < 0: not known yet).
Sets sample_sets(const Globals &g, handle list, const char *name, Py_ssize_t &dim) {
    Sets s;
    if (is_str(list) || !has_attr(list, "__len__"))
        raise_message(g, ValueError(), "KORVEXTSLIBS0645E", {nb::str(name), nb::str("")});
    for (handle x : list) {
        View v = view(as_f64(x));
        if (v.shape.size() != 2 || v.shape[0] < 1)
            raise_message(g, ValueError(), "KORVEXTSLIBS0645E",
                          {nb::str(name), builtin("repr")(v.owner.attr("shape"))});
        if (dim < 0) dim = v.shape[1];
        if (v.shape[1] != dim)
            raise_message(g, ValueError(), "KORVEXTSLIBS0646E",
                          {py_int(dim), py_int(v.shape[1])});
        s.sets.push_back({v.f64(), static_cast<std::size_t>(v.shape[0])});
        s.views.push_back(std::move(v));
    }
    return s;
}

// n_jobs as a thread count: positive counts are capped at the machine's
// cores, negative ones count back from them (-1: every core); 0 is refused.
std::size_t thread_count(const Globals &g, handle n_jobs) {
    int64_t cores = std::max<int64_t>(1, std::thread::hardware_concurrency());
    int64_t n = is_none(n_jobs) ? 1 : to_int64(n_jobs);
    if (n == 0) raise_message(g, ValueError(), "KORVEXTSLIBS0648E", {py_int(n)});
    if (n < 0) n = std::max<int64_t>(1, cores + 1 + n);
    return static_cast<std::size_t>(std::min(n, cores));
}

object rbf_mmd(const Globals &g, handle X, handle Y, handle gammas, handle squared,
               handle n_jobs, handle ret_X_diag, handle X_diag) {
    object np = g["np"];
    Py_ssize_t dim = -1;
    Sets xs = sample_sets(g, X, "X", dim);
    Sets ys = sample_sets(g, Y, "Y", dim);
    View gv = view(as_f64(np.attr("atleast_1d")(gammas)));
    std::size_t G = gv.size();
    const double *gam = gv.f64();
    bool gammas_ok = gv.shape.size() == 1 && G > 0;
    for (std::size_t k = 0; gammas_ok && k < G; ++k)
        gammas_ok = std::isfinite(gam[k]) && gam[k] >= 0.0;
    if (!gammas_ok)
        raise_message(g, ValueError(), "KORVEXTSLIBS0647E", {builtin("repr")(gammas)});
    std::size_t threads = thread_count(g, n_jobs);
    std::size_t nx = xs.sets.size(), ny = ys.sets.size();
    auto [diag, dv] = empty_f64({(Py_ssize_t)G, (Py_ssize_t)nx});
    bool have_diag = !is_none(X_diag);
    if (have_diag) {
        object given = as_f64(X_diag);
        if (!eq(given.attr("shape"), diag.attr("shape")))
            raise_message(g, ValueError(), "KORVEXTSLIBS0649E",
                          {builtin("repr")(given.attr("shape")),
                           builtin("repr")(diag.attr("shape"))});
        np.attr("copyto")(diag, given);
    }
    auto [out, ov] = empty_f64({(Py_ssize_t)G, (Py_ssize_t)nx, (Py_ssize_t)ny});
    if (nx > 0 && dim >= 0) {
        without_gil([&] {
            kernels::rbf_mmd(xs.sets.data(), nx, ys.sets.data(), ny, (std::size_t)dim, gam, G,
                             dv.f64(), have_diag, threads, ov.f64());
        });
    }
    if (!truthy(squared)) out = np.attr("sqrt")(out);
    if (truthy(ret_X_diag)) return nb::make_tuple(out, diag);
    return out;
}

}  // namespace

KVX_MODULE(mmd, "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.mmd") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    def(m, "rbf_mmd",
        {arg("X"), arg("Y"), arg("gammas"), arg("squared", true), arg("n_jobs", 1),
         arg("ret_X_diag", false), arg_none("X_diag")},
        [g](handle X, handle Y, handle gammas, handle squared, handle n_jobs, handle ret,
            handle X_diag) { return rbf_mmd(g, X, Y, gammas, squared, n_jobs, ret, X_diag); },
        "Squared MMD under Gaussian kernels between every pair of two lists of sample sets.\n\n"
        "For a kernel parameter g, k(a, b) = exp(-g |a - b|^2), and the biased estimate\n"
        "MMD^2(A, B) = K(A, A) + K(B, B) - 2 K(A, B), where K is the mean of k over every\n"
        "pair of samples (a sample paired with itself included). A set compared with an\n"
        "identical set gives exactly 0. Finite sets give finite results at any size (sets\n"
        "whose squared distances could overflow are scaled by a power of two, and gamma\n"
        "with them). Every pair that involves a set holding a NaN or an infinite value\n"
        "gives NaN, never a small distance; the similarity index ranks such windows last.\n\n"
        "Parameters\n----------\n"
        "X, Y : list of array_like\n    Sample sets, each [rows >= 1, dim]; one dim for all.\n"
        "gammas : float or list of float\n    Kernel parameters g >= 0.\n"
        "squared : bool, default True\n    Return MMD^2; False: its square root.\n"
        "n_jobs : int, default 1\n    Threads (capped at the machine's cores; negative: "
        "cores + 1 + n_jobs).\n"
        "ret_X_diag : bool, default False\n    Also return the within-set terms K(X_i, X_i).\n"
        "X_diag : array_like, optional\n    Within-set terms [len(gammas), len(X)] of an "
        "earlier call with the same X and gammas, used instead of computing them again.\n\n"
        "Returns\n-------\nndarray or tuple\n    [len(gammas), len(X), len(Y)] float64; with "
        "``ret_X_diag`` the pair (that array, X terms [len(gammas), len(X)]).\n\n"
        "Raises\n------\nValueError\n    A set that is not two-dimensional or has no row, sets "
        "of different widths, a negative or non-finite gamma, n_jobs 0, or an X_diag of the "
        "wrong shape.\n");
}
