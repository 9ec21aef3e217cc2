// The imputer catalogue: seventeen imputers under short lower-case class names
// that share the parameter names ts_icol_loc (time-stamp column) and
// missing_val_identifier (missing-cell marker), their display names, and the
// namespace class KorvexTSImputer with the default candidate list and name
// helpers.
//
// Each catalogue class is a thin subclass whose constructor hands its
// parameters to the base. The classes on interpolators that take other names
// (time_column, missing_values) read and write the catalogue names through
// properties over the base's attributes, so get_params, set_params and clone
// see one value under either name. Default objects (a PreMLImputer per class,
// the model imputers and the regressor) are made once with their class; the
// bases clone them before fitting, so a shared default is never fitted.
#include <kvx/runtime.hpp>

#include <string>

using namespace kvx;
using namespace nanobind::literals;

namespace {

// numpy's NaN, read through the module global `np`, so numpy must be imported before any parameter
// list that uses it is built.
object nan(const Globals &g) { return g["np"].attr("nan"); }

// ---------------------------------------------------------------------------
// Interpolator-type classes (previous, fill, next)

void interpolator_init(handle cls, const char *kind, handle self, handle append, handle ts_in,
                       handle ts_out, handle marker, handle default_value) {
    // Calls the parent class's __init__ with the interpolation kind fixed by the subclass.
    // ts_icol_loc and missing_val_identifier pass through under the same names, so these classes
    // need no name properties.
    super_(cls, self).attr("__init__")("interpolator_type"_a = kind, "append_tranform"_a = append,
                                       "ts_icol_loc"_a = ts_in, "ts_ocol_loc"_a = ts_out,
                                       "missing_val_identifier"_a = marker,
                                       "default_value"_a = default_value);
}

// Same as interpolator_init with the kind fixed to "fill", plus the two fill settings.
void fill_init(handle cls, handle self, handle append, handle ts_in, handle ts_out, handle marker,
               handle default_value, handle fill_type, handle fill_value) {
    super_(cls, self).attr("__init__")("interpolator_type"_a = "fill", "append_tranform"_a = append,
                                       "ts_icol_loc"_a = ts_in, "ts_ocol_loc"_a = ts_out,
                                       "missing_val_identifier"_a = marker,
                                       "default_value"_a = default_value,
                                       "imputer_fill_type"_a = fill_type,
                                       "imputer_fill_value"_a = fill_value);
}

// The five parameters that previous, fill and next share. The nan default is evaluated once, when
// the class is made, not on each call.
std::vector<Param> interpolator_params(const Globals &g) {
    return {arg("append_tranform", false), arg("ts_icol_loc", -1), arg("ts_ocol_loc", -1),
            arg("missing_val_identifier", nan(g)), arg("default_value", 0.0)};
}

// A subclass of MeridexInterpolator whose constructor fixes the kind; for example the class
// "previous" passes "prev".
void interpolator_class(handle m, const Globals &g, const char *name, const char *kind) {
    Class c(m, name, {g["MeridexInterpolator"]});
    // The class handle is captured so that super_ resolves against this class inside the
    // constructor.
    auto cls = c.ref();
    c.def("__init__", interpolator_params(g),
          [cls, kind](handle self, handle append, handle ts_in, handle ts_out, handle marker,
                      handle default_value) {
              interpolator_init(cls, kind, self, append, ts_in, ts_out, marker, default_value);
          });
    c.finish();
}

void fill_class(handle m, const Globals &g) {
    Class c(m, "fill", {g["MeridexInterpolator"]});
    auto cls = c.ref();
    // fill takes the five shared parameters and then two more. The lambda's seven handles must
    // line up with these seven in order.
    std::vector<Param> params = interpolator_params(g);
    params.push_back(arg("imputer_fill_type", "value"));
    params.push_back(arg("imputer_fill_value", 0.0));
    c.def("__init__", params,
          [cls](handle self, handle append, handle ts_in, handle ts_out, handle marker,
                handle default_value, handle fill_type, handle fill_value) {
              fill_init(cls, self, append, ts_in, ts_out, marker, default_value, fill_type,
                        fill_value);
          });
    c.finish();
}

// ---------------------------------------------------------------------------
// The catalogue names over the base's names

// ts_icol_loc and missing_val_identifier read and write the base's
// time_column and missing_values.
void catalogue_names(Class &c) {
    // A write under either name lands on the one base attribute, so the two names never hold
    // different values.
    c.property(
        "ts_icol_loc", [](handle self) { return self.attr("time_column"); },
        [](handle self, handle value) { set_attr(self, "time_column", value); },
        "Index of the time-stamp column (the base's time_column); -1 means none.");
    c.property(
        "missing_val_identifier", [](handle self) { return self.attr("missing_values"); },
        [](handle self, handle value) { set_attr(self, "missing_values", value); },
        "Marker of a missing cell (the base's missing_values).");
}

// Runs after the base __init__. Through the properties it writes time_column and missing_values
// again, with the same values.
void keep_names(handle self, handle ts_in, handle marker) {
    set_attr(self, "ts_icol_loc", ts_in);
    set_attr(self, "missing_val_identifier", marker);
}

// ---------------------------------------------------------------------------
// Curve-interpolation classes

void curve_class(handle m, const Globals &g, const char *name, const char *base, int order) {
    // A subclass of a curve imputer looked up by name in the module globals. Its constructor maps
    // the catalogue names onto the base's time_column and missing_values.
    Class c(m, name, {g[base]});
    auto cls = c.ref();
    std::vector<Param> params = {arg("ts_icol_loc", -1), arg("missing_val_identifier", nan(g)),
                                 arg("enable_fillna", true)};
    // An `order` of 0 means the base receives no order argument. A non-zero value becomes the
    // default of an added fourth parameter, for example 5 for polynomial and 3 for spline.
    if (order) {
        params.push_back(arg("order", order));
        c.def("__init__", params,
              [cls](handle self, handle ts_in, handle marker, handle fillna, handle order_) {
                  super_(cls, self).attr("__init__")("time_column"_a = ts_in,
                                                     "missing_values"_a = marker,
                                                     "enable_fillna"_a = fillna,
                                                     "order"_a = order_);
                  keep_names(self, ts_in, marker);
              });
    } else {
        c.def("__init__", params, [cls](handle self, handle ts_in, handle marker, handle fillna) {
            super_(cls, self).attr("__init__")("time_column"_a = ts_in, "missing_values"_a = marker,
                                               "enable_fillna"_a = fillna);
            keep_names(self, ts_in, marker);
        });
    }
    // Without these properties, keep_names would create separate attributes instead of writing
    // through to time_column and missing_values.
    catalogue_names(c);
    c.finish();
}

// ---------------------------------------------------------------------------
// Decomposition classes

std::vector<Param> decomposition_head(const Globals &g) {
    // The nine leading parameters of every decomposition class, in the order that Head's fields
    // and the lambdas' first nine handles follow. Each call makes a new PreMLImputer, so each
    // decomposition class has its own default instance.
    return {arg("ts_icol_loc", -1),       arg("missing_val_identifier", nan(g)),
            arg("enable_fillna", true),   arg("order", 5),
            arg("base_imputer", g["PreMLImputer"]()), arg("scaler", none()),
            arg("max_iter", 10),          arg("tol", 0.001),
            arg("n_components", 3)};
}

// Holds the head arguments by position; the field order must match decomposition_head.
struct Head {
    handle ts_in, marker, fillna, order, base_imputer, scaler, max_iter, tol, n_components;
};

// The base's __init__ bound, ready to take the tail keywords.
template <typename... Tail>
void decomposition_init(handle cls, handle self, const Head &h, Tail &&...tail) {
    // Head values go under the base's parameter names, and the class-specific keywords from `tail`
    // follow them.
    super_(cls, self).attr("__init__")(
        "time_column"_a = h.ts_in, "missing_values"_a = h.marker, "enable_fillna"_a = h.fillna,
        "order"_a = h.order, "base_imputer"_a = h.base_imputer, "scaler"_a = h.scaler,
        "max_iter"_a = h.max_iter, "tol"_a = h.tol, "n_components"_a = h.n_components,
        std::forward<Tail>(tail)...);
    keep_names(self, h.ts_in, h.marker);
}

// Twelve parameters: the nine head ones, then whiten, svd_solver and random_state (default 42).
void pca_class(handle m, const Globals &g) {
    Class c(m, "pca", {g["PCAImputer"]});
    auto cls = c.ref();
    std::vector<Param> params = decomposition_head(g);
    params.insert(params.end(), {arg("whiten", false), arg("svd_solver", "auto"),
                                 arg("random_state", 42)});
    c.def("__init__", params,
          [cls](handle self, handle a, handle b, handle c_, handle d, handle e, handle f, handle h,
                handle i, handle j, handle whiten, handle solver, handle state) {
              // The first nine handles fill Head's fields in order.
              decomposition_init(cls, self, Head{a, b, c_, d, e, f, h, i, j}, "whiten"_a = whiten,
                                 "svd_solver"_a = solver, "random_state"_a = state);
          });
    catalogue_names(c);
    c.finish();
}

// Eleven parameters: the head, then kernel (default "linear") and random_state.
void kernel_pca_class(handle m, const Globals &g) {
    Class c(m, "kernel_pca", {g["KernelPCAImputer"]});
    auto cls = c.ref();
    std::vector<Param> params = decomposition_head(g);
    params.insert(params.end(), {arg("kernel", "linear"), arg("random_state", 42)});
    c.def("__init__", params,
          [cls](handle self, handle a, handle b, handle c_, handle d, handle e, handle f, handle h,
                handle i, handle j, handle kernel, handle state) {
              decomposition_init(cls, self, Head{a, b, c_, d, e, f, h, i, j}, "kernel"_a = kernel,
                                 "random_state"_a = state);
          });
    catalogue_names(c);
    c.finish();
}

// Ten parameters: the head, then algorithm (default "randomized").
void truncated_svd_class(handle m, const Globals &g) {
    Class c(m, "truncated_svd", {g["TruncatedSVDImputer"]});
    auto cls = c.ref();
    std::vector<Param> params = decomposition_head(g);
    params.push_back(arg("algorithm", "randomized"));
    c.def("__init__", params,
          [cls](handle self, handle a, handle b, handle c_, handle d, handle e, handle f, handle h,
                handle i, handle j, handle algorithm) {
              decomposition_init(cls, self, Head{a, b, c_, d, e, f, h, i, j},
                                 "algorithm"_a = algorithm);
          });
    catalogue_names(c);
    c.finish();
}

// Eleven parameters: the head, then whiten and batch_size, whose default is None.
void incremental_pca_class(handle m, const Globals &g) {
    Class c(m, "incremental_pca", {g["IncrementalPCAImputer"]});
    auto cls = c.ref();
    std::vector<Param> params = decomposition_head(g);
    params.insert(params.end(), {arg("whiten", false), arg_none("batch_size")});
    c.def("__init__", params,
          [cls](handle self, handle a, handle b, handle c_, handle d, handle e, handle f, handle h,
                handle i, handle j, handle whiten, handle batch) {
              decomposition_init(cls, self, Head{a, b, c_, d, e, f, h, i, j}, "whiten"_a = whiten,
                                 "batch_size"_a = batch);
          });
    catalogue_names(c);
    c.finish();
}

// ---------------------------------------------------------------------------
// Flattened-window and predictive classes

void flatten_class(handle m, const Globals &g, const char *name, const char *base, object model) {
    // `model` is made once by the caller and serves as the model_imputer default for every
    // instance of the class; unrolled_cycler, for example, gets an ExtendedIterativeImputer with
    // random_state 1.
    Class c(m, name, {g[base]});
    auto cls = c.ref();
    c.def("__init__",
          {arg("ts_icol_loc", -1), arg("missing_val_identifier", nan(g)), arg("enable_fillna", true),
           arg("order", 5), arg("base_imputer", g["PreMLImputer"]()), arg("model_imputer", model)},
          [cls](handle self, handle ts_in, handle marker, handle fillna, handle order,
                handle base_imputer, handle model_imputer) {
              super_(cls, self).attr("__init__")(
                  "time_column"_a = ts_in, "missing_values"_a = marker, "enable_fillna"_a = fillna,
                  "order"_a = order, "base_imputer"_a = base_imputer,
                  "model_imputer"_a = model_imputer);
              keep_names(self, ts_in, marker);
          });
    catalogue_names(c);
    c.finish();
}

void predictive_class(handle m, const Globals &g) {
    Class c(m, "predictive", {g["PredictiveImputer"]});
    auto cls = c.ref();
    // Both defaults are made once, when the class is defined: a PreMLImputer and a
    // RandomForestRegressor with 10 trees, n_jobs -1 (all cores) and random_state 33.
    object base_imputer = g["PreMLImputer"]();
    object base_model =
        g["RandomForestRegressor"]("n_estimators"_a = 10, "n_jobs"_a = -1, "random_state"_a = 33);
    c.def("__init__",
          {arg("ts_icol_loc", -1), arg("missing_val_identifier", nan(g)), arg("enable_fillna", true),
           arg("order", 5), arg("max_iter", 10), arg("tol", 0.001), arg("base_imputer", base_imputer),
           arg("base_model", base_model)},
          [cls](handle self, handle ts_in, handle marker, handle fillna, handle order,
                handle max_iter, handle tol, handle base_imputer, handle model) {
              super_(cls, self).attr("__init__")(
                  "time_column"_a = ts_in, "missing_values"_a = marker, "enable_fillna"_a = fillna,
                  "order"_a = order, "max_iter"_a = max_iter, "tol"_a = tol,
                  "base_imputer"_a = base_imputer, "base_model"_a = model);
              keep_names(self, ts_in, marker);
          });
    catalogue_names(c);
    c.finish();
}

// ---------------------------------------------------------------------------
// KorvexTSImputer

object class_name(handle imputer) { return imputer.attr("__class__").attr("__name__"); }

// fill receives a deep copy of every key. previous and next receive a shallow copy without the two
// fill keys, and the fourteen others also lose ts_ocol_loc and default_value. Keys that are absent
// are skipped because pop defaults to None. For example, {ts_icol_loc: 0, imputer_fill_value: 1.5}
// gives fill both keys, while every other imputer gets only ts_icol_loc.
object default_imputer_list(const Globals &g, nb::dict parameters) {
    nb::dict fill_parameters = nb::cast<nb::dict>(g["copy"].attr("deepcopy")(parameters));
    // Popping keys from this shallow copy leaves the caller's `parameters` unchanged.
    nb::dict working = nb::cast<nb::dict>(parameters.attr("copy")());
    for (const char *key : {"imputer_fill_type", "imputer_fill_value"})
        working.attr("pop")(key, none());
    nb::list imputers;
    imputers.append(g["previous"](**working));
    imputers.append(g["fill"](**fill_parameters));
    imputers.append(g["next"](**working));
    for (const char *key : {"ts_ocol_loc", "default_value"}) working.attr("pop")(key, none());
    // Each name is looked up in the module globals at call time, after the module init has defined
    // every class. The list keeps this order after previous, fill and next.
    for (const char *name : {"pca", "kernel_pca", "truncated_svd", "incremental_pca",
                             "unrolled_cycler", "flatten_knn", "predictive", "polynomial", "spline",
                             "cubic", "akima", "linear", "barycentric", "quadratic"})
        imputers.append(g[name](**working));
    return imputers;
}

// Keeps the order of available_imputers, and any duplicates in it, and matches each imputer by its
// exact class name using Python's `in` on valid_imputers.
object filtered_imputer_list(handle available_imputers, handle valid_imputers) {
    nb::list selected;
    for (handle imputer : available_imputers) {
        // -1 signals a Python error inside the containment test, which is raised again as an
        // exception.
        int found = PySequence_Contains(valid_imputers.ptr(), class_name(imputer).ptr());
        if (found < 0) rethrow();
        if (found) selected.append(imputer);
    }
    return selected;
}

const char *const kFilteredDoc =
    "Filter the imputer list to pick only a subset\n\n"
    "    Parameters\n    ----------\n"
    "    available_imputers : list\n"
    "        Initialised imputers, for example the result of get_default_imputer_list.\n"
    "    valid_imputers : list of str\n"
    "        Class names of the imputers to include.\n\n"
    "    Returns\n    -------\n    list\n        The selected initialised imputers.\n";

const char *const kDefaultListDoc =
    "Build one new imputer of each of the seventeen catalogue classes.\n\n"
    "    Parameters\n    ----------\n"
    "    **parameters\n"
    "        ts_icol_loc and missing_val_identifier reach every imputer; ts_ocol_loc and\n"
    "        default_value reach previous, fill and next; imputer_fill_type and\n"
    "        imputer_fill_value reach fill alone (as deep copies).\n\n"
    "    Returns\n    -------\n    list\n        previous, fill, next, then the fourteen others.\n";

// Display names keyed by class name, bound as IMPUTER_DISPLAY_NAMES. get_display_name reads that
// global at call time, so an imputer whose class name has no key here gets no display name.
void registry(handle m, const Globals &g) {
    nb::dict names;
    for (auto [key, display] :
         {std::pair{"previous", "Previous"}, {"fill", "Fill"}, {"next", "Next"},
          {"unrolled_cycler", "FlattenIterative"}, {"cubic", "Cubic"}, {"linear", "Linear"},
          {"kernel_pca", "KernelPCA"}, {"pca", "PCA"}, {"truncated_svd", "TruncatedSVD"},
          {"incremental_pca", "IncrementalPCA"}, {"flatten_knn", "FlattenKNN"}, {"akima", "Akima"},
          {"barycentric", "Barycentric"}, {"polynomial", "Polynomial"},
          {"predictive", "Predictive"}, {"quadratic", "Quadratic"}, {"spline", "Spline"}})
        names[key] = display;
    g.set("IMPUTER_DISPLAY_NAMES", names);

    Class c(m, "KorvexTSImputer", {});
    // Accepts keyword arguments only, gathered into `parameters`.
    c.staticmethod("get_default_imputer_list", {star_kwargs("parameters")},
                   [g](nb::dict parameters) { return default_imputer_list(g, parameters); },
                   kDefaultListDoc);
    c.staticmethod("filtered_imputer_list", {arg("available_imputers"), arg("valid_imputers")},
                   [](handle available, handle valid) { return filtered_imputer_list(available, valid); },
                   kFilteredDoc);
    c.staticmethod("get_display_name", {arg("imputer")},
                   [g](handle imputer) { return item(g["IMPUTER_DISPLAY_NAMES"], class_name(imputer)); },
                   "Display name of an imputer, looked up by its class name.");
    // For example, an instance of `linear` gives "linear_imputer".
    c.staticmethod("get_imputer_name", {arg("imputer")},
                   [](handle imputer) { return to_str(class_name(imputer)) + "_imputer"; },
                   "Pipeline step name of an imputer: its class name followed by \"_imputer\".");
    c.finish();
}

}  // namespace

