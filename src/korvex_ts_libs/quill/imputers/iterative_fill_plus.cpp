// ExtendedIterativeImputer: the iterative imputer whose fitted imputation
// sequence is held, between calls, as plain dictionaries
// (new_imputation_sequence_), the base's own imputation_sequence_ left empty.
// A transform imputes through a shallow working copy that carries entries
// rebuilt from the dictionaries, so it never writes on the fitted object and
// concurrent transforms of one fitted imputer do not meet.
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nanobind::literals;

namespace {

// new_imputation_sequence_ becomes the dictionaries of the base's latest
// sequence (an empty list for an empty sequence), imputation_sequence_ a new
// empty list.
void forward_conversion(handle self) {
    nb::list dicts;
    // Without an imputation_sequence_ attribute, as before any fit, the stored list stays empty.
    if (has_attr(self, "imputation_sequence_"))
        for (handle entry : self.attr("imputation_sequence_")) dicts.append(entry.attr("_asdict")());
    set_attr(self, "new_imputation_sequence_", dicts);
}

// Each dictionary is unpacked as keyword arguments into ImputerTriplet, so its keys must be
// exactly feat_idx, neighbor_feat_idx and estimator; the estimator objects themselves are reused,
// not copied.
nb::list rebuilt_entries(const Globals &g, handle dicts) {
    nb::list entries;
    for (handle d : dicts) entries.append(g["ImputerTriplet"](**nb::borrow<nb::dict>(d)));
    return entries;
}

void back_to_original(const Globals &g, handle self) {
    object dicts = self.attr("new_imputation_sequence_");
    // An empty list of dictionaries leaves imputation_sequence_ as it already is.
    if (length(dicts) > 0) set_attr(self, "imputation_sequence_", rebuilt_entries(g, dicts));
}

object fit_transform(handle cls, handle self, handle X, handle y, nb::dict params) {
    // The base fit runs with every extra parameter forwarded.
    object result = super_(cls, self).attr("fit_transform")(X, y, **params);
    // The conversion must read the base's sequence before the next line empties it; the other
    // order would store an empty list.
    forward_conversion(self);
    set_attr(self, "imputation_sequence_", nb::list());
    return result;
}

object transform(const Globals &g, handle cls, handle self, handle X) {
    g["check_is_fitted"](self, "new_imputation_sequence_");
    // A shallow copy: setting imputation_sequence_ on the worker rebinds it there only, so the
    // fitted object keeps its empty list and its dictionaries unchanged.
    object worker = g["copy"].attr("copy")(self);
    set_attr(worker, "imputation_sequence_", rebuilt_entries(g, self.attr("new_imputation_sequence_")));
    // The base class's transform runs on the worker, not on self.
    return super_(cls, worker).attr("transform")(X);
}

const char *const FIT_DOC =
    "Fit the imputer on `X`; the fitted sequence is kept as dictionaries.\n\n"
    "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
    "    Input data with missing values.\ny : ignored\n\nReturns\n-------\nself\n";

const char *const FIT_TRANSFORM_DOC =
    "Fit the imputer on `X` and return `X` imputed.\n\n"
    "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
    "    Input data with missing values.\ny : ignored\n**params : dict\n"
    "    Routed to the base imputer.\n\nReturns\n-------\nnumpy.ndarray\n    The imputed data.\n";

const char *const TRANSFORM_DOC =
    "Impute the missing values of `X` with the fitted sequence.\n\n"
    "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
    "    The data to complete; it is not changed.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    The imputed data.\n";

}  // namespace

KVX_MODULE(iterative_fill_plus, "korvex_ts_libs.quill.imputers.iterative_fill_plus") {
    Globals g(m);
    // sklearn only allows IterativeImputer to be imported from sklearn.impute after this
    // experimental import, so the two imports keep this order.
    import_from(m, "sklearn.experimental", {"enable_iterative_imputer"});
    import_from(m, "sklearn.impute", {"IterativeImputer"});
    import_from(m, "sklearn.utils.validation", {"check_is_fitted"});
    import_from(m, "collections", {"namedtuple"});
    import_as(m, "copy", "copy");
    // The field names match those that forward_conversion stores through _asdict, so the
    // dictionaries rebuild into triplets.
    g.set("ImputerTriplet", g["namedtuple"]("ImputerTriplet",
                                            list_of({nb::str("feat_idx"), nb::str("neighbor_feat_idx"),
                                                     nb::str("estimator")})));

    Class c(m, "ExtendedIterativeImputer", {g["IterativeImputer"]});
    // The class reference is captured by the methods so that super_ reaches IterativeImputer's own
    // fit_transform and transform.
    auto cls = c.ref();
    c.def("_forward_conversion", {}, [](handle self) { forward_conversion(self); })
        .def("_back_to_original", {}, [g](handle self) { back_to_original(g, self); })
        .def("fit", {arg("X"), arg_none("y")},
             [](handle self, handle X, handle y) {
                 // Going through the attribute runs the overridden fit_transform, so fit also
                 // stores the dictionaries; the imputed result is discarded.
                 self.attr("fit_transform")(X, y);
                 return nb::borrow(self);
             }, FIT_DOC)
        .def("transform", {arg("X")},
             [g, cls](handle self, handle X) { return transform(g, cls, self, X); }, TRANSFORM_DOC)
        .def("fit_transform", {arg("X"), arg_none("y"), star_kwargs("params")},
             [cls](handle self, handle X, handle y, nb::dict params) {
                 // Extra keyword arguments are passed on to the base fit_transform.
                 return fit_transform(cls, self, X, y, params);
             }, FIT_TRANSFORM_DOC)
        .def("fit_transformform", {arg("X"), arg("y")},
             [](handle self, handle X, handle y) { return self.attr("fit_transform")(X, y); },
             FIT_TRANSFORM_DOC);
    c.finish();
}
