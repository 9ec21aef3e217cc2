// Value transforms of QuillTimeSeriesEstimator and the layouts of window rows:
// the forward transform of a series table and the inverse of target values
// (both over the value-transform kernels), the one-hot target code of
// per-target-column window rows and the regrouping of their predictions.
#include "quill_estimators_parts.hpp"

namespace quill {

namespace {

// Scheme names of the value transforms (exact, case-sensitive).
std::optional<K::ValueScheme> parse_scheme(handle s) {
    // Any other string, including "auto", and any non-string give std::nullopt; forward_values
    // raises on that, inverse_values returns its input unchanged and prediction_value_plan gives
    // no plan.
    if (!is_str(s)) return std::nullopt;
    std::string n = nb::cast<std::string>(s);
    if (n == "log") return K::ValueScheme::Log;
    if (n == "mean_division") return K::ValueScheme::MeanDivision;
    if (n == "mean_substraction") return K::ValueScheme::MeanSubtraction;
    if (n == "mean_division_log") return K::ValueScheme::MeanDivisionLog;
    if (n == "mean_substraction_log") return K::ValueScheme::MeanSubtractionLog;
    if (n == "sqrt") return K::ValueScheme::Sqrt;
    if (n == "reciprocal") return K::ValueScheme::Reciprocal;
    if (n == "anscombe") return K::ValueScheme::Anscombe;
    if (n == "fisher") return K::ValueScheme::Fisher;
    return std::nullopt;
}

// Resolve a column index against a table width, as numpy does.
int64_t resolve_column(int64_t c, int64_t cols) {
    // Negative indices count from the end. With cols = 5, c = -1 gives 4, while c = 5 or c = -6
    // raises IndexError, whose text quotes the index as given, not as shifted.
    int64_t r = c < 0 ? c + cols : c;
    if (r < 0 || r >= cols)
        raise(IndexError(), "index " + std::to_string(c) + " is out of bounds for axis 1 with size " +
                                std::to_string(cols));
    return r;
}

// The transformed columns: the feature and target columns, each once.
std::vector<object> transformed_columns(handle self) {
    // Order is kept, feature columns first, and duplicates are dropped by interpreter equality:
    // features [0, 2] and targets [2, 3] give [0, 2, 3]. The stored means in mean_clm and the list
    // in mean_clm_index follow this same order.
    std::vector<object> out;
    auto add = [&](handle seq) {
        for (handle c : seq) {
            bool seen = false;
            for (auto &o : out)
                if (eq(o, c)) { seen = true; break; }
            if (!seen) out.push_back(nb::borrow(c));
        }
    };
    add(self.attr("feature_columns"));
    add(self.attr("target_columns"));
    return out;
}

// The "auto" scheme becomes "log" for a table without values <= 0, None otherwise.
void resolve_auto_scheme(const Globals &g, handle self, handle X) {
    // The kernel counts rows holding a value <= 0, and any such row leaves the scheme None. The
    // result is written to the estimator, so later reads see "log" or None instead of "auto".
    object table = as_f64(np_of(g).attr("asarray")(X));
    View v = view(table);
    // A one-dimensional table has one value per row.
    int64_t rows = v.shape.empty() ? 1 : v.shape[0];
    // The width comes from the element count, e.g. 12 values over 4 rows give 3 columns; an empty
    // table gives 0 columns, so the division is skipped.
    int64_t cols = rows > 0 ? v.size() / rows : 0;
    int64_t count = 0;
    // `table` stays in scope for the whole call, so the buffer behind `v` outlives the lock-free
    // kernel.
    without_gil([&] { count = K::count_rows_with_nonpositive(v.f64(), rows, cols); });
    self.attr("data_transformation_scheme") = count > 0 ? none() : object(nb::str("log"));
}

// The column means of a mean scheme: the ones learnt at fit when they belong
// to the same columns and `refit` is false; otherwise learnt from the table
// and stored on the estimator.
std::vector<double> scheme_means(handle self, const View &v, const std::vector<object> &clm,
                                 const std::vector<int64_t> &idx, K::ValueScheme scheme,
                                 bool refit) {
    // The stored means are reused only when the stored column list equals `clm` element by
    // element, in the same order, and their count matches. For example, [2, 0] against [0, 2]
    // forces a relearn.
    std::vector<double> means(idx.size(), 0.0);
    bool reuse = false;
    if (!refit && has_attr_safe(self, "mean_clm") && has_attr_safe(self, "mean_clm_index")) {
        object stored = self.attr("mean_clm_index");
        reuse = eq(builtin("list")(stored), list_of(clm)) &&
                (int64_t)length(self.attr("mean_clm")) == (int64_t)idx.size();
    }
    if (reuse) {
        object m = as_f64(self.attr("mean_clm"));
        View mv = view(m);
        for (size_t j = 0; j < idx.size(); ++j) means[j] = mv.f64()[j];
        return means;
    }
    // The table is two-dimensional here because forward_values checks ndim before calling.
    const int64_t rows = v.shape[0], cols = v.shape[1];
    const bool div = K::is_division_scheme(scheme);
    without_gil([&] {
        K::column_means(v.f64(), rows, cols, idx.data(), (int64_t)idx.size(), div, means.data());
    });
    // The new means are stored with the column list they belong to, so a later call with refit
    // false and the same columns reuses them.
    auto [marr, mv] = empty_f64({(Py_ssize_t)idx.size()});
    for (size_t j = 0; j < idx.size(); ++j) mv.f64()[j] = means[j];
    self.attr("mean_clm_index") = list_of(clm);
    self.attr("mean_clm") = marr;
    return means;
}

}  // namespace

object forward_values(const Globals &g, handle self, handle X, bool refit) {
    StateReader state(self, is_base_estimator(g, self));
    // A resolved "auto" becomes "log" or None before the scheme is read on the next line.
    if (str_eq(state("data_transformation_scheme"), "auto")) resolve_auto_scheme(g, self, X);
    object scheme = state("data_transformation_scheme");
    // With no scheme, or with an input that is not a numpy array, the same input object comes
    // back, not a copy.
    if (is_none(scheme)) return nb::borrow(X);
    if (!is_ndarray(X)) return nb::borrow(X);
    auto parsed = parse_scheme(scheme);
    if (!parsed) raise_message(g, Exception(), "KORVEXTSLIBS0042E");

