// What the sources of the interpolation module share: the table preparation,
// the curve imputer's methods (interpolators_curve.cpp) and the lag-matrix
// methods (interpolators_lags.cpp).
#pragma once

#include <kvx/runtime.hpp>

namespace interpolators {

using namespace kvx;

// Refuse an X that is not a table: TypeError for one of no dimension (None, a
// number, a text, a mapping), ValueError for one of more than two.
void check_table(const Globals &g, handle X);
// A new float64 array of X's cells (a data frame's values, a one-dimensional
// input as one column), with the cells equal to a marker that is not NaN set
// to NaN. The caller's object is never written.
object float_table(const Globals &g, handle X, handle missing_values);
// A data frame's cells as a numpy array. Columns of pandas' nullable types
// (Float64, Int64, boolean) mark a missing cell with pd.NA; when they leave
// the cells without a common numpy type and every column is numeric, the
// cells come in the columns' common numpy type, float64 with NaN in place of
// pd.NA when a cell is missing. The frame is not changed.
object frame_values(const Globals &g, handle frame);
// A whole number: an int (not a bool) or a numpy integer.
bool is_whole(const Globals &g, handle v);
// numpy.isnan(missing_values) is false.
bool marker_is_number(const Globals &g, handle missing_values);

// PreMLImputer
object prepare_options(const Globals &g, handle self);
object curve_fit(const Globals &g, handle self, nb::dict fit_params);
object curve_score(const Globals &g, handle imputer, handle X_original, handle X_imputed);
object curve_best(const Globals &g, handle self);
object curve_transform(const Globals &g, handle self, handle X);
object curve_performance(const Globals &g, handle self);

// Lag matrices
object get_X(const Globals &g, handle self, handle X, handle order, handle is_imputed);
object get_TS(const Globals &g, handle self, handle X);
object get_TS_old(const Globals &g, handle self, handle X);

}  // namespace interpolators
