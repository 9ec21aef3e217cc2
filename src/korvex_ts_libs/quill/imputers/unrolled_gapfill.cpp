// Flattened-window imputers: FlattenIterativeImputer and FlattenKNNImputer are
// FlattenImputer with fixed default base and model imputers (an extended
// iterative imputer with random_state 1, or a nearest-neighbour imputer). The
// defaults are made once, with the class, and shared by the instances that
// keep them; FlattenImputer clones them before it fits or fills.
//
// _nearest_fill is the fill of a fitted nearest-neighbour imputer of the
// default kind (uniform weights, partial Euclidean distance) over the lag
// windows, done natively: FlattenImputer calls it in place of the imputer's
// own transform when it recognises such an imputer. _iterative_fill and
// _iterative_replay do the same for the default iterative imputer: the whole
// round-robin fit (the filled table and every regression of it), and the
// replay of recorded regressions over a new table.
#include <kvx/runtime.hpp>

#include <kvx/kernels/iterative_fill.hpp>
#include <kvx/kernels/nearest_fill.hpp>

#include <cmath>
#include <string>
#include <vector>

using namespace kvx;
using namespace nanobind::literals;

namespace {

std::string class_doc(const char *title) {
    std::string doc = "\n    " + std::string(title) + "\n    Parameters:\n";
    for (const char *line : {"time_column (int): time column.",
                             "missing_values (obj): missing value to be imputed.",
                             "enable_fillna (boolean): fill the backword and forward.",
                             "order (int): lookback window.", "base_imputer(obj): base imputer object.",
                             "model_imputer(obj): model imputer object."})
        doc += "        " + std::string(line) + "\n";
    return doc + "    ";
}

void flatten_class(handle m, const Globals &g, const char *name, const char *title, object model) {
    std::string doc = class_doc(title);
    Class c(m, name, {g["FlattenImputer"]}, doc.c_str());
    c.init_forwarding({arg("time_column", -1), arg("missing_values", g["np"].attr("nan")),
                       arg("enable_fillna", true), arg("order", -1),
                       arg("base_imputer", g["PreMLImputer"]()), arg("model_imputer", model)});
    c.finish();
}

// A filled float64 copy of X from the donor rows, or None when a column of
// the donors holds no known value or a cell's nearest donors are tied.
object nearest_fill(const Globals &g, handle donors, handle X, handle n_neighbors) {
    object np = g["np"];
    object f64 = np.attr("float64");
    object fit = np.attr("ascontiguousarray")(donors, "dtype"_a = f64);
    object out = np.attr("array")(X, "dtype"_a = f64, "order"_a = "C", "copy"_a = true);
    View a = view(fit), b = view(out, true);
    int64_t k = to_int64(n_neighbors);
    if (a.shape.size() != 2 || b.shape.size() != 2 || a.shape[1] != b.shape[1] || k < 1) return none();
    bool ok = false;
    without_gil([&] {
        ok = kvx::kernels::nearest_fill(a.f64(), size_t(a.shape[0]), b.f64(), size_t(b.shape[0]),
                                        size_t(b.shape[1]), size_t(k));
    });
    return ok ? out : none();
}

// (filled, rounds, converged, features, coefs, intercepts, alphas, lambdas,
// passes, x_means, sigmas) for the table X, the per-regression entries stacked
// in float64 arrays; None when the kernel leaves the case to the imputer.
object iterative_fill(const Globals &g, handle X) {
    object out = g["np"].attr("array")(X, "dtype"_a = g["np"].attr("float64"), "order"_a = "C",
                                        "copy"_a = true);
    View a = view(out, true);
    if (a.shape.size() != 2) return none();
    size_t n = size_t(a.shape[0]), p = size_t(a.shape[1]);
    kvx::kernels::IterativeFill fit;
    bool ok = false;
    without_gil([&] { ok = kvx::kernels::iterative_fill(a.f64(), n, p, fit); });
    if (!ok) return none();
    Py_ssize_t s = Py_ssize_t(fit.steps.size()), q = Py_ssize_t(p - 1);
    auto [features, vf] = empty_f64({s});
    auto [coefs, vc] = empty_f64({s, q});
    auto [intercepts, vi] = empty_f64({s});
    auto [alphas, va] = empty_f64({s});
    auto [lambdas, vl] = empty_f64({s});
    auto [passes, vp] = empty_f64({s});
    auto [means, vm] = empty_f64({s, q});
    auto [sigmas, vs] = empty_f64({s, q, q});
    for (Py_ssize_t i = 0; i < s; ++i) {
        const kvx::kernels::RidgeStep &st = fit.steps[size_t(i)];
        vf.f64()[i] = double(st.feature);
        vi.f64()[i] = st.intercept;
        va.f64()[i] = st.alpha;
        vl.f64()[i] = st.lambda;
        vp.f64()[i] = double(st.passes);
        std::copy(st.coef.begin(), st.coef.end(), vc.f64() + i * q);
        std::copy(st.x_mean.begin(), st.x_mean.end(), vm.f64() + i * q);
        std::copy(st.sigma.begin(), st.sigma.end(), vs.f64() + i * q * q);
    }
    return nb::make_tuple(out, int64_t(fit.rounds), fit.converged, features, coefs, intercepts, alphas,
                          lambdas, passes, means, sigmas);
}

// X with its missing cells started at the column's start value, then filled
// by the regressions (feature, coef over the other columns, intercept) in order;
// None when the shapes do not match.
object iterative_replay(const Globals &g, handle X, handle start, handle features, handle coefs,
                        handle intercepts) {
    object out = g["np"].attr("array")(X, "dtype"_a = g["np"].attr("float64"), "order"_a = "C",
                                        "copy"_a = true);
    View a = view(out, true), st = view(as_f64(start)), f = view(as_f64(features)),
         c = view(as_f64(coefs)), b = view(as_f64(intercepts));
    if (a.shape.size() != 2 || a.shape[1] < 2) return none();
    size_t n = size_t(a.shape[0]), p = size_t(a.shape[1]), steps = size_t(f.size());
    if (size_t(st.size()) != p || size_t(c.size()) != steps * (p - 1) || size_t(b.size()) != steps)
        return none();
    std::vector<size_t> feats(steps);
    for (size_t i = 0; i < steps; ++i) {
        double v = f.f64()[i];
        if (!(v >= 0 && v < double(p))) return none();
        feats[i] = size_t(v);
    }
    without_gil([&] {
        double *x = a.f64();
        std::vector<unsigned char> mask(n * p);
        for (size_t i = 0; i < n * p; ++i) {
            mask[i] = std::isnan(x[i]) ? 1 : 0;
            if (mask[i]) x[i] = st.f64()[i % p];
        }
        kvx::kernels::iterative_replay(x, mask.data(), n, p, feats.data(), c.f64(), b.f64(), steps);
    });
    return out;
}

}  // namespace