    // The kernel works on a float64 copy, which is returned, so X itself is never modified.
    object out = f64_copy(X);
    // The error text follows numpy's own message for two-index access to an array of another rank.
    if (ndim(out) != 2)
        raise(IndexError(), "too many indices for array: array is " + std::to_string(ndim(out)) +
                                "-dimensional, but 2 were indexed");
    View v = view(out, true);
    const int64_t rows = v.shape[0], cols = v.shape[1];
    std::vector<object> clm = transformed_columns(self);
    std::vector<int64_t> idx;
    // Each column label is converted to an integer and resolved as in resolve_column, so -1 names
    // the last column.
    for (auto &c : clm) idx.push_back(resolve_column(to_int64(c), cols));

    std::vector<double> means(idx.size(), 0.0);
    // Non-mean schemes pass zeros as the means.
    if (K::is_mean_scheme(*parsed)) means = scheme_means(self, v, clm, idx, *parsed, refit);
    const K::ValueScheme s = *parsed;
    without_gil([&] {
        K::forward_transform(v.f64(), rows, cols, idx.data(), (int64_t)idx.size(), s, means.data());
    });
    return out;
}

object inverse_values(const Globals &, handle self, handle y) {
    // The attribute is read directly, so an unresolved "auto" fails to parse and y comes back
    // unchanged.
    object scheme = self.attr("data_transformation_scheme");
    if (is_none(scheme) || !is_ndarray(y)) return nb::borrow(y);
    auto parsed = parse_scheme(scheme);
    if (!parsed) return nb::borrow(y);

