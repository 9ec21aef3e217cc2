// What the sources of the windowed transformed-target regressor share.
#pragma once

#include <kvx/runtime.hpp>

#include <vector>

namespace lagged {

using namespace kvx;

// Column positions derived from feature_columns and target_columns.
struct Positions {
    std::vector<int64_t> target;     // positions in feature_columns that are targets
    std::vector<int64_t> exogenous;  // positions that are not
    int64_t num_features = 0;
};
Positions positions(handle self);
object int_list(const std::vector<int64_t> &v);

// The fitted pipeline's steps as a list of (name, object) pairs; a bare
// estimator is one step.
object fitted_steps(handle self);
// The steps applied before the rows are rolled, and those re-applied to the
// rolled rows in every forecast step (all steps before the estimator).
int64_t rolled_after(handle steps);
object apply_steps(handle steps, int64_t from, int64_t to, handle rows);
// A scikit-learn SimpleImputer, not a subclass, that fills NaN with column
// means and adds no indicator: on finite rows its transform changes nothing,
// and on rows with NaN it writes its statistics into them.
bool plain_mean_imputer(const Globals &g, handle step);
// A float64 numpy array (not a subclass), C-contiguous, two-dimensional.
bool plain_table(handle a);

bool is_exogenous(handle self);
// The row-mean-centred configuration takes no exogenous columns.
void check_row_mean_center(handle self);
void require_fitted(const Globals &g, handle self);
bool check_future_exogenous(const Globals &g, handle self, handle Z);
object future_exogenous_input(const Globals &g, handle imputer, handle supporting, handle X,
                              handle exogenous_indices, handle prediction_horizon);
object input_columns(handle self, handle X);
object output_columns(handle self, handle X);
object as_2d(handle Y);

object fit(const Globals &g, handle self, handle X, handle y);
object predict(const Globals &g, handle self, handle X, handle type, handle supporting);
object predict_forecast(const Globals &g, handle self, handle X, handle supporting);
object predict_rowwise(const Globals &g, handle self, handle X, handle supporting);
object predict_rowwise_2d(const Globals &g, handle self, handle X, handle supporting);

object predict_rolling(const Globals &g, handle self, handle X, handle supporting);
object predict_rolling_exog(const Globals &g, handle self, handle X, handle supporting);
object predict_rolling_recursive(const Globals &g, handle self, handle X, handle model,
                                 handle remaining);

}  // namespace lagged
