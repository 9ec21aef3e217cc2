// The window feature engine: features of every look-back window of a call.
//
// Two ways lead to the same numbers:
//
// - the native path: when every feature name has a kernel and the module's
//   `mapper` is the package's own feature-function map, all windows of a call
//   are computed at once by kvx::kernels::window_features, with the
//   interpreter lock released;
// - the job path: otherwise (a caller-given feature the kernels do not know, a
//   replaced `mapper`, an overridden engine method) each window goes through
//   `_apply_transformer_func` as one job of joblib's `Parallel` with `n_jobs`
//   jobs, looking every name up in `mapper`.
#include "lag_tensors_features.hpp"

#include <kvx/kernels/window_features.hpp>

#include <optional>
#include <string>

namespace lag_tensors {

using namespace kvx;
using namespace nb::literals;
using kvx::kernels::WindowFeature;

const char *const kFunctionMap =
    "korvex_ts_libs.quill.transformers.feature_engineering.timeseries.function_map";

object pandas() { return import("pandas"); }

namespace {

// The features of one window column, in output order, with the names they
// take and whether each gives an array (named with _0, _1, ... suffixes).
struct Plan {
    std::vector<WindowFeature> features;
    std::vector<std::string> names;
    std::vector<bool> is_array;
};

bool gives_array(WindowFeature f) {
    return f == WindowFeature::Identity || f == WindowFeature::WaveletHaar ||
           f == WindowFeature::FFTReal;
}

// Reads a list of feature names; false when it is not a list or tuple of
// texts that all have kernels.
bool read_names(handle names, bool mapped, Plan &plan) {
    if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr())) return false;
    for (handle entry : nb::borrow<nb::sequence>(names)) {
        if (!is_str(entry)) return false;
        std::string name = nb::cast<std::string>(entry);
        WindowFeature f;
        bool known = mapped ? kvx::kernels::mapped_feature_from_name(name, f)
                            : kvx::kernels::aggregation_from_name(name, f);
        if (!known) return false;
        plan.features.push_back(f);
        plan.names.push_back(std::move(name));
        plan.is_array.push_back(mapped && gives_array(f));
    }
    return true;
}

// A native plan for the two lists, or nothing when the job path must run.
std::optional<Plan> make_plan(const Globals &g, handle func_list, handle pd_func_list) {
    Plan plan;
    if (!is_none(func_list)) {
        if (!read_names(func_list, true, plan)) return std::nullopt;
        if (!plan.features.empty() && !g["mapper"].is(import(kFunctionMap).attr("mapper")))
            return std::nullopt;
    }
    if (!is_none(pd_func_list) && !read_names(pd_func_list, false, plan)) return std::nullopt;
    return plan;
}

// The engine methods of TimeTensorTransformer still in force on this object.
bool engine_not_overridden(const Globals &g, handle self) {
    object base = g["TimeTensorTransformer"];
    object cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    for (const char *name : {"_apply_transformer_func", "_apply_custom_transformer_func"})
        if (!cls.attr(name).is(base.attr(name))) return false;
    return true;
}

bool numeric_kind(handle array) {
    std::string kind = to_str(array.attr("dtype").attr("kind"));
    return kind == "i" || kind == "u" || kind == "f";
}

int64_t column_width(const Plan &plan, int64_t length) {
    int64_t w = 0;
    for (WindowFeature f : plan.features) w += kvx::kernels::feature_width(f, length);
    return w;
}

// Features of an (n, L, F) float64 block: (n, F * width), feature column 0 first.
object compute_blocks(handle blocks, const Plan &plan) {
    View v = view(as_f64(blocks));
    const int64_t n = v.shape[0], L = v.shape[1], F = v.shape[2];
    const int64_t width = column_width(plan, L);
    auto [out, o] = empty_f64({n, F * width});
    const double *data = v.f64();
    double *dst = o.f64();
    without_gil([&] {
        for (int64_t f = 0; f < F; ++f) {
            kvx::kernels::WindowSet ws{data + f, n, L, L * F, F};
            kvx::kernels::window_features(ws, plan.features, dst + f * width, F * width);
        }
    });
    return out;
}

// Column names of one window column's features.
void append_names(const Plan &plan, int64_t length, const std::string &prefix, nb::list &names) {
    for (size_t k = 0; k < plan.features.size(); ++k) {
        const std::string base = prefix + plan.names[k];
        if (!plan.is_array[k]) {
            names.append(nb::str(base.c_str()));
            continue;
        }
        int64_t w = kvx::kernels::feature_width(plan.features[k], length);
        for (int64_t i = 0; i < w; ++i)
            names.append(nb::str((base + "_" + std::to_string(i)).c_str()));
    }
}

// The engine on one window table, natively; nothing when the table is not numeric.
std::optional<object> engine_native(handle df, const Plan &plan) {
    object pd = pandas();
    if (!is_instance(df, pd.attr("DataFrame"))) return std::nullopt;
    object columns = df.attr("columns");
    if (length(columns) == 0) return object(none());
    object values = df.attr("to_numpy")();
    if (!numeric_kind(values)) return std::nullopt;
    const Py_ssize_t L = nb::cast<Py_ssize_t>(item(values.attr("shape"), 0));
    const Py_ssize_t F = nb::cast<Py_ssize_t>(item(values.attr("shape"), 1));
    object row = compute_blocks(values.attr("reshape")(1, L, F), plan);
    nb::list names;
    for (handle label : columns) append_names(plan, L, "c" + to_str(label) + "_", names);
    return pd.attr("DataFrame")(row, "columns"_a = names);
}

