// The curve imputer: at every transform it hides a tenth of the known cells of
// a scoring window (drawn uniformly by a generator of its own, seeded with
// random_state), lets each candidate refill the masked window, scores it by
// the mean absolute error on the hidden cells only, and fills the whole input
// with the best candidate.
#include "interpolators_parts.hpp"

#include <kvx/kernels/gap_fill.hpp>

#include <cmath>
#include <limits>

using namespace nanobind::literals;

namespace interpolators {

namespace {

struct Candidate {
    const char *cls;
    int order;  // 0: the class takes no order
};

const Candidate STANDARD[] = {
    {"PolynomialImputer", 1}, {"PolynomialImputer", 2}, {"PolynomialImputer", 3},
    {"PolynomialImputer", 5}, {"SplineImputer", 3},     {"SplineImputer", 4},
    {"SplineImputer", 5},     {"CubicImputer", 0},      {"LinearImputer", 0},
    {"AkimaImputer", 0},      {"QuadraticImputer", 0},
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Rows of the scoring window: all rows, or the last random_sample_size rows
// (a float is that fraction of the rows, rounded up).
int64_t window_rows(const Globals &g, handle size, int64_t rows) {
    if (size.is_none()) return rows;
    int64_t count;
    if (PyFloat_Check(size.ptr()) || is_instance(size, g["np"].attr("floating")))
        count = int64_t(std::ceil(to_double(size) * double(rows)));
    else
        count = to_int64(size);
    return std::max<int64_t>(0, std::min(rows, count));
}

}  // namespace

object prepare_options(const Globals &g, handle self) {
    nb::list options;
    object tc = self.attr("time_column"), mv = self.attr("missing_values");
    for (const Candidate &c : STANDARD) {
        if (c.order)
            options.append(g[c.cls]("time_column"_a = tc, "missing_values"_a = mv, "order"_a = c.order));
        else
            options.append(g[c.cls]("time_column"_a = tc, "missing_values"_a = mv));
    }
    return options;
}

object curve_fit(const Globals &g, handle self, nb::dict fit_params) {
    if (fit_params.contains("skip_fit") && truthy(fit_params["skip_fit"])) return nb::borrow(self);
    set_attr(self, "default_options", prepare_options(g, self));
    return nb::borrow(self);
}

namespace {

// The candidate's mean absolute error on the hidden cells: it fills `masked`,
// and its values at `cells` (element offsets, uintp) are set against `truth`
// (a C-ordered float64 array of the masked table's shape). NaN when the
// candidate fails or returns another shape.
double score_on_cells(const Globals &g, handle imputer, handle masked, handle truth, handle cells) {
    object np = g["np"];
    try {
        object filled = np.attr("ascontiguousarray")(imputer.attr("fit_transform")(masked),
                                                     "dtype"_a = np.attr("float64"));
        if (!eq(filled.attr("shape"), truth.attr("shape"))) return NaN;
        View t = view(truth), f = view(filled), c = view(cells);
        double score = NaN;
        without_gil([&] {
            score = kvx::kernels::mean_abs_error_at(t.f64(), f.f64(), reinterpret_cast<const size_t *>(c.data),
                                                    size_t(c.size()));
        });
        return score;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return NaN;
    }
}

}  // namespace

object curve_score(const Globals &g, handle imputer, handle X_original, handle X_imputed) {
    object np = g["np"];
    try {
        object f64 = np.attr("float64");
        object truth = np.attr("ascontiguousarray")(X_original, "dtype"_a = f64);
        object masked = np.attr("asarray")(X_imputed, "dtype"_a = f64);
        if (!eq(masked.attr("shape"), truth.attr("shape"))) {
            imputer.attr("fit_transform")(X_imputed);
            return nb::float_(NaN);
        }
        object hidden_mask = np.attr("isnan")(masked) & np.attr("logical_not")(np.attr("isnan")(truth));
        object cells = np.attr("flatnonzero")(hidden_mask).attr("astype")(np.attr("uintp"));
        return nb::float_(score_on_cells(g, imputer, X_imputed, truth, cells));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::float_(NaN);
    }
}

object curve_transform(const Globals &g, handle self, handle X) {
    if (X.is_none()) return none();
    object np = g["np"];
    object table = float_table(g, X, self.attr("missing_values"));
    if (!has_attr(self, "default_options")) set_attr(self, "default_options", prepare_options(g, self));
    object options = self.attr("default_options");
    object rng = g["random"].attr("Random")(self.attr("random_state"));

    int64_t rows = to_int64(item(table.attr("shape"), 0));
    int64_t keep = window_rows(g, self.attr("random_sample_size"), rows);
    object window = np.attr("array")(item(table, nb::slice(py_int(rows - keep), nb::none(), nb::none())));
    // A tenth of the known cells (rounded up) is hidden: drawn without
    // replacement, uniformly, from the known cells in row-major order by a
    // generator of this call seeded with random_state. The generator's sample
    // picks by position alone, so sampling the positions picks the same cells
    // as sampling the (row, column) pairs.
    object known = np.attr("flatnonzero")(np.attr("logical_not")(np.attr("isnan")(window)));
    Py_ssize_t n_known = length(known);
    int64_t n_hidden = int64_t(std::ceil(0.1 * double(n_known)));
    object picks = rng.attr("sample")(builtin("range")(py_int(int64_t(n_known))), py_int(n_hidden));
    object cells = item(known, np.attr("array")(picks, "dtype"_a = np.attr("intp")));
    cells = cells.attr("astype")(np.attr("uintp"));
    object masked = window.attr("copy")();
    set_item(masked.attr("reshape")(-1), cells, np.attr("nan"));

    nb::list scores;
    for (handle candidate : options) scores.append(nb::float_(score_on_cells(g, candidate, masked, window, cells)));
    set_attr(self, "options_score", scores);
    if (length(scores) == 0) np.attr("nanmin")(scores);  // numpy's error for no candidate

    double best = NaN;
    for (handle s : scores) {
        double v = to_double(s);
        if (!std::isnan(v) && (std::isnan(best) || v < best)) best = v;
    }
    object selected = std::isnan(best)
                          ? list_of({py_int(0)})
                          : np.attr("flatnonzero")(np.attr("equal")(np.attr("array")(scores), best));
    set_attr(self, "selected_options", selected);
    return item(options, item(selected, 0)).attr("fit_transform")(table);
}

object curve_best(const Globals &g, handle self) {
    if (!has_attr(self, "selected_options") || self.attr("selected_options").is_none())
        raise_message(g, Exception(), "KORVEXTSLIBS0059E");
    object i = item(self.attr("selected_options"), 0);
    return nb::make_tuple(item(self.attr("default_options"), i), item(self.attr("options_score"), i));
}

object curve_performance(const Globals &g, handle self) {
    if (!has_attr(self, "default_options")) raise_message(g, Exception(), "KORVEXTSLIBS0063E");
    return builtin("list")(builtin("zip")(self.attr("default_options"), self.attr("options_score")));
}

}  // namespace interpolators
