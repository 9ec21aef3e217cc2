// What the sources of the multivariate trend-to-residual forecaster share.
#pragma once

#include <kvx/runtime.hpp>

#include <vector>

namespace mkavo {

using namespace kvx;

// Feature columns that are not target columns, in feature order.
object exogenous_cols(handle self);
// [t] followed by the exogenous columns.
object column_list(handle target, handle exogenous);
// X[:, cols]
object columns_of(handle X, handle cols);
// NotFittedError before fit; a clear error when the targets changed since.
void require_fitted(const Globals &g, handle self);
// Raise kind(text of id) with `caught` attached as its context.
[[noreturn]] void raise_with_context(const Globals &g, handle kind, const char *id,
                                     std::vector<object> fill_ins, handle caught);

object fit(const Globals &g, handle self, handle X);
object fit_single_model(handle self, handle X, handle idx, handle cols);
void sequential_fit(const Globals &g, handle self, handle X);
void parallel_fit(const Globals &g, handle self, handle X);

object predict(const Globals &g, handle self, handle X, handle supporting, handle type);
object sequential_predict(const Globals &g, handle self, handle X, handle supporting);
object parallel_predict(const Globals &g, handle self, handle X, handle supporting);
object predict_one(handle self, handle X, handle idx, handle cols, handle supporting);
object parallel_predict_sliding_window(const Globals &g, handle self, handle X);
object parallel_predict_multi_step_sliding_window(const Globals &g, handle self, handle X,
                                                  handle win);
object predict_sliding_window(handle self, handle X);
object predict_multi_step_sliding_window(handle self, handle X, handle win);
object predict_proba(const Globals &g, handle self, handle X, bool parallel);
object predict_proba_one(handle self, handle X, handle idx, handle cols);

}  // namespace mkavo
