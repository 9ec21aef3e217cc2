// The model factory of the statistical forecaster: algorithm selection, sizes
// given as fractions of the training rows turned into counts, the model
// identifier, and the preset forecasters.
#include "meridex_forecasters_parts.hpp"

using namespace nanobind::literals;

namespace meridexfc {
namespace {

// Python int(), which truncates toward zero: 2.9 gives 2 and -0.5 gives 0.
object as_int(handle v) { return builtin("int")(v); }

// Python's < comparison, so ints, floats and numpy scalars all work.
bool below(handle v, double bound) { return lt(v, nb::float_(bound)); }

// v x N rounded to 14 decimals (halves to even), then truncated: 0.29 x 100 gives 29.
object resolve(handle v, handle N) { return as_int(builtin("round")(mul(v, N), 14)); }

// A key set to None counts as absent.
bool present(nb::dict kw, const char *key) { return kw.contains(key) && !kw[key].is_none(); }

// The identifier is built from the algorithm name given in kw, which may differ in case from
// self.algorithm. The description looks like hw_{'algorithm_type': 'additive'}.
void describe(handle self, handle kw_algorithm, nb::dict prepared) {
    self.attr("model_id") = get_model_id(kw_algorithm, prepared);
    self.attr("model_description") =
        nb::str("{}_{}").format(self.attr("algorithm"), builtin("repr")(prepared));
}

// Looks the constructor up by name on corvid.forecasters each time it is called.
object factory(const Globals &g, const char *name) {
    return g["corvid"].attr("forecasters").attr(name);
}

// A size option: resolved when below 1 with N known (floor applied to a result of
// 0 or less, unless floor is 0), else copied.
void size_option(nb::dict kw, nb::dict prepared, const char *key, handle N, int64_t floor,
                 double cap = 0.0) {
    // An option that is missing or None leaves prepared without the key.
    if (!present(kw, key)) return;
    object v = kw[key];
    // Only a value below 1 with N known is treated as a fraction. A value of 1 or more, or any
    // value before N is known, is copied unchanged.
    if (!N.is_none() && below(v, 1.0)) {
        // With cap 0.5 and N = 100, 0.8 becomes 0.5 and then resolves to 50.
        if (cap > 0.0 && lt(nb::float_(cap), v)) v = nb::float_(cap);
        object r = resolve(v, N);
        // The floor replaces any result of 0 or less. With floor 2 and N = 100, 0.001 gives 0 and
        // so becomes 2. With floor -1, the value -1 gives -100 and so becomes -1 again.
        if (floor != 0 && !lt(nb::int_(0), r)) r = nb::int_(floor);
        prepared[key] = r;
    } else {
        prepared[key] = v;
    }
}

void copy_option(nb::dict kw, nb::dict prepared, const char *key) {
    if (present(kw, key)) prepared[key] = kw[key];
}

object holt_winters(const Globals &g, handle self, nb::dict kw, nb::dict record, handle N) {
    object algorithm = kw["algorithm"];
    nb::dict prepared;
    // Any min_training_data key, even one set to None, selects the sized variant.
    bool sized = kw.contains("min_training_data");
    if (sized) {
        object m = kw["min_training_data"];
        object n = m;
        // A value below 0.99 is a fraction: N = 200 and 0.5 give 100. From 0.99 up to 1 the value
        // means every row: 0.995 gives 200. A value of 1 or more is a count.
        if (below(m, 1.0)) n = below(m, 0.99) ? as_int(mul(N, m)) : nb::borrow(N);
        // The sample count is capped at one million.
        if (lt(nb::int_(1000000), n)) n = nb::int_(1000000);
        // A missing or falsy algorithm_type falls back to "additive".
        object at = (kw.contains("algorithm_type") && truthy(kw["algorithm_type"]))
                        ? object(kw["algorithm_type"]) : object(nb::str("additive"));
        prepared["algorithm_type"] = at;
        prepared["number_of_samples"] = n;
        prepared["min_training_data"] = m;
        prepared["is_season_length"] = false;
    } else {
        // Season length and error history are at most half the rows and at least 2.
        size_option(kw, prepared, "samples_per_season", N, 2, 0.5);
        copy_option(kw, prepared, "initial_training_seasons");
        copy_option(kw, prepared, "algorithm_type");
        copy_option(kw, prepared, "compute_seasonality");
        size_option(kw, prepared, "error_history_length", N, 2, 0.5);
        copy_option(kw, prepared, "use_full_error_history");
        // No season given: the engine's season selector finds it on the training values
        // (none found: a model without a season). Only a caller who turned detection off
        // gets the fixed quarter of the rows. The detected season is the model's own, so
        // nothing is recorded for the next column or trial.
        bool no_detection = prepared.contains("compute_seasonality") &&
                            !truthy(prepared["compute_seasonality"]);
        if (!prepared.contains("samples_per_season") && !no_detection) {
            prepared["samples_per_season"] = 0;
            prepared["compute_seasonality"] = true;
            if (!prepared.contains("initial_training_seasons")) prepared["initial_training_seasons"] = 2;
        }
        // Reached only when the caller turned detection off and gave no season. A quarter of N is
        // used, for example 25 for N = 100, and it is recorded for later columns.
        if (!prepared.contains("samples_per_season")) {
            object sps = N.is_none() ? object(nb::int_(2)) : as_int(mul(N, nb::float_(0.25)));
            prepared["samples_per_season"] = sps;
            record["samples_per_season"] = sps;
        }
        // Reached when a season was given but no count of initial seasons. With N = 120 and a
        // season of 12, this gives 10.
        if (!prepared.contains("initial_training_seasons")) {
            object its = N.is_none() ? object(nb::int_(2))
                                     : as_int(true_div(N, as_int(prepared["samples_per_season"])));
            prepared["initial_training_seasons"] = its;
            record["initial_training_seasons"] = its;
        }
        if (!prepared.contains("algorithm_type")) prepared["algorithm_type"] = "additive";
    }
    object own = self.attr("algorithm");
    // A name containing "_" in both algorithm and model_name is kept. Otherwise the variant is
    // appended, so "hw" becomes "hw_multiplicative". Because algorithm itself is used, repeated
    // calls do not stack suffixes.
    bool keep_name = contains_text(own, "_") && contains_text(self.attr("model_name"), "_");
    if (!keep_name)
        self.attr("model_name") = nb::str("{}_{}").format(own, prepared["algorithm_type"]);
    // The description uses the full prepared options, including the sized-variant keys that feed
    // identifiers 6 and 7.
    describe(self, algorithm, prepared);
    // The sized variant passes only these three options to the constructor.
    if (sized)
        return factory(g, "hws")("is_season_length"_a = false,
                                 "number_of_samples"_a = as_int(prepared["number_of_samples"]),
                                 "algorithm_type"_a = prepared["algorithm_type"]);
    // Every prepared option is passed as a keyword.
    return factory(g, "hws")(**prepared);
}

}  // namespace

object build_model(const Globals &g, handle self, nb::dict kw, nb::dict record) {
    object algorithm = item(kw, "algorithm");
    object dad = self.attr("difference_all_data"), dd = self.attr("disable_difference"),
           de = self.attr("diff_eta");
    // Options given in kw override the forecaster's differencing attributes for this model only.
    if (kw.contains("difference_all_data")) dad = kw["difference_all_data"];
    if (kw.contains("disable_difference")) dd = kw["disable_difference"];
    if (kw.contains("diff_eta")) de = kw["diff_eta"];
    // Names are matched in any letter case.
    std::string name = lower(algorithm);
    object N = self.attr("_totalsamples");
    // ARIMAX models get only the three differencing options and leave model_id and
    // model_description unchanged.
    for (const char *x : {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"})
        if (name == x)
            return factory(g, x)("disable_difference"_a = dd, "difference_all_data"_a = dad, "diff_eta"_a = de);
    if (name == "hw") return holt_winters(g, self, kw, record, N);
    nb::dict prepared;
    if (name == "arima" || name == "arma" || name == "autoforecaster") {
        // Adds a default of 0.999999 to kw, which is below 1 and so resolves to nearly all rows.
        // For N = 100, 99.9999 truncates to 99.
        if (!kw.contains("min_training_data")) kw["min_training_data"] = 0.999999;
    }
    if (name == "arima") {
        size_option(kw, prepared, "error_horizon_length", N, 2);
        copy_option(kw, prepared, "use_full_error_history");
        copy_option(kw, prepared, "force_model");
        // With floor -1, an explicit -1 stays -1; get_model_id checks for exactly that value.
        size_option(kw, prepared, "min_training_data", N, -1);
        for (const char *k : {"p_min", "p_max", "d", "q_min", "q_max"}) copy_option(kw, prepared, k);
        describe(self, algorithm, prepared);
        return factory(g, "arima")(**prepared);
    }
    if (name == "arma") {
        size_option(kw, prepared, "min_training_data", N, -1);
        for (const char *k : {"p_min", "p_max", "q_min", "q_max"}) copy_option(kw, prepared, k);
        describe(self, algorithm, prepared);
        return factory(g, "arma")(**prepared);
    }
    if (name == "bats") {
        // Default of 0.999999 with floor 0, so a result of 0 is kept.
        if (!kw.contains("training_sample_size")) kw["training_sample_size"] = 0.999999;
        size_option(kw, prepared, "training_sample_size", N, 0);
        copy_option(kw, prepared, "box_cox_transform");
        // Because a default is always set above, this applies only when the caller passed None. It
        // then uses N, or 8 before N is known.
        if (!prepared.contains("training_sample_size"))
            prepared["training_sample_size"] = N.is_none() ? object(nb::int_(8)) : nb::borrow(N);
        describe(self, algorithm, prepared);
        return factory(g, "bats")(**prepared);
    }
    if (name == "autoforecaster") {
        size_option(kw, prepared, "min_training_data", N, 2);
        size_option(kw, prepared, "error_history_length", N, 2);
        // Missing only when the caller passed None. The value 8 is then used and recorded.
        if (!prepared.contains("min_training_data")) {
            prepared["min_training_data"] = 8;
            record["min_training_data"] = 8;
        } else if (lt(prepared["min_training_data"], nb::int_(8))) {
            prepared["min_training_data"] = 8;
        }
        describe(self, algorithm, prepared);
        return factory(g, "auto")(**prepared);
    }
    // Any other name, such as "ets", raises ValueError.
    raise_message(g, ValueError(), "KORVEXTSLIBS0004E");
}

object get_model_id(handle algorithm_name, nb::dict params) {
    auto get = [&](const char *k) -> object { return params.contains(k) ? object(params[k]) : none(); };
    // Python equality is used, so 0 also counts as false and 1 as true. None matches neither.
    auto is_false = [](handle v) { return !v.is_none() && eq(v, nb::bool_(false)); };
    auto is_true = [](handle v) { return !v.is_none() && eq(v, nb::bool_(true)); };
    std::string name = lower(algorithm_name);
    // The identifier is "st_" followed by one digit for each preset pattern matched. A
    // configuration that matches no pattern gets "st_" alone.
    std::string id = "st_";
    if (name == "hw") {
        std::string variant = lower(get("algorithm_type"));
        object cs = get("compute_seasonality"), full = get("use_full_error_history");
        object isl = get("is_season_length"), nos = get("number_of_samples");
        // For example, hw additive with compute_seasonality and use_full_error_history both false
        // gives "st_1".
        if (variant == "additive" && is_false(cs) && is_false(full)) id += "1";
        // The multiplicative pattern requires use_full_error_history to be absent, not merely
        // false.
        if (variant == "multiplicative" && is_false(cs) && full.is_none()) id += "2";
        // These two patterns match the sized Holt-Winters variant, which always sets
        // is_season_length to false and number_of_samples.
        if (variant == "additive" && is_false(isl) && !nos.is_none()) id += "6";
        if (variant == "multiplicative" && is_false(isl) && !nos.is_none()) id += "7";
    }
    if (name == "bats" && is_false(get("box_cox_transform"))) id += "3";
    if (name == "arima" && is_true(get("use_full_error_history")) && is_true(get("force_model"))) {
        object mtd = get("min_training_data");
        // Only an exact -1 qualifies, and only when both flags are true.
        if (!mtd.is_none() && eq(mtd, nb::int_(-1))) id += "4";
    }
    if (name == "autoforecaster") id += "5";
    return nb::str(id.c_str());
}

object get_estimators(const Globals &g, handle, handle target_column_indices, handle time_column_index,
                      handle prediction_horizon, handle lookback_win) {
    object names = g["md"].attr("Forecasters");
    // The class is looked up from the module globals, so each preset is a MeridexForecaster.
    object cls = g["MeridexForecaster"];
    // -1 (or less) stands for the forecaster's own default of one step.
    object ph = lt(prediction_horizon, nb::int_(1)) ? object(nb::int_(1)) : nb::borrow(prediction_horizon);
    auto make = [&](object algorithm, nb::dict own) {
        own["algorithm"] = algorithm;
        // Overrides the constructor default of True through the log_transform keyword rule in
        // init.
        own["log_transform"] = false;
        own["target_column_indices"] = target_column_indices;
        own["ts_icol_loc"] = time_column_index;
        own["prediction_horizon"] = ph;
        own["lookback_win"] = lookback_win;
        return cls(**own);
    };
    nb::dict hw_add, hw_mul, arima, bats;
    hw_add["algorithm_type"] = "additive";
    // 0.99 is not below 0.99, so the sized Holt-Winters variant takes every training row.
    hw_add["min_training_data"] = 0.99;
    hw_mul["algorithm_type"] = "multiplicative";
    hw_mul["min_training_data"] = 0.99;
    arima["use_full_error_history"] = true;
    arima["force_model"] = false;
    // Stays -1 through the floor of -1 in build_model.
    arima["min_training_data"] = -1;
    // A quarter of the rows, for example 50 for N = 200.
    bats["training_sample_size"] = 0.25;
    bats["box_cox_transform"] = false;
    nb::list out;
    out.append(make(names.attr("hw"), hw_add));
    out.append(make(names.attr("hw"), hw_mul));
    out.append(make(names.attr("arima"), arima));
    out.append(make(names.attr("bats"), bats));
    return out;
}

}  // namespace meridexfc
