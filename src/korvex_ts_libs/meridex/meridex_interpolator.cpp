// MeridexInterpolator: a transformer that fills the gaps of a series table
// column by column through the interpolators of the time-series package. This
// source holds the module body, the constructor and its parameter rules, the
// parameter methods, serialisation and the choice of interpolator; the
// transform is in meridex_interpolator_transform.cpp.
#include "meridex_interpolator_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace meridex_interpolator {

namespace {

// Names of the constructor's named parameters, in the order of `Settings::named`. set_params
// matches keys against these names, so a name's position here is its slot there. Slot 5 is the
// caller's marker, which the object keeps as `input_missing_val_identifier`.
const char *const kNames[] = {"interpolator_type", "append_tranform", "ts_icol_loc",
                              "ts_ocol_loc",       "debug",           "missing_val_identifier",
                              "default_value"};
// Seven; it sizes `Settings::named` and bounds the loops in set_params.
constexpr size_t kNamed = std::size(kNames);

// The constructor's parameters: the seven named ones in order, then the
// extra keywords.
struct Settings {
    object named[kNamed];
    // Read by configure for imputer_fill_type and imputer_fill_value. configure then writes two
    // entries into this same dict and stores it as `all_args`, so no separate copy is made.
    nb::dict extra;
};

// `a == b` by the interpreter's equality, without the identity shortcut (so
// a NaN never equals itself).
bool equals(handle a, handle b) {
    // PyObject_RichCompare is used rather than PyObject_RichCompareBool, which returns true for
    // identical objects. With the NaN default, `equals(nan, nan)` is false.
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) rethrow();
    return truthy(nb::steal(r));
}