// Each import binds a base class as a module global, and the class builders below look their bases
// up there, so every import must run first.
KVX_MODULE(imputers, "korvex_ts_libs.transforms.imputers") {
    Globals g(m);
    import_from(m, "korvex_ts_libs.quill.imputers.learned_gapfill", {"PredictiveImputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.interpolators", {"PreMLImputer"});
    import_from(m, "korvex_ts_libs.meridex.meridex_interpolator", {"MeridexInterpolator"});
    import_from(m, "korvex_ts_libs.quill.imputers.decomposition_imputers",
                {"PCAImputer", "KernelPCAImputer", "TruncatedSVDImputer", "NMFImputer",
                 "IncrementalPCAImputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.unrolled_gapfill",
                {"FlattenIterativeImputer", "FlattenKNNImputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.interpolators",
                {"PolynomialImputer", "SplineImputer", "CubicImputer", "QuadraticImputer",
                 "AkimaImputer", "LinearImputer", "BaryCentricImputer"});
    import_from(m, "sklearn.ensemble", {"RandomForestRegressor"});
    import_from(m, "sklearn.impute", {"KNNImputer"});
    import_from(m, "korvex_ts_libs.quill.imputers.iterative_fill_plus", {"ExtendedIterativeImputer"});
    import_as(m, "numpy", "np");
    import_from(m, "typing", {"List"});
    // get_default_imputer_list reads `copy` from the globals for its deep copy.
    import_as(m, "copy", "copy");

    // Safe to run before the classes exist, since its static methods look the classes up only when
    // called.
    registry(m, g);

    // The definition order here does not affect the order of get_default_imputer_list, which names
    // the classes itself.
    interpolator_class(m, g, "previous", "prev");
    fill_class(m, g);
    interpolator_class(m, g, "next", "next");
    pca_class(m, g);
    kernel_pca_class(m, g);
    truncated_svd_class(m, g);
    incremental_pca_class(m, g);
    // This ExtendedIterativeImputer is made once and is the shared default for every
    // unrolled_cycler instance.
    flatten_class(m, g, "unrolled_cycler", "FlattenIterativeImputer",
                  g["ExtendedIterativeImputer"]("random_state"_a = 1));
    flatten_class(m, g, "flatten_knn", "FlattenKNNImputer", g["KNNImputer"]());
    predictive_class(m, g);
    curve_class(m, g, "polynomial", "PolynomialImputer", 5);
    curve_class(m, g, "spline", "SplineImputer", 3);
    // An order of 0 defines a three-parameter constructor with no order argument.
    curve_class(m, g, "cubic", "CubicImputer", 0);
    curve_class(m, g, "quadratic", "QuadraticImputer", 0);
    curve_class(m, g, "akima", "AkimaImputer", 0);
    curve_class(m, g, "linear", "LinearImputer", 0);
    curve_class(m, g, "barycentric", "BaryCentricImputer", 0);
}
