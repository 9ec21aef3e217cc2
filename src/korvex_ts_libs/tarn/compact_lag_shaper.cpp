// The small-data lag-window transformer as a transformer operator: an adapter
// that owns one SmallDataWindowTransformer, and the operator's schemas.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

object hyperparams_schema() {
    nb::dict props;
    // lookback_window may be an integer or null, defaulting to None like the adapter's own
    // parameter.
    props["lookback_window"] =
        property(LOOKBACK_TEXT, "anyOf", list_of({typed("integer"), null_schema()}), none());
    props["cache_last_window_trainset"] =
        property("Cache the last window of train set to prepend the test set, if True", "type",
                 text("boolean"), flag(false));
    // Both parameters are named in the first list, lookback_window alone in the second.
    return hyperparams(false, names({"lookback_window", "cache_last_window_trainset"}),
                       names({"lookback_window"}), props);
}

}  // namespace

KVX_MODULE(compact_lag_shaper, "korvex_ts_libs.tarn.compact_lag_shaper") {
    Globals g(m);
    import_wrapped(m, "korvex_ts_libs.sklearn.compact_lag_shapers", "SmallDataWindowTransformer");
    import_tarn(m);
    // The adapter's constructor takes the same two parameters, with defaults None and False.
    adapter_class(m, "_SmallDataWindowTransformerImpl",
                  {arg_none("lookback_window"), arg("cache_last_window_trainset", false)}, false);
    g.set("_hyperparams_schema", hyperparams_schema());
    g.set("_input_fit_schema", fit_input(Fit::Unsupervised));
    g.set("_input_transform_schema", transform_input(TransformY::None));
    g.set("_output_transform_schema", matrix_features_output());
    // Each entry pairs a schema kind with the name of a global set just above, so those
    // assignments must come first.
    g.set("_combined_schemas",
          combined(g, "compact_lag_shaper", "korvex_ts_libs.sklearn.compact_lag_shapers",
                   names({"transformer"}),
                   {{"hyperparams", "_hyperparams_schema"},
                    {"input_fit", "_input_fit_schema"},
                    {"input_transform", "_input_transform_schema"},
                    {"output_transform", "_output_transform_schema"}}));
    // The operator is built on the adapter class made above.
    bind_operator(g, "SmallDataWindowTransformer", g["_SmallDataWindowTransformerImpl"]);
}
