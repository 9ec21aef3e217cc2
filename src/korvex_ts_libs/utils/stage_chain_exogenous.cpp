// Exogenous values of a time-series pipeline. fit keeps the exogenous values
// of the last training row (the state row); predict builds the block of future
// exogenous values for the final step: the caller's values where given, each
// gap filled by the pipeline's `previous` imputer with the last known value of
// its column, found in an earlier row of the block, in the new observations or
// in the state row. A prediction works on arrays of its own and hands its
// block straight to the final step; future_exogenous_cache_ only records the
// last block built, so predictions running side by side never read each
// other's block.
#include "stage_chain_parts.hpp"

#include <string>

namespace stage_chain {

using namespace nb::literals;

namespace {

nb::slice rows_to(int64_t stop) { return nb::slice(none(), py_int(stop), none()); }
nb::slice rows_from(int64_t start) { return nb::slice(py_int(start), none(), none()); }

// The exogenous part of a table: every row, the given columns in their order,
// as an array of its own. A data frame is selected by position; the caller's
// table is never written into.
object exogenous_part(const Globals &g, handle X, handle columns) {
    nb::slice all(none(), none(), none());
    if (has_attr(X, "iloc"))
        return item(X.attr("iloc"), nb::make_tuple(all, columns)).attr("to_numpy")("copy"_a = true);
    return item(g["np"].attr("asarray")(X), nb::make_tuple(all, columns));
}

// Future values with no row or no column count as none given.
bool has_empty_dimension(const Globals &g, handle values) {
    for (handle extent : g["np"].attr("shape")(values))
        if (to_int64(extent) == 0) return true;
    return false;
}

// The final step leaves future values unused when it is an ensembler that
// takes no look-ahead columns; a pipeline without exogenous columns hands them
// on unchanged. Both are worth a warning, neither stops the prediction.
void warn_on_unused_future(const Globals &g, handle self) {
    object logger = g["logger"];
    if (!truthy(self.attr("is_exogenous_pipeline_"))) {
        logger.attr("warning")(message(g, "KORVEXTSLIBS0011W"));
        return;
    }
    object final_step = item(item(self.attr("steps"), -1), 1);
    if (!truthy(final_step)) return;
    handle kind = (PyObject *)Py_TYPE(final_step.ptr());
    if (!contains_text(kind.attr("__name__"), "Ensembler")) return;
    if (!truthy(final_step.attr("is_future_exogenous_pipeline_")))
        logger.attr("warning")(message(g, "KORVEXTSLIBS0010W"));
}

}  // namespace

object fit(const ClassRef &cls, handle self, handle X, handle y, nb::dict fit_params) {
    if (truthy(self.attr("is_exogenous_pipeline_"))) self.attr("_save_exogenous_state")(X);
    return super_(cls, self).attr("fit")(X, "y"_a = y, **fit_params);
}

void save_exogenous_state(const Globals &g, handle self, handle X) {
    object np = g["np"];
    object part = exogenous_part(g, X, self.attr("_get_exogenous_indices")());
    object candidate = part;
    if (to_int64(np.attr("count_nonzero")(np.attr("isnan")(item(part, -1)))) > 0) {
        candidate = self.attr("default_exogenous_model_").attr("transform")(part);
        if (truthy(np.attr("isnan")(item(candidate, -1)).attr("any")()))
            raise(ValueError(), "Unable to properly save state for exogenous features");
    }
    set_attr(self, "exogenous_state_", np.attr("array")(item(candidate, -1)));
}

object future_exogenous(const Globals &g, handle self, handle X, handle supporting_features) {
    object np = g["np"], logger = g["logger"];
    object columns = self.attr("_get_exogenous_indices")();
    const int64_t n = length(columns);
    const int64_t h = to_int64(self.attr("prediction_horizon"));

    object given = nb::borrow(supporting_features);
    if (!given.is_none() && has_empty_dimension(g, given)) given = none();
    int64_t given_rows = 0;
    if (!given.is_none()) {
        given = g["check_array"](given, "dtype"_a = np.attr("float64"), "ensure_all_finite"_a = false);
        given_rows = to_int64(item(given.attr("shape"), 0));
        if (given_rows > h) {
            logger.attr("warning")("Using the first " + std::to_string(h) +
                                   " rows of provided future exogenous.");
            given = item(given, rows_to(h));
            given_rows = h;
        }
        if (to_int64(item(given.attr("shape"), 1)) != n)
            raise(ValueError(), "Provided future exogenous value must be None or have " +
                                    std::to_string(n) + " columns.");
    }
    object block = np.attr("full")(nb::make_tuple(h, n), np.attr("nan"), "dtype"_a = np.attr("float64"));
    if (given_rows > 0) set_item(block, rows_to(given_rows), given);

    object state = self.attr("exogenous_state_");
    if (state.is_none()) raise_message(g, g["NotFittedError"], "KORVEXTSLIBS0880E");
    nb::list rows;
    rows.append(state);
    if (!X.is_none()) rows.append(exogenous_part(g, X, columns));
    rows.append(block);
    object imputer_input = np.attr("vstack")(rows);
    logger.attr("info")("Future exogenous in: %s dtype: %s", block, block.attr("dtype").attr("name"));

    object filled = self.attr("default_exogenous_model_").attr("transform")(imputer_input);
    object out = item(filled, rows_from(to_int64(item(filled.attr("shape"), 0)) - h));
    set_attr(self, "future_exogenous_cache_", out);
    logger.attr("info")("Future exogenous out: %s dtype: %s", out, out.attr("dtype").attr("name"));
    return out;
}

object predict(const Globals &g, const ClassRef &cls, handle self, handle X,
               nb::dict predict_params) {
    const bool given = predict_params.contains("supporting_features");
    if (given) warn_on_unused_future(g, self);
    if (truthy(self.attr("is_exogenous_pipeline_"))) {
        object values = predict_params.attr("pop")("supporting_features", none());
        predict_params["supporting_features"] = self.attr("_get_future_exogenous")(X, values);
    }
    return super_(cls, self).attr("predict")(X, **predict_params);
}

}  // namespace stage_chain
