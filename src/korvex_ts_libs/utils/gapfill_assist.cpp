// Helpers for tables with missing values: the best-imputer search over a list
// of candidates, a check of each column's missing share against a threshold,
// previous-value filling of a sequence or of chosen columns, and the fit
// parameters that tell a pipeline's imputer steps to skip learning.
#include <kvx/runtime.hpp>

#include <cmath>
#include <string>

using namespace kvx;
using namespace nanobind::literals;

namespace {

// Above this many rows only the last rows are scored.
constexpr int64_t kScoringRows = 3000;

// A candidate's missing-cell marker as its caller gave it: the interpolator's
// input_missing_val_identifier (its missing_val_identifier is always NaN),
// the catalogue's missing_val_identifier, or the base imputers'
// missing_values; None when it carries none of them.
object marker_of(handle imputer) {
    for (const char *name : {"input_missing_val_identifier", "missing_val_identifier", "missing_values"})
        if (has_attr(imputer, name)) return imputer.attr(name);
    return none();
}

bool is_nan(const Globals &g, handle v) {
    bool number = PyFloat_Check(v.ptr()) || is_instance(v, g["np"].attr("floating"));
    return number && std::isnan(to_double(v));
}

// Two markers mark the same cells: equal, or both NaN.
bool same_marker(const Globals &g, handle a, handle b) {
    return is_nan(g, a) ? is_nan(g, b) : !is_nan(g, b) && eq(a, b);
}

// The marker the scorer hides cells by: the candidates' own. When they carry
// different markers the first one's serves, with a warning; NaN when none
// carries one.
object candidates_marker(const Globals &g, handle imputers) {
    object chosen = none();
    for (handle imputer : imputers) {
        object marker = marker_of(imputer);
        if (marker.is_none()) continue;
        if (chosen.is_none()) {
            chosen = marker;
        } else if (!same_marker(g, chosen, marker)) {
            g["LOGGER"].attr("warning")(message(g, "KORVEXTSLIBS1250W", {builtin("repr")(chosen)}));
            break;
        }
    }
    return chosen.is_none() ? g["np"].attr("nan") : chosen;
}

// The cells of a pandas frame or series as a numpy array; when its columns are
// all numeric but of pandas' nullable types (Float64, Int64), which leave the
// cells as objects, as float64 with NaN for pandas' missing value (pd.NA).
// Anything else comes back as it is.
object pandas_cells(const Globals &g, handle X) {
    object pd = g["pd"], np = g["np"];
    bool frame = is_instance(X, pd.attr("DataFrame"));
    if (!frame && !is_instance(X, pd.attr("Series"))) return nb::borrow(X);
    object values = X.attr("to_numpy")();
    if (!eq(values.attr("dtype").attr("kind"), nb::str("O"))) return values;
    object is_numeric = pd.attr("api").attr("types").attr("is_numeric_dtype");
    object dtypes = frame ? X.attr("dtypes") : list_of({X.attr("dtype")});
    for (handle dtype : dtypes)
        if (!truthy(is_numeric(dtype))) return values;
    return X.attr("to_numpy")("dtype"_a = np.attr("float64"), "na_value"_a = np.attr("nan"));
}

object search_best_imputer(const Globals &g, handle X, handle imputers, nb::dict params) {
    const bool sequence = is_list(imputers) || nb::isinstance<nb::tuple>(imputers);
    if (!sequence)
        raise_message(g, TypeError(), "KORVEXTSLIBS1409E", {builtin("type")(imputers).attr("__name__")});
    Py_ssize_t count = length(imputers);
    if (count < 1) raise_message(g, Exception(), "KORVEXTSLIBS0061E");
    object best, score;
    object scores;
    if (count == 1) {
        // A single candidate is returned as it came: neither it nor X is looked at.
        best = item(imputers, 0);
        score = nb::float_(0.0);
        scores = list_of({nb::make_tuple(best, 0.0)});
    } else {
        for (handle imputer : imputers)
            if (!has_attr(imputer, "fit_transform"))
                raise_message(g, TypeError(), "KORVEXTSLIBS1409E",
                              {nb::str("a list holding ") + nb::str(builtin("type")(imputer).attr("__name__"))});
        g["check_table"](X);
        object sample_size = length(X) > kScoringRows ? py_int(kScoringRows) : none();
        object scorer = g["PreMLImputer"]("missing_values"_a = candidates_marker(g, imputers),
                                          "random_sample_size"_a = sample_size);
        set_attr(scorer, "default_options", imputers);
        scorer.attr("transform")(g["copy"].attr("copy")(X));
        auto [chosen, chosen_score] = unpack<2>(scorer.attr("get_best_imputer")());
        best = chosen;
        score = chosen_score;
        scores = scorer.attr("get_performance_score")();
    }
    bool has_type = params.contains("imputer_fill_type");
    bool has_value = params.contains("imputer_fill_value");
    bool is_fill = to_str(best.attr("__class__").attr("__name__")) == "fill";
    object log = g["LOGGER"];
    if (!is_fill && (has_type || has_value)) {
        log.attr("warning")(message(g, "KORVEXTSLIBS0003W"));
    } else if (is_fill && has_type && has_value) {
        object type = params["imputer_fill_type"];
        if (eq(type, nb::str("mean")) || eq(type, nb::str("median")))
            log.attr("warning")(message(g, "KORVEXTSLIBS0002W"));
    }
    return nb::make_tuple(best, score, scores);
}

bool examine_missing_values(const Globals &g, handle X, handle marker, handle threshold,
                            handle only_detect) {
    if (X.is_none()) return false;
    g["check_table"](X);
    object np = g["np"];
    object cells = np.attr("asarray")(pandas_cells(g, X));
    object mask = truthy(np.attr("isnan")(marker)) ? np.attr("isnan")(cells)
                                                   : np.attr("equal")(cells, marker);
    if (to_int64(np.attr("count_nonzero")(mask)) == 0) return false;
    if (truthy(only_detect)) return true;
    object shape = mask.attr("shape");
    int64_t rows = to_int64(item(shape, 0)), columns = to_int64(item(shape, 1));
    for (int64_t i = 0; i < columns; ++i) {
        object column = item(mask, nb::make_tuple(nb::slice(none(), none(), none()), i));
        object ratio = nb::float_(double(to_int64(np.attr("count_nonzero")(column))) / double(rows));
        if (lt(threshold, ratio)) {
            print({py_int(i), ratio});
            raise_message(g, Exception(), "KORVEXTSLIBS0060E", {nb::str(std::to_string(i + 1).c_str())});
        }
    }
    return true;
}

object get_skip_imputer_params(const Globals &g, handle pipeline) {
    nb::dict params;
    if (!is_instance(pipeline, g["Pipeline"])) return params;
    object steps = pipeline.attr("named_steps");
    for (handle name : steps.attr("keys")()) {
        std::string text = to_str(name);
        if (!text.ends_with("_imputer")) continue;
        object fit = item(steps, name).attr("fit");
        object declared = g["inspect"].attr("signature")(fit).attr("parameters");
        if (contains_text(declared, "fit_params")) params[(text + "__skip_fit").c_str()] = true;
    }
    return params;
}

object impute_list(const Globals &g, handle x, handle default_value, handle marker, handle ts_icol_loc) {
    g["check_table"](x, "x");
    nb::list table;
    for (handle value : pandas_cells(g, x)) table.append(list_of({nb::borrow(value)}));
    object filler = g["MeridexInterpolator"]("interpolator_type"_a = "prev",
                                             "missing_val_identifier"_a = marker,
                                             "default_value"_a = default_value,
                                             "ts_icol_loc"_a = ts_icol_loc, "debug"_a = false);
    return g["np"].attr("asarray")(filler.attr("transform")(table)).attr("ravel")();
}

// Fills each listed column with previous values. A column is listed when its
// number is in `indices` (a membership test), so an entry that names no column
// (-1, a number past the last column) fills nothing and a repeated entry fills
// its column once. The defaults pair with the listed columns in ascending
// column order: the k-th default serves the k-th listed column counted from the
// left, whatever the order of the list; defaults left over are not used. The
// result is a numpy matrix.
object impute_multi_array(const Globals &g, handle X, handle defaults, handle indices, handle marker) {
    if (!has_attr(indices, "__len__") || !has_attr(defaults, "__len__") || is_str(indices) ||
        is_str(defaults))
        raise_message(g, TypeError(), "KORVEXTSLIBS1410E",
                      {builtin("repr")(indices), builtin("repr")(defaults)});
    if (length(indices) != length(defaults))
        raise(Exception(), "Function impute_multi_array: Length of X is not same as default values "
                           "for interpolation");
    object np = g["np"];
    g["check_table"](X, "one_dimensional"_a = false, "numbers_only"_a = false);
    object table = np.attr("array")(pandas_cells(g, X));
    if (to_int64(table.attr("ndim")) != 2)
        raise(ValueError(), "Expected 2D array, got " + std::to_string(to_int64(table.attr("ndim"))) +
                                "D array instead");
    int64_t columns = to_int64(item(table.attr("shape"), 1));
    std::vector<int64_t> listed;
    for (int64_t j = 0; j < columns; ++j) {
        int found = PySequence_Contains(indices.ptr(), py_int(j).ptr());
        if (found < 0) rethrow();
        if (found) listed.push_back(j);
    }
    // Filled columns are floats; a table with none filled keeps its element type.
    object dtype = listed.empty() ? table.attr("dtype")
                                  : np.attr("result_type")(table.attr("dtype"), np.attr("float64"));
    object out = np.attr("array")(table, "dtype"_a = dtype);
    object all = nb::slice(none(), none(), none());
    for (size_t k = 0; k < listed.size(); ++k) {
        object column = item(table, nb::make_tuple(all, listed[k]));
        object filled = impute_list(g, column, item(defaults, py_int(int64_t(k))), marker, py_int(-1));
        set_item(out, nb::make_tuple(all, listed[k]), filled);
    }
    return np.attr("asmatrix")(out);
}

const char *const kSearchDoc =
    "Choose the candidate imputer that fills ``X`` best.\n\n"
    "    Parameters\n    ----------\n"
    "    X : array-like of shape (n_rows, n_columns)\n        The table to impute (not changed).\n"
    "    imputers : sequence of imputers\n"
    "        Candidates; two or more are scored on hidden known cells of the last 3000 rows,\n"
    "        the cells equal to their missing-cell marker counting as gaps (a warning when\n"
    "        their markers differ: the first one's marker is used).\n"
    "    **imputer_params\n"
    "        Only imputer_fill_type and imputer_fill_value are read, to warn when they\n"
    "        cannot act on the chosen imputer.\n\n"
    "    Returns\n    -------\n    tuple\n"
    "        (best imputer, its score, list of (imputer, score) pairs); the chosen imputer\n"
    "        is left fitted on the whole table.\n\n"
    "    Raises\n    ------\n    Exception\n        When no candidate is given.\n";

const char *const kExamineDoc =
    "Tell whether ``X`` has missing cells, and check each column's missing share.\n\n"
    "    Parameters\n    ----------\n"
    "    X : numpy.ndarray of shape (n_rows, n_columns), pandas.DataFrame or None\n"
    "        In a frame, pandas' missing value (pd.NA) counts as NaN.\n"
    "    missing_val_identifier : float\n        NaN, or the marker of a missing cell.\n"
    "    imputation_threshold : float\n        Largest admissible share of missing cells in a column.\n"
    "    only_detect : bool, default True\n        Only tell whether a cell is missing.\n\n"
    "    Returns\n    -------\n    bool\n        Whether ``X`` has a missing cell.\n\n"
    "    Raises\n    ------\n    Exception\n"
    "        When a column's missing share exceeds the threshold (only_detect false).\n";

const char *const kSkipDoc =
    "Fit parameters that make a pipeline's imputer steps skip learning.\n\n"
    "    Parameters\n    ----------\n    pipeline : object\n"
    "        A scikit-learn Pipeline; anything else gives no entry.\n\n"
    "    Returns\n    -------\n    dict\n"
    "        ``<step>__skip_fit: True`` for each step named ``*_imputer`` whose ``fit``\n"
    "        takes ``**fit_params``.\n";

const char *const kListDoc =
    "Fill the missing entries of a sequence with the previous observed value.\n\n"
    "    Parameters\n    ----------\n    x : iterable of numbers\n"
    "        A pandas series' missing value (pd.NA) counts as missing.\n"
    "    default_value : number, default 0\n        Value of missing entries before the first observed one.\n"
    "    missing_val_identifier : float, default nan\n"
    "    ts_icol_loc : int or list, default -1\n\n"
    "    Returns\n    -------\n    numpy.ndarray\n        One float per entry of ``x``.\n";

const char *const kMultiDoc =
    "Fill chosen columns of a table with previous values.\n\n"
    "    Parameters\n    ----------\n    X : numpy.ndarray of shape (n_rows, n_columns)\n"
    "        The table (not changed); a pandas frame's pd.NA counts as missing.\n"
    "    default_values : sequence\n"
    "        One default per entry of ``impute_column_indices``; the k-th default serves\n"
    "        the k-th listed column counted from the left.\n"
    "    impute_column_indices : sequence of int\n"
    "        Columns to fill; an entry that names no column (-1 is not the last column)\n"
    "        fills nothing, and a repeated entry fills its column once.\n"
    "    missing_val_identifier : float, default nan\n\n"
    "    Returns\n    -------\n    numpy.matrix of shape (n_rows, n_columns)\n"
    "        float64 when a column is filled.\n\n"
    "    Raises\n    ------\n    Exception\n        When the two sequences differ in length.\n";

}  // namespace

