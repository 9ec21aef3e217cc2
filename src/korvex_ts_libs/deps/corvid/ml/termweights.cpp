// TF-IDF term weights of a data multi-series around the anchor events of a label
// multi-series, fitted by the engine's `ml.tfidf.TFIDF` and returned as a TFIDF wrapper.
//
// The context is the data multi-series' own; a callable anchor becomes a filter through
// the bridge, any other through the engine's filter expressions; the keys become a text
// array and the rest passes unconverted. Nothing is checked or caught here.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

object fit(handle data_mts, handle label_mts, handle anchor, handle left_delta, handle right_delta, handle keys,
           handle with_replacement) {
    object tsc = data_mts.attr("_tsc");
    object filter;
    if (has_attr_safe(anchor, "__call__"))
        filter = tsc.attr("java_bridge").attr("java_implementations").attr("FilterFunction")(anchor);
    else
        filter = tsc.attr("packages").attr("chronoseq").attr("transforms").attr("utils").attr("python")
                     .attr("Expressions").attr("toFilterFunction")(anchor);
    object j_keys = tsc.attr("java_bridge").attr("convert_to_primitive_java_array")(keys, builtin("str"));
    object tfidf_fit = tsc.attr("packages").attr("chronoseq").attr("ml").attr("tfidf").attr("TFIDF").attr("fit");
    object j_tfidf = tfidf_fit(data_mts.attr("_j_mts"), label_mts.attr("_j_mts"), filter, left_delta, right_delta,
                               j_keys, with_replacement);
    object wrapper = import("korvex_ts_libs.deps.corvid.data_structures.ml.TFIDF").attr("TFIDF");
    return wrapper(tsc, j_tfidf);
}

const char *const kFitDoc =
    "Fit TF-IDF weights of the terms found around anchor events.\n\n"
    "Each label observation that passes the anchor filter, at tick t of key k, makes a\n"
    "document of the data terms of key k in [t - left_delta, t + right_delta]; the rest of\n"
    "each key's data makes background documents of the same width.\n\n"
    "Parameters\n----------\n"
    "data_mts : MultiTimeSeries\n    Terms by key, one per observation.\n"
    "label_mts : MultiTimeSeries\n    Label observations by key.\n"
    "anchor : callable or object\n    A filter f(value) -> bool of the label values, or a value\n"
    "    they must equal (a list or set: contain).\n"
    "left_delta, right_delta : float\n    Document extent before and after each anchor tick.\n"
    "keys : sequence of str\n    The keys to use; empty: every key of both.\n"
    "with_replacement : bool\n    Whether one observation may join several anchored documents.\n\n"
    "Returns\n-------\n"
    "TFIDF\n    The fitted weights, with the data multi-series' context.";

}  // namespace

KVX_MODULE(termweights, "korvex_ts_libs.deps.corvid.ml.termweights") {
    def(m, "fit",
        {arg("data_mts"), arg("label_mts"), arg("anchor"), arg("left_delta"), arg("right_delta"), arg("keys"),
         arg("with_replacement")},
        [](handle data, handle label, handle anchor, handle left, handle right, handle keys, handle replace) {
            return fit(data, label, anchor, left, right, keys, replace);
        },
        kFitDoc);
}