// Features of every window table through joblib, one job per window.
object features_by_jobs(const Globals &g, handle self, handle blocks, handle func_list,
                        handle pd_func_list, bool pass_func, bool pass_pd, Py_ssize_t &width) {
    object np = numpy(), pd = pandas();
    object job = g["delayed"](self.attr("_apply_transformer_func"));
    nb::list calls;
    for (handle block : blocks) {
        nb::dict kw;  // the keywords each member passes
        if (pass_func) kw["func_list"] = func_list;
        if (pass_pd) kw["pd_func_list"] = pd_func_list;
        calls.append(job(pd.attr("DataFrame")(np.attr("array")(block)), **kw));
    }
    object rows = g["Parallel"]("n_jobs"_a = self.attr("n_jobs"))(calls);
    width = nb::cast<Py_ssize_t>(item(item(rows, 0).attr("shape"), 1));
    nb::list flat;
    for (handle row : rows) flat.append(row.attr("values").attr("flatten")());
    return np.attr("array")(flat);
}

// _apply_custom_transformer_func: the mapped features of one window column as
// a one-row table, array results spread over suffixed columns.
object apply_custom_transformer_func(const Globals &g, handle func_list, handle values,
                                     handle col_prefix) {
    object np = numpy();
    object ndarray = np.attr("ndarray");
    nb::list row, names;
    for (handle name : func_list) {
        object result = g["mapper"](name)(values);
        object full = col_prefix + name;
        if (is_list(result) || is_instance(result, ndarray)) {
            Py_ssize_t i = 0;
            for (handle value : result) {
                row.append(value);
                names.append(full + nb::str("_") + nb::str(std::to_string(i++).c_str()));
            }
        } else {
            names.append(full);
            row.append(result);
        }
    }
    nb::list one;
    one.append(row);
    return pandas().attr("DataFrame")(np.attr("array")(one), "columns"_a = names);
}

// _apply_transformer_func: the features of every column of one window table
// as a one-row table; None when both lists are None.
object apply_transformer_func(const Globals &g, handle self, handle df, handle func_list,
                              handle pd_func_list) {
    if (is_none(func_list) && is_none(pd_func_list)) return none();
    if (engine_not_overridden(g, self)) {
        if (auto plan = make_plan(g, func_list, pd_func_list)) {
            if (auto row = engine_native(df, *plan)) return *row;
        }
    }
    object pd = pandas();
    object result = none();
    auto join = [&](object row) {
        result = is_none(result) ? row
                                 : pd.attr("concat")(nb::make_tuple(result, row), "axis"_a = 1);
    };
    for (handle col : df.attr("columns")) {
        object prefix = nb::str(("c" + to_str(col) + "_").c_str());
        object column = item(df, col);
        if (!is_none(func_list))
            join(self.attr("_apply_custom_transformer_func")(func_list, column, prefix));
        if (!is_none(pd_func_list)) {
            nb::list names;
            for (handle name : pd_func_list) names.append(prefix + name);
            object aggregate = column.attr("agg")(pd_func_list);
            join(pd.attr("DataFrame")(aggregate.attr("tolist")(), "index"_a = names).attr("T"));
        }
    }
    return result;
}

}  // namespace

object reshape_targets(handle self, handle targets) {
    object n = item(targets.attr("shape"), 0);
    object k = nb::int_(length(self.attr("target_col_index")));
    object p = self.attr("pred_win");
    if (eq(p, nb::int_(1))) {
        if (lt(nb::int_(1), k)) return targets.attr("reshape")(n, k);
        return targets.attr("flatten")().attr("reshape")(n, 1);
    }
    if (eq(k, nb::int_(1))) return targets.attr("reshape")(n, p);
    return targets.attr("reshape")(n, p * k);
}

object window_features(const Globals &g, handle self, handle blocks, handle func_list,
                       handle pd_func_list, bool pass_func, bool pass_pd) {
    if (is_none(func_list) && is_none(pd_func_list))
        raise_message(g, ValueError(), "KORVEXTSLIBS0206E");
    object np = numpy();
    std::optional<Plan> plan;
    if (engine_not_overridden(g, self) && is_instance(blocks, np.attr("ndarray")) &&
        nb::cast<int>(blocks.attr("ndim")) == 3 && numeric_kind(blocks) &&
        nb::cast<Py_ssize_t>(item(blocks.attr("shape"), 0)) > 0)
        plan = make_plan(g, func_list, pd_func_list);
    object Xt;
    Py_ssize_t width = 0;
    if (plan) {
        Xt = compute_blocks(blocks, *plan);
        width = nb::cast<Py_ssize_t>(item(Xt.attr("shape"), 1));
    } else {
        Xt = features_by_jobs(g, self, blocks, func_list, pd_func_list, pass_func, pass_pd, width);
    }
    object n_cols = nb::int_(length(self.attr("feature_col_index")));
    self.attr("_output_data_dim") = nb::make_tuple(none(), nb::int_(width) * n_cols);
    return Xt;
}

void add_feature_methods(Class &c, const Globals &g) {
    c.def("_apply_custom_transformer_func",
          {arg("func_list"), arg("values"), arg("col_prefix", "")},
          [g](handle, handle func_list, handle values, handle col_prefix) {
              return apply_custom_transformer_func(g, func_list, values, col_prefix);
          });
    c.def("_apply_transformer_func", {arg("df"), arg_none("func_list"), arg_none("pd_func_list")},
          [g](handle self, handle df, handle func_list, handle pd_func_list) {
              return apply_transformer_func(g, self, df, func_list, pd_func_list);
          });
}

}  // namespace lag_tensors