// True and False pass, since bool subclasses int, and numpy float64 passes, since it subclasses
// float. numpy integer scalars do not pass.
bool is_int_or_float(handle value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// Store the parameters and derive the fill settings, the default value and
// `all_args`, as the constructor does.
void configure(const Globals &g, handle self, const Settings &s) {
    handle interpolator_type = s.named[0], append_tranform = s.named[1];
    set_attr(self, "interpolator_type", interpolator_type);
    set_attr(self, "append_tranform", append_tranform);
    set_attr(self, "ts_icol_loc", s.named[2]);
    set_attr(self, "ts_ocol_loc", s.named[3]);
    // The working marker is always NaN. The caller's marker is kept apart, so get_params can
    // report it.
    set_attr(self, "missing_val_identifier", g["np"].attr("nan"));
    set_attr(self, "input_missing_val_identifier", s.named[5]);
    set_attr(self, "corvid_interpolators", g["corvid_interpolators"]);
    set_attr(self, "debug", s.named[4]);
    // Both fill settings are reset before the rules below run, so a set_params call never keeps
    // values derived from earlier settings.
    set_attr(self, "imputer_fill_type", none());
    set_attr(self, "imputer_fill_value", none());

    nb::dict kwargs = s.extra;
    bool has_type = kwargs.contains("imputer_fill_type");
    bool has_value = kwargs.contains("imputer_fill_value");
    bool is_fill = eq(interpolator_type, nb::str("fill"));
    // The imputer keywords only count with the exact name "fill". A 'value' type takes the given
    // fill value, or 0.0 when none is given. 'mean' and 'median' leave the fill value None, even
    // when one is given. Any other fill type raises 0062E.
    if (has_type && is_fill) {
        object fill_type = kwargs["imputer_fill_type"];
        set_attr(self, "imputer_fill_type", fill_type);
        bool value = eq(fill_type, nb::str("value"));
        if (!value && !eq(fill_type, nb::str("mean")) && !eq(fill_type, nb::str("median")))
            raise_message(g, Exception(), "KORVEXTSLIBS0062E");
        if (value && has_value) {
            object fill_value = kwargs["imputer_fill_value"];
            set_attr(self, "imputer_fill_value", fill_value);
            // The attribute is written before the check. set_params restores the previous dict
            // when this raises.
            if (!is_int_or_float(fill_value)) raise_message(g, Exception(), "KORVEXTSLIBS0066E");
        } else if (value) {
            set_attr(self, "imputer_fill_value", nb::float_(0.0));
        }
    } else if (has_type || (has_value && !is_fill)) {
        raise_message(g, Exception(), "KORVEXTSLIBS0064E");
    } else {
        set_attr(self, "imputer_fill_type", nb::str("value"));
        set_attr(self, "imputer_fill_value", nb::float_(0.0));
    }

    object default_value = s.named[6];
    // None becomes 0.0, and so does a default equal to the caller's marker: for example, marker
    // -999 and default -999 give 0.0. A NaN default with the NaN marker stays NaN, since `equals`
    // finds them unequal.
    if (equals(default_value, none()) || equals(default_value, s.named[5]))
        default_value = nb::float_(0.0);
    set_attr(self, "default_value", default_value);

    // get_transform reads `interpolator_type` from this dict. The two added keys are what
    // extra_keywords strips out again.
    kwargs["interpolator_type"] = interpolator_type;
    kwargs["append_transform"] = append_tranform;
    set_attr(self, "all_args", kwargs);
    set_attr(self, "_timeseries", none());
    set_attr(self, "_timestamps", none());
    if (truthy(s.named[4]))
        g["logger"].attr("debug")(nb::str("Interpolator called with ") + nb::str(kwargs));
}

// The extra keywords kept in `all_args` (the two entries the constructor adds
// left out).
nb::dict extra_keywords(handle self) {
    // A new dict, so the configure run in set_params mutates this copy rather than the `all_args`
    // the object holds until it succeeds.
    nb::dict extra;
    for (auto [key, value] : nb::borrow<nb::dict>(self.attr("all_args"))) {
        if (eq(key, nb::str("interpolator_type")) || eq(key, nb::str("append_transform")))
            continue;
        extra[key] = value;
    }
    return extra;
}

// Change parameters and derive the dependent settings anew, so that the
// attributes, get_params and the interpolator used all follow.
object set_params(const Globals &g, handle self, nb::dict params) {
    Settings s;
    // Start from the current settings, so parameters not passed keep their values. Slot 5 is then
    // overwritten because the `missing_val_identifier` attribute always holds NaN.
    for (size_t i = 0; i < kNamed; ++i) s.named[i] = self.attr(kNames[i]);
    s.named[5] = self.attr("input_missing_val_identifier");
    s.extra = extra_keywords(self);
    // A key equal to a named parameter replaces its slot. Any other key becomes an extra keyword
    // and is checked by the fill rules.
    for (auto [key, value] : params) {
        bool named = false;
        for (size_t i = 0; i < kNamed; ++i) {
            if (eq(key, nb::str(kNames[i]))) {
                s.named[i] = nb::borrow(value);
                named = true;
            }
        }
        if (!named) s.extra[key] = value;
    }
    // Settings refused by the fill rules leave the object as it was.
    object dict = self.attr("__dict__");
    // A shallow copy of the attribute bindings is enough. configure only rebinds attributes, and
    // the old `all_args` dict is never mutated, so clearing and refilling from it restores the
    // previous state.
    object before = dict.attr("copy")();
    try {
        configure(g, self, s);
    } catch (nb::python_error &) {
        dict.attr("clear")();
        dict.attr("update")(before);
        throw;
    }
    return nb::borrow(self);
}

// The estimator base's listing, with the caller's missing-value marker in
// place of the working NaN and the extra keywords the object keeps, so that a
// clone is configured like the original.
object get_params(handle cls, handle self, handle deep) {
    // The base listing reads each constructor parameter from the attribute of the same name. That
    // gives NaN for `missing_val_identifier`, so the caller's marker is swapped in.
    object params = super_(cls, self).attr("get_params")("deep"_a = deep);
    if (contains_text(params, "missing_val_identifier") &&
        has_attr(self, "input_missing_val_identifier"))
        set_item(params, nb::str("missing_val_identifier"),
                 self.attr("input_missing_val_identifier"));
    if (has_attr(self, "all_args")) {
        for (auto [key, value] : extra_keywords(self)) {
            // Extra keywords only fill keys the base listing lacks; they never overwrite a
            // constructor parameter.
            if (!PySequence_Contains(params.ptr(), key.ptr())) set_item(params, key, value);
        }
    }
    return params;
}

// Nothing is learnt, so the transformer counts as fitted from the start; it
// takes NaN cells (they are what it fills).
object tags(handle cls, handle self) {
    object tags = super_(cls, self).attr("__sklearn_tags__")();
    // `requires_fit` is false since fit learns nothing, and NaN input is allowed since those are
    // the cells to fill.
    tags.attr("requires_fit") = false;
    tags.attr("input_tags").attr("allow_nan") = true;
    return tags;
}

object get_transform(const Globals &g, handle self, handle kwargs) {
    object name = item(kwargs, "interpolator_type");
    // Matching is case-insensitive: "Linear" selects linear. A name outside the six gives None
    // rather than raising.
    std::string lower = to_str(name.attr("lower")());
    if (lower == "linear") return interpolators_module(g, self).attr("linear")();
    if (lower == "cubic")
        return interpolators_module(g, self).attr("cubic")(
            "fill_value"_a = builtin("float")(self.attr("default_value")));
    if (lower == "nearest") return interpolators_module(g, self).attr("nearest")();
    if (lower == "next")
        return interpolators_module(g, self).attr("next")(
            "default_value"_a = self.attr("default_value"));
    if (lower == "prev")
        return interpolators_module(g, self).attr("prev")(
            "default_value"_a = self.attr("default_value"));
    if (lower == "fill")
        return interpolators_module(g, self).attr("fill")(self.attr("imputer_fill_value"));
    return none();
}

object get_state(handle self) {
    // The copy keeps pickling from altering the live object. The module reference, the cached
    // series and a `model` entry are dropped, and a `model` key is written even when the object
    // has none.
    nb::dict state = nb::borrow<nb::dict>(self.attr("__dict__").attr("copy")());
    state["_timeseries"] = none();
    state["model"] = none();
    state["corvid_interpolators"] = none();
    return state;
}

void set_state(const Globals &g, handle self, handle state) {
    self.attr("__dict__").attr("update")(state);
    // The module reference comes from this process's globals. If the import failed here, it is
    // None, and the error surfaces in interpolators_module.
    set_attr(self, "corvid_interpolators", g["corvid_interpolators"]);
}

// Six names, in the order get_param_ranges indexes: 0 is "linear" and 5 is "fill".
nb::list interpolator_names() {
    return nb::borrow<nb::list>(
        list_of({nb::str("linear"), nb::str("cubic"), nb::str("prev"), nb::str("next"),
                 nb::str("nearest"), nb::str("fill")}));
}

// The package is imported under a guard: when it fails, the module still
// loads, and the error is raised where an interpolator is first needed.
void import_package(const Globals &g) {
    object failure = none();
    try {
        // The environment variable is set before the package import so that the package sees it
        // while loading.
        set_item(g["os"].attr("environ"), nb::str("CORVID_LAZY_JVM"), nb::str("true"));
        g.set("corvid", import("korvex_ts_libs.deps.corvid"));
        g.set("corvid_interpolators", import("korvex_ts_libs.deps.corvid.functions.interpolators"));
    } catch (nb::python_error &e) {
        // Only Exception subclasses are turned into a deferred error; KeyboardInterrupt,
        // SystemExit and the like still abort the module load.
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
        g["logger"].attr("warning")("Exception importing corvid");
        g["logger"].attr("warning")(failure);
        g.set("corvid_interpolators", none());
    }
    // Written on both paths, so interpolators_module can always look it up; it holds None after a
    // successful import.
    g.set("_corvid_import_error", failure);
}

const char *const kClassDoc =
    "Custom transformer that fills missing values through the interpolators of the\n"
    "time-series package.\n\n"
    "Parameters\n----------\n"
    "interpolator_type : str, default='nearest'\n"
    "    'linear' (linear interpolation over the known values), 'cubic', 'prev' (the value\n"
    "    of the previous row, or `default_value` where none exists), 'next' (the value of\n"
    "    the next row, or `default_value` where none exists), 'nearest' (the value of the\n"
    "    nearest row) or 'fill' (a constant).\n"
    "append_tranform : bool, default=False\n"
    "    True returns the input's value columns followed by the filled ones; False\n"
    "    returns the filled columns alone.\n"
    "ts_icol_loc : -1 or list of int, default=-1\n"
    "    Time-stamp column of the input as a list such as [0] (room for several\n"
    "    time-stamp columns); -1: none. The stamps are not filled and only reach the\n"
    "    output; the rows count as ordered and equally spaced either way.\n"
    "ts_ocol_loc : -1 or list of int, default=-1\n"
    "    Position of the time ticks (the time stamps cut toward zero to whole numbers,\n"
    "    or the row numbers) in the output; -1 leaves them out. A position outside the\n"
    "    output is reported on standard output and puts them first.\n"
    "debug : bool, default=False\n"
    "missing_val_identifier : float, default=nan\n    Marker of the missing cells.\n"
    "default_value : float, default=0.0\n"
    "    Value an interpolator uses where it needs one.\n"
    "**kwargs\n"
    "    imputer_fill_type ('value', 'mean' or 'median') and imputer_fill_value, for the\n"
    "    interpolator type 'fill'.";

const char *const kParamDistDoc =
    "Interpolator names to search over.\n\n"
    "Parameters\n----------\n"
    "size : object, default=None\n    Not used.\n\n"
    "Returns\n-------\n"
    "dict";

const char *const kParamRangesDoc =
    "Interpolator names as a categorical range.\n\n"
    "Returns\n-------\n"
    "tuple of two dicts\n    The names, and the first and last index of the names.";

const char *const kModelParamsDoc =
    "The keyword settings the transform uses.\n\n"
    "Returns\n-------\n"
    "dict\n    `all_args` itself.";

const char *const kFitDoc =
    "Learn nothing.\n\n"
    "Parameters\n----------\n"
    "X : object\n    Not used.\n"
    "y : object, default=None\n    Not used.\n\n"
    "Returns\n-------\n"
    "self";

const char *const kTransformDoc =
    "Fill the missing cells of every value column.\n\n"
    "Each value column is filled as the series of its values in row order, one step per\n"
    "row, whether or not the table has a time-stamp column.\n\n"
    "Parameters\n----------\n"
    "X : array-like of shape (n_rows, n_columns) or None\n\n"
    "Returns\n-------\n"
    "ndarray of float64 or None\n"
    "    The filled value columns (after the input's value columns when `append_tranform`\n"
    "    is true), with the time ticks inserted at `ts_ocol_loc` unless it is -1; the\n"
    "    layout does not depend on whether a cell was missing.\n\n"
    "Raises\n------\n"
    "AssertionError\n    When the time-stamp column is not a column of the input.\n"
    "ValueError\n    When a time stamp is not a finite number.\n\n"
    "Warns\n-----\n"
    "RuntimeWarning\n"
    "    When a value column holds no known value: it comes back as the interpolator\n"
    "    leaves it (NaN, or a default value).";

const char *const kSetParamsDoc =
    "Set parameters and derive the dependent settings anew.\n\n"
    "Parameters\n----------\n"
    "**params\n    Constructor parameters or extra keywords.\n\n"
    "Returns\n-------\n"
    "self";

const char *const kGetParamsDoc =
    "Parameters of this transformer.\n\n"
    "Parameters\n----------\n"
    "deep : bool, default=True\n\n"
    "Returns\n-------\n"
    "dict\n"
    "    The constructor parameters, with the caller's missing-value marker, and the extra\n"
    "    keywords.";

}  // namespace