KVX_MODULE(unrolled_gapfill, "korvex_ts_libs.quill.imputers.unrolled_gapfill") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_from(m, "korvex_ts_libs.quill.imputers.base", {"TSImputer", "FlattenImputer"});
    import_from(m, "sklearn.experimental", {"enable_iterative_imputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.interpolators", {"PreMLImputer"});
    import_from(m, "sklearn.impute", {"KNNImputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.iterative_fill_plus", {"ExtendedIterativeImputer"});

    flatten_class(m, g, "FlattenIterativeImputer", "Flatten Iterative Imputer.",
                  g["ExtendedIterativeImputer"]("random_state"_a = 1));
    flatten_class(m, g, "FlattenKNNImputer", "Flatten KNNImputer.", g["KNNImputer"]());
    def(m, "_nearest_fill", {arg("donors"), arg("X"), arg("n_neighbors")},
        [g](handle donors, handle X, handle k) { return nearest_fill(g, donors, X, k); });
    def(m, "_iterative_fill", {arg("X")}, [g](handle X) { return iterative_fill(g, X); });
    def(m, "_iterative_replay",
        {arg("X"), arg("start"), arg("features"), arg("coefs"), arg("intercepts")},
        [g](handle X, handle start, handle f, handle c, handle b) {
            return iterative_replay(g, X, start, f, c, b);
        });
}