KVX_MODULE(gapfill_assist, "korvex_ts_libs.utils.gapfill_assist") {
    Globals g(m);
    import_as(m, "copy", "copy");
    import_from(m, "korvex_ts_libs.quill.imputers.interpolators", {"PreMLImputer"});
    import_from(m, "korvex_ts_libs.meridex.meridex_interpolator", {"MeridexInterpolator"});
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table"});
    import_from(m, "sklearn.pipeline", {"Pipeline"});
    import_as(m, "inspect", "inspect");
    import_as(m, "logging", "logging");
    g.set("LOGGER", g["logging"].attr("getLogger")(g["__name__"]));

    def(m, "search_best_imputer", {arg("X"), arg("imputers"), star_kwargs("imputer_params")},
        [g](handle X, handle imputers, nb::dict params) {
            return search_best_imputer(g, X, imputers, params);
        },
        kSearchDoc);
    def(m, "examine_missing_values",
        {arg("X"), arg("missing_val_identifier"), arg("imputation_threshold"), arg("only_detect", true)},
        [g](handle X, handle marker, handle threshold, handle only_detect) {
            return examine_missing_values(g, X, marker, threshold, only_detect);
        },
        kExamineDoc);
    def(m, "get_skip_imputer_params", {arg("pipeline")},
        [g](handle pipeline) { return get_skip_imputer_params(g, pipeline); }, kSkipDoc);
    object nan = g["np"].attr("nan");
    def(m, "impute_list",
        {arg("x"), arg("default_value", 0), arg("missing_val_identifier", nan), arg("ts_icol_loc", -1)},
        [g](handle x, handle default_value, handle marker, handle ts_icol_loc) {
            return impute_list(g, x, default_value, marker, ts_icol_loc);
        },
        kListDoc);
    def(m, "impute_multi_array",
        {arg("X"), arg("default_values"), arg("impute_column_indices"),
         arg("missing_val_identifier", nan)},
        [g](handle X, handle defaults, handle indices, handle marker) {
            return impute_multi_array(g, X, defaults, indices, marker);
        },
        kMultiDoc);
}
