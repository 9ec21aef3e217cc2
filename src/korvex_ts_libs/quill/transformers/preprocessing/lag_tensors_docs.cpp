// Documentation texts of the lag_tensors classes and their public methods.
#include "lag_tensors_parts.hpp"

namespace lag_tensors::doc {

// ---------------------------------------------------------------------------
// Classes

const char *const time_tensor =
    "Cuts a series table into look-back windows and look-ahead targets.\n\n"
    "Each window end point i (from the largest look-back plus skip_observation up to\n"
    "the last row that still has pred_win rows after it) yields the look-back rows\n"
    "i - L .. i - 1 of the feature columns, the target rows i .. i + pred_win - 1 of\n"
    "the target columns, and the same future rows of the look-ahead columns, whose\n"
    "values are known in advance. lookback_win is one length for every feature\n"
    "column or a list with one length or lag list per feature column.\n\n"
    "transform returns (look-back tensor, target tensor, look-ahead tensor).";

// Per this text, a row's width is L * F look-back values plus pred_win * A look-ahead values. With
// L 3, F 2, one look-ahead column and pred_win 2 that gives 6 + 2 = 8 columns.
const char *const flatten =
    "Flattens every window of a series table into one row.\n\n"
    "A row of Xt holds the look-back values of the feature columns (all columns of\n"
    "each past row in turn, or, for a per-feature lookback_win list, each column's\n"
    "own rows or lags) followed by the known future values of the look-ahead\n"
    "columns; the matching row of yt holds the next pred_win values of every target\n"
    "column, step by step.";

// The population deviation divides by the count. Window [1, 2, 3] has mean 2 and deviation
// sqrt(2/3) ≈ 0.816, giving the row ≈ [-1.22, 0, 1.22].
const char *const normalized =
    "One row per window and column, standardised by the window's own statistics.\n\n"
    "Each row of Xt holds one column's look-back values minus their mean, divided by\n"
    "their population deviation; the targets of the row are scaled the same way.\n"
    "inverse_transform maps predictions back with the statistics of the most recent\n"
    "transform.";

// Window [5, 7, 4] gives the row [2, -3] and the last value 4. A target of 6 becomes 2, and
// inverse_transform maps a prediction of 2 back to 6.
const char *const difference =
    "One row per window and column holding first differences.\n\n"
    "Each row of Xt holds the changes between consecutive look-back values of one\n"
    "column; the targets are taken relative to the column's last look-back value,\n"
    "which inverse_transform adds back (from the most recent transform).";

// There is one row per target column per window, and all rows of a window carry the same exogenous
// part.
const char *const difference_x =
    "Differenced per-column windows joined with the flattened exogenous windows.\n\n"
    "Each target column of each window gets a row: its first differences followed\n"
    "by the flattened look-back rows of the non-target feature columns (or the known\n"
    "future values of the look-ahead columns) of the same window.";

// Differences [2, -3] have mean -0.5 and deviation 2.5, giving [1, -1]. A target 2 above the last
// value becomes (2 + 0.5) / 2.5 = 1.
const char *const difference_normalized =
    "Differenced per-column windows standardised by the statistics of the differences.\n\n"
    "Targets are taken relative to the last look-back value and scaled with the same\n"
    "mean and deviation; inverse_transform undoes both steps.";

// With C = 3 columns, row 7 belongs to window 2 and column 1, since 2 * 3 + 1 = 7.
const char *const localized =
    "One row per window and column: the column's own look-back values.\n\n"
    "Row w * C + j of Xt holds the look-back values of the j-th column in window w,\n"
    "and the same row of yt the column's next pred_win values, so one regressor\n"
    "learns a mapping shared by every series of the table.";

// The exogenous part follows the column's own values, so its width is the same for every row.
const char *const localized_x =
    "Per-column windows joined with the flattened exogenous windows.\n\n"
    "Each target column of each window gets a row: its own look-back values\n"
    "followed by the flattened look-back rows of the non-target feature columns (or\n"
    "the known future values of the look-ahead columns) of the same window.";

// The same joined layout as the other X variants, with standardised look-back values in front.
const char *const normalized_x =
    "Standardised per-column windows joined with the flattened exogenous windows.\n\n"
    "Each target column of each window gets a row: its standardised look-back values\n"
    "followed by the flattened look-back rows of the non-target feature columns.";

// ---------------------------------------------------------------------------
// Base and Flatten methods

#define KVX_X_PARAMS                                                                   \
    "Parameters\n----------\n"                                                         \
    "X : array-like or pandas.DataFrame of shape (n_rows, n_columns)\n"                \
    "    The series table, rows in time order.\n"                                      \
    "y : ignored\n    Accepted for pipeline compatibility.\n\n"

// The Raises list follows the checks of _check_meta_data and _check_window_params: a None column
// list, a table shorter than one window, and an invalid window specification.
const char *const fit =
    "Check the window specification against the table and learn its column count.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nself\n    The fitted transformer, with ``n_features_`` set.\n\n"
    "Raises\n------\nException\n    When a column list is None, the table is shorter than one "
    "window or the\n    window specification is invalid.\n";

// The two return forms match dispatch_transform, which picks n_transform or o_transform by whether
// the object has skip_observation.
const char *const transform_triple =
    "Cut the table into look-back, target and look-ahead blocks per window.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\ntuple\n    ``n_transform(X)`` (three arrays) for the current form; "
    "``o_transform(X)``\n    (two arrays) for an object restored from the older stored form.\n";

// For pred_win 1 the targets are 2-D. The look-ahead block is empty when there are no look-ahead
// columns.
const char *const n_transform =
    "Cut the table into look-back, target and look-ahead tensors.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nlookback : ndarray of shape (n, L, F)\n"
    "    The look-back rows of the feature columns, oldest first.\n"
    "targets : ndarray of shape (n, pred_win, T), or (n, T) for pred_win 1\n"
    "    The target rows of every window.\n"
    "lookahead : ndarray of shape (n, pred_win, A), or empty\n"
    "    The look-ahead rows of every window.\n\n"
    "Raises\n------\nsklearn.exceptions.NotFittedError\n    Before ``fit``.\n"
    "ValueError\n    When the column count differs from the one seen at fit.\n";

// In the legacy form, end points depend on lookback_win alone, with no skip_observation, and there
// is no third block.
const char *const o_transform =
    "Cut the table the legacy way: end points from ``lookback_win``, no look-ahead.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nlookback : ndarray of shape (n, lookback_win, F)\n"
    "targets : ndarray of shape (n, pred_win, T), or (n, T) for pred_win 1\n";

// Step-major means all target columns at one step, then all at the next. With T 2 and pred_win 3 a
// row is [a1, b1, a2, b2, a3, b3].
const char *const flatten_transform =
    "Flatten every window into one row of Xt and one row of yt.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nXt : ndarray of shape (n, width)\n"
    "    Look-back values followed by look-ahead values, one row per window.\n"
    "yt : ndarray of shape (n, pred_win * T)\n"
    "    The next pred_win values of every target column, step-major.\n";

// The ValueError meant here is the one new_transform raises when the object lacks
// skip_observation.
const char *const new_transform =
    "Flatten the windows of an object of the current form.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nXt, yt : ndarray\n    As ``transform``.\n\n"
    "Raises\n------\nValueError\n    On an object restored from the older stored form.\n";

// The mirror of new_transform: this raises on objects that do have skip_observation.
const char *const old_transform =
    "Flatten the windows of an object restored from the older stored form.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nXt, yt : ndarray\n    Whole-window rows without look-ahead values.\n\n"
    "Raises\n------\nValueError\n    On an object of the current form.\n";

// ---------------------------------------------------------------------------
// Target variants

#define KVX_PAIR_RETURNS(xt_width)                                                     \
    "Returns\n-------\nXt : ndarray of shape (W * C, " xt_width ")\n"                  \
    "    Row w * C + j belongs to window w and the j-th column.\n"                     \
    "yt : ndarray of shape (W * C, pred_win)\n    The next values of the same column.\n"

// Row-major: the pred_win predictions for row 0 come first, then those for row 1.
#define KVX_Y_PARAMS                                                                   \
    "Parameters\n----------\n"                                                         \
    "y : array-like\n    Predictions for the rows of a transform, in row-major order.\n\n"

// Against 12 rows of statistics, 12 prediction rows pair up, 1 prediction row meets all 12, and 5
// rows raise.
#define KVX_BROADCAST                                                                  \
    "Equal row counts pair up; a single row on either side meets every row of the\n"  \
    "other; any other count raises a ValueError.\n"

// Adjacent string literals and macro texts join into one literal at compile time, and "L" is
// pasted into the Xt shape.
const char *const localized_transform =
    "Cut every window into one row per column.\n\n" KVX_X_PARAMS KVX_PAIR_RETURNS("L");

// L values give L - 1 differences, hence the narrower Xt.
const char *const difference_transform =
    "Cut every window into one row of first differences per column.\n\n"
    "Stores the last look-back value of every row as ``_x_last``.\n\n" KVX_X_PARAMS
    KVX_PAIR_RETURNS("L - 1");

// The width stays L, because standardising keeps all L values.
const char *const normalized_transform =
    "Cut every window into one standardised row per column.\n\n"
    "Stores the mean and deviation of every row as ``_x_mean`` and ``_x_std``.\n\n"
    KVX_X_PARAMS KVX_PAIR_RETURNS("L");

// Differencing comes first, so the width is L - 1 and the stored mean and deviation are those of
// the differences.
const char *const difference_normalized_transform =
    "Cut every window into one row of standardised first differences per column.\n\n"
    "Stores ``_x_last``, ``_x_mean`` and ``_x_std`` for inverse_transform.\n\n"
    KVX_X_PARAMS KVX_PAIR_RETURNS("L - 1");

// Localized rows carry no statistic, so the inverse only reshapes.
const char *const localized_inverse =
    "Reshape predictions to rows of pred_win values.\n\n" KVX_Y_PARAMS
    "Returns\n-------\nndarray of shape (rows, pred_win)\n";

// The AttributeError comes from reading _x_last before any transform has stored it.
const char *const difference_inverse =
    "Map predictions back by adding the last look-back value of their row.\n\n"
    "Uses ``_x_last`` of the most recent transform. " KVX_BROADCAST "\n" KVX_Y_PARAMS
    "Returns\n-------\nndarray of shape (rows, pred_win)\n    Predictions on the scale of the "
    "series.\n\n"
    "Raises\n------\nAttributeError\n    Before any transform.\n";

// Both statistics are read from the object, so any transform call in between replaces the ones
// these predictions need.
const char *const normalized_inverse =
    "Map predictions back with the mean and deviation of their row.\n\n"
    "Uses ``_x_std`` and ``_x_mean`` of the most recent transform. " KVX_BROADCAST "\n"
    KVX_Y_PARAMS
    "Returns\n-------\nndarray of shape (rows, pred_win)\n    Predictions on the scale of the "
    "series.\n\n"
    "Raises\n------\nAttributeError\n    Before any transform.\n";

// The inverse runs the cut in reverse: scale back with deviation and mean, then add the last
// value.
const char *const difference_normalized_inverse =
    "Map predictions back: undo the standardisation, then add the last value.\n\n"
    "Uses ``_x_std``, ``_x_mean`` and ``_x_last`` of the most recent transform. "
    KVX_BROADCAST "\n" KVX_Y_PARAMS
    "Returns\n-------\nndarray of shape (rows, pred_win)\n    Predictions on the scale of the "
    "series.\n\n"
    "Raises\n------\nAttributeError\n    Before any transform.\n";

// W * C x 1 means one value per row of Xt for each statistic, so 4 windows of 3 columns give 12
// values per statistic.
const char *const transform_stats =
    "transform that returns the statistics of the call instead of storing them.\n\n"
    "Safe on one fitted object shared between threads: nothing is written to it.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nXt, yt : ndarray\n    As ``transform``.\n"
    "stats : dict\n    The W * C x 1 columns ``transform`` would store, keyed by the\n"
    "    attribute names (``_x_last``, ``_x_mean``, ``_x_std``; empty for\n"
    "    LocalizedFlatten). Pass it to ``_inverse_transform_stats``.\n";

// A missing key fails because the stats dict is read by key rather than by attribute lookup.
const char *const inverse_transform_stats =
    "inverse_transform with the statistics given, not read from the object.\n\n"
    "Parameters\n----------\n"
    "y : array-like\n    Predictions for the rows of a ``_transform_stats`` call.\n"
    "stats : dict\n    The statistics that call returned.\n\n"
    "Returns\n-------\nndarray of shape (rows, pred_win)\n    As ``inverse_transform``.\n\n"
    "Raises\n------\nKeyError\n    When a statistic the mapping needs is missing.\n";

// ---------------------------------------------------------------------------
// Exogenous variants

const char *const x_fit =
    "Build and fit the inner target transformer and the inner Flatten.\n\n" KVX_X_PARAMS
    "Returns\n-------\nself\n\n"
    "Raises\n------\nException\n    When a column list is None, a target column is not a "
    "feature column,\n    the look-back list has the wrong length or there are no exogenous "
    "columns.\n";

// The macro's trailing newline plus the leading one here leave a blank line before Raises.
const char *const x_transform =
    "Join every per-column target row with the flattened exogenous row of its window.\n\n"
    KVX_X_PARAMS KVX_PAIR_RETURNS("width")
    "\nRaises\n------\nsklearn.exceptions.NotFittedError\n    Before ``fit``.\n";

// The inverse is delegated to the inner target transformer that fit builds.
const char *const x_inverse =
    "Map predictions back through the inner target transformer.\n\n" KVX_Y_PARAMS
    "Returns\n-------\nndarray of shape (rows, pred_win)\n\n"
    "Raises\n------\nsklearn.exceptions.NotFittedError\n    Before ``fit``.\n";

// The statistics are those of the inner target transformer, not of the inner Flatten.
const char *const x_transform_stats =
    "transform that returns the inner target statistics instead of storing them.\n\n"
    KVX_X_PARAMS
    "Returns\n-------\nXt, yt : ndarray\n    As ``transform``.\n"
    "stats : dict\n    The inner target transformer's statistics of the call; pass it\n"
    "    to ``_inverse_transform_stats``.\n";

// Pairs with x_transform_stats: the dict passed here must come from the same call as the
// predictions' rows.
const char *const x_inverse_transform_stats =
    "inverse_transform with the statistics of a ``_transform_stats`` call.\n\n"
    "Parameters\n----------\ny : array-like\n    Predictions for the rows of that call.\n"
    "stats : dict\n    The statistics it returned.\n\n"
    "Returns\n-------\nndarray of shape (rows, pred_win)\n";

// ---------------------------------------------------------------------------
// Window feature transformers

const char *const features_transform =
    "Replace every look-back window by one row of features.\n\n" KVX_X_PARAMS
    "Returns\n-------\nXt : ndarray of shape (n, F * width)\n"
    "    The features of every feature column, column by column.\n"
    "yt : ndarray of shape (n, pred_win * T)\n    The targets, one row per window.\n\n"
    "Raises\n------\nException\n    When the look-back is 3 or less or pred_win is 0 or "
    "less.\n";

// k is the size of the random sample of end points, which n_intervals selects.
const char *const random_transform =
    "Cut windows at a random sample of end points (for training).\n\n" KVX_X_PARAMS
    "Returns\n-------\nwindows : ndarray of shape (k, lookback_win, F)\n"
    "targets : ndarray of shape (k, pred_win, T), or (k, T) for pred_win 1\n\n"
    "Raises\n------\nValueError\n    For an unknown ``n_intervals``.\n";

// Only the first two base blocks are returned; the look-ahead block is dropped.
const char *const random_predict_transform =
    "Cut windows at every end point (for prediction).\n\n" KVX_X_PARAMS
    "Returns\n-------\nwindows, targets : ndarray\n    The first two blocks of the base "
    "transform.\n";

// The bundle is drawn only once, so a later fit keeps the same features.
const char *const random_features_fit =
    "Learn the column count and draw the feature bundle (at the first fit only).\n\n"
    KVX_X_PARAMS "Returns\n-------\nself\n";

// Training uses a sample of windows, while prediction uses every window.
const char *const random_features_transform =
    "Feature rows of a random sample of windows (for training).\n\n" KVX_X_PARAMS
    "Returns\n-------\nXt, yt : ndarray\n    One feature row and one target row per sampled "
    "window.\n";

// Covers every end point, so the rows match one-to-one with the windows of the base transform.
const char *const random_features_predict_transform =
    "Feature rows of every window (for prediction).\n\n" KVX_X_PARAMS
    "Returns\n-------\nXt, yt : ndarray\n    One feature row and one target row per window.\n";

}  // namespace lag_tensors::doc
