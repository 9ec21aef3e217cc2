// What the sources of the time-series pipeline module share: the exogenous
// handling of fit and predict (stage_chain_exogenous.cpp), registered by
// stage_chain.cpp, and the help texts (stage_chain_docs.cpp).
#pragma once

#include <kvx/runtime.hpp>

namespace stage_chain {

using namespace kvx;

// fit: keeps the state row of an exogenous pipeline, then fits the steps.
object fit(const ClassRef &cls, handle self, handle X, handle y, nb::dict fit_params);
// The exogenous values of the last row of X, gaps filled, into exogenous_state_.
void save_exogenous_state(const Globals &g, handle self, handle X);
// The block of future exogenous values: prediction_horizon rows, one column per
// exogenous column.
object future_exogenous(const Globals &g, handle self, handle X, handle supporting_features);
// predict: hands the final step the future exogenous block of an exogenous pipeline.
object predict(const Globals &g, const ClassRef &cls, handle self, handle X,
               nb::dict predict_params);

extern const char *const kClassDoc;
extern const char *const kExogenousIndicesDoc;
extern const char *const kAdjustIndicesDoc;
extern const char *const kFitDoc;
extern const char *const kSaveStateDoc;
extern const char *const kFutureDoc;
extern const char *const kPredictDoc;

}  // namespace stage_chain