object interpolators_module(const Globals &g, handle self) {
    object module = self.attr("corvid_interpolators");
    // Raised lazily here, so building, cloning or pickling the transformer works without the
    // package. The message carries the recorded import error's text, or no cause text when none
    // was recorded.
    if (is_none(module)) {
        object cause = g["_corvid_import_error"];
        raise(nb::handle(PyExc_ImportError),
              message(g, "KORVEXTSLIBS0362E", {is_none(cause) ? nb::str("") : nb::str(cause)}));
    }
    return module;
}

}  // namespace meridex_interpolator

KVX_MODULE(meridex_interpolator, "korvex_ts_libs.meridex.meridex_interpolator") {
    using namespace meridex_interpolator;
    Globals g(m);
    import_as(m, "logging", "logging");
    import_as(m, "os", "os");
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_from(m, "sklearn.base", {"TransformerMixin", "BaseEstimator"});
    import_from(m, "sklearn.utils.validation", {"check_array"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // The logger is stored before import_package runs because that function logs its import
    // failures through `g["logger"]`, and it is set to WARNING, so the debug message in configure
    // is dropped unless the level is lowered.
    object log = g["logging"].attr("getLogger")(g["__name__"]);
    log.attr("setLevel")("WARNING");
    g.set("logger", log);
    import_package(g);

    Class c(m, "MeridexInterpolator", {g["TransformerMixin"], g["BaseEstimator"]}, kClassDoc);
    // The class reference is captured by get_params and __sklearn_tags__ so their super() calls
    // start after this class in the method order.
    auto cls = c.ref();
    // The np.nan default is why numpy is imported before the class is built.
    c.def("__init__",
          {arg("interpolator_type", "nearest"), arg("append_tranform", false),
           arg("ts_icol_loc", -1), arg("ts_ocol_loc", -1), arg("debug", false),
           arg("missing_val_identifier", g["np"].attr("nan")), arg("default_value", 0.0),
           star_kwargs("kwargs")},
          [g](handle self, handle type, handle append, handle ts_in, handle ts_out, handle debug,
              handle marker, handle default_value, nb::dict kwargs) {
              // The argument order matches kNames, which configure and set_params index into.
              Settings s{{nb::borrow(type), nb::borrow(append), nb::borrow(ts_in),
                          nb::borrow(ts_out), nb::borrow(debug), nb::borrow(marker),
                          nb::borrow(default_value)},
                         kwargs};
              configure(g, self, s);
          })
        .classmethod("get_param_dist", {arg_none("size")},
                     [](handle, handle) {
                         nb::dict dist;
                         dist["interpolator_type"] = interpolator_names();
                         return dist;
                     },
                     kParamDistDoc)
        .classmethod("get_param_ranges", {},
                     [](handle) {
                         nb::dict ranges, indices;
                         ranges["transform_name"] = interpolator_names();
                         // 0 and 5 are the first and last indices of the six names returned by
                         // interpolator_names.
                         indices["transform_name"] = nb::make_tuple(0, 5, 0);
                         return nb::make_tuple(ranges, indices);
                     },
                     kParamRangesDoc)
        .def("get_model_params", {}, [](handle self) { return self.attr("all_args"); },
             kModelParamsDoc)
        .def("_getTransform", {arg("kwargs")},
             [g](handle self, handle kwargs) { return get_transform(g, self, kwargs); })
        .def("fit", {arg("X"), arg_none("y")}, [](handle self, handle, handle) {
            // X and y are ignored; the transformer is usable without calling fit, as the tags
            // declare.
            return nb::borrow(self);
        }, kFitDoc)
        .def("__getstate__", {}, [](handle self) { return get_state(self); })
        .def("__setstate__", {arg("state")},
             [g](handle self, handle state) { set_state(g, self, state); })
        .def("transform", {arg("X")}, [g](handle self, handle X) { return transform(g, self, X); },
             kTransformDoc)
        .def("set_params", {star_kwargs("params")},
             [g](handle self, nb::dict params) { return set_params(g, self, params); },
             kSetParamsDoc)
        .def("get_params", {arg("deep", true)},
             [cls](handle self, handle deep) { return get_params(cls, self, deep); },
             kGetParamsDoc)
        .def("__sklearn_tags__", {}, [cls](handle self) { return tags(cls, self); });
    // Called after every method is defined, so the class is complete when the module exposes it.
    c.finish();
}