    std::vector<double> means;
    int64_t k = 1;
    if (K::is_mean_scheme(*parsed)) {
        object mean_clm = self.attr("mean_clm");
        object index = builtin("list")(self.attr("mean_clm_index"));
        object targets = self.attr("target_columns");
        k = (int64_t)length(targets);
        // Each target's mean is found by its position in mean_clm_index: with index [0, 2, 3] and
        // targets [3], the mean is mean_clm[2]. A target missing from the index makes list.index
        // raise ValueError.
        for (handle t : targets)
            means.push_back(to_double(builtin("float")(item(mean_clm, index.attr("index")(t)))));
        // With no targets, one zero mean is kept so the kernel gets a non-empty array, and k = 0
        // becomes kk = 1 below.
        if (means.empty()) means.push_back(0.0);
    }
    object out = f64_copy(y);
    View v = view(out, true);
    const int64_t n = v.size();
    // For mean schemes with several targets, the values must split evenly over the k target
    // columns. For example, 12 values and 3 targets pass, while 10 values raise the text numpy's
    // reshape would.
    if (K::is_mean_scheme(*parsed) && k > 1 && n % k != 0)
        raise(ValueError(), "cannot reshape array of size " + std::to_string(n) +
                                " into shape (" + std::to_string(k) + ")");
    const K::ValueScheme s = *parsed;
    const int64_t kk = std::max<int64_t>(k, 1);
    without_gil([&] { K::inverse_transform(v.f64(), n, s, means.data(), kk); });
    return out;
}

// Unlike forward_values, this never resolves "auto", never learns means and never raises on bad
// columns; each such case gives std::nullopt. A None scheme gives the default plan with no
// transform.
std::optional<ValuePlan> prediction_value_plan(handle self, int64_t cols) {
    ValuePlan plan;
    object scheme = self.attr("data_transformation_scheme");
    if (is_none(scheme)) return plan;
    auto parsed = parse_scheme(scheme);
    if (!parsed) return std::nullopt;  // "auto" not yet resolved, or not a scheme
    plan.transformed = true;
    plan.scheme = *parsed;
    std::vector<object> clm = transformed_columns(self);
    for (auto &c : clm) {
        // Negative labels count from the end as in resolve_column, but an out-of-range one yields
        // no plan instead of an error.
        int64_t r = to_int64(c);
        if (r < 0) r += cols;
        if (r < 0 || r >= cols) return std::nullopt;
        plan.idx.push_back(r);
    }
    plan.forward_means.assign(plan.idx.size(), 0.0);
    // At least one inverse-mean slot is kept, even when there are no targets.
    plan.inverse_means.assign(std::max<size_t>(1, (size_t)n_targets(self)), 0.0);
    if (!K::is_mean_scheme(*parsed)) return plan;
    // The means learnt at fit, when they belong to the same columns: the
    // forward transform reuses them and the inverse reads the targets' ones.
    if (!has_attr_safe(self, "mean_clm") || !has_attr_safe(self, "mean_clm_index")) return std::nullopt;
    if (!eq(builtin("list")(self.attr("mean_clm_index")), list_of(clm))) return std::nullopt;
    object m = as_f64(self.attr("mean_clm"));
    View mv = view(m);
    if (mv.size() != (Py_ssize_t)clm.size()) return std::nullopt;
    for (size_t j = 0; j < clm.size(); ++j) plan.forward_means[j] = mv.f64()[j];
    size_t t = 0;
    // Inverse means follow target order and come from each target's position in `clm`: clm [0, 2,
    // 3] with means [a, b, c] and targets [3, 2] give [c, b].
    for (handle target : self.attr("target_columns")) {
        size_t pos = 0;
        while (pos < clm.size() && !eq(clm[pos], target)) ++pos;
        if (pos == clm.size()) return std::nullopt;
        plan.inverse_means[t++] = mv.f64()[pos];
    }
    return plan;
}

// ---------------------------------------------------------------------------
// Window rows

object regroup_rows(const Globals &g, handle self, handle y_pred) {
    const int64_t T = n_targets(self);
    // No targets raise the interpreter's own float-division error text.
    if (T == 0) raise(PyExc_ZeroDivisionError, "float division");
    object y = as_f64(y_pred);
    View v = view(y);
    const int64_t rows = v.shape.empty() ? 0 : v.shape[0];
    const int64_t k = v.shape.size() >= 2 ? v.shape[1] : 1;
    // The row count splits into W groups of T with truncation: 10 rows and T = 3 give W = 3. Only
    // the first 9 rows reach the kernel, and the output shape is (W, k * T).
    const int64_t W = (int64_t)((double)rows / (double)T);
    // Arrays of more than two dimensions are refused after the sizes are read but before anything
    // is allocated.
    if (v.shape.size() > 2) raise_message(g, ValueError(), "KORVEXTSLIBS0240E");
    auto [out, ov] = empty_f64({(Py_ssize_t)W, (Py_ssize_t)(k * T)});
    without_gil([&] { K::regroup_target_rows(v.f64(), W * T, k, T, ov.f64()); });
    return out;
}

bool is_per_target_step(const Globals &g, handle step) {
    for (const char *cls : {"NormalizedFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
                            "DifferenceFlatten"})
        if (is_instance(step, g[cls])) return true;
    return false;
}

object encode_target_rows(const Globals &g, handle self, handle Xt) {
    const int64_t T = n_targets(self);
    // Target codes are added only when there is more than one target and the first transformer
    // step is one of the per-target flattening steps; otherwise Xt itself is returned.
    if (T <= 1) return nb::borrow(Xt);
    object first = item(self.attr("transformer_steps"), 0);
    if (!is_per_target_step(g, first)) return nb::borrow(Xt);
    object np = np_of(g);
    object arr = np.attr("asarray")(Xt);
    if (ndim(arr) != 2) {
        // Let the array library report the mismatch of dimensions.
        np.attr("hstack")(nb::make_tuple(arr, np.attr("zeros")(nb::make_tuple(n_rows(arr), T))));
        // Reached only if hstack accepted the shapes; the message is then raised instead.
        raise_message(g, ValueError(), "KORVEXTSLIBS0241E");
    }
    object src = as_f64(arr);
    View v = view(src);
    const int64_t rows = v.shape[0], cols = v.shape[1];
    // The output has T more columns than the input, e.g. a (4, 6) table with T = 2 becomes (4, 8).
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(cols + T)});
    without_gil([&] { K::append_target_code(v.f64(), rows, cols, T, ov.f64()); });
    return out;
}

object infinities_to_nan(handle y) {
    // The kernel works on a float64 copy, so y is left unchanged.
    object out = f64_copy(y);
    View v = view(out, true);
    without_gil([&] { K::infinities_to_nan(v.f64(), v.size()); });
    return out;
}

}  // namespace quill
