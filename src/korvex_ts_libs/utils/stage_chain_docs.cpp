// Help texts of the time-series pipeline, in the layout of the class's own
// source: the first line after the opening quotes, further lines indented as
// they stand in the class body.
#include "stage_chain_parts.hpp"

namespace stage_chain {

// Help text given to the TSPipeline class when the class is made. Its continuation lines start
// with four spaces, and it ends on a line of four spaces, the class-body layout the file header
// describes. The method texts below use eight spaces for a method body instead.
const char *const kClassDoc =
    "Time series pipeline. Performs similar function to scikit-learn pipeline but adds support for\n"
    "    predicting when there are no additional observations. Also adds functionality to manage future\n"
    "    exogenous values.\n"
    "\n"
    "    Args:\n"
    "        steps (List[tuple]): List of pipeline steps, each step consists of name (string) and object.\n"
    "        feature_columns (List[int], optional): List of feature column indices. Defaults to [].\n"
    "        target_columns (List[int], optional): List of target column indices. Defaults to [].\n"
    "        prediction_horizon (int, optional): Prediction horizon. Defaults to 1.\n"
    "    ";

// Help text of _get_exogenous_indices. The method it documents returns the feature columns that
// are not among the target columns, in their feature-list order.
const char *const kExogenousIndicesDoc =
    "Simple helper function to get indices of exogenous columns.\n"
    "\n"
    "        Returns:\n"
    "            List[int]: List of exogenous indices\n"
    "        ";

// Help text of _adjust_indices. The method raises RuntimeError when is_exogenous_pipeline_ is
// true. It passes the new lists to a step's _adjust_indices only when the step has that attribute
// and the attribute is callable.
const char *const kAdjustIndicesDoc =
    "Adjusts feature and target columns as specified by calling the _adjust_indices function\n"
    "        (if available) for all the steps in the pipeline. This is intended to be used on\n"
    "        non-exogenous pipelines so that only the required columns are needed in calls to fit/predict.\n"
    "\n"
    "        Args:\n"
    "            target_columns (List[int], optional): New target columns to use. Defaults to [].\n"
    "            feature_columns (List[int], optional): New feature columns to use. Defaults to [].\n"
    "        ";

// Help text registered with fit. There X and y default to None, and any further keyword arguments
// are gathered into fit_params.
const char *const kFitDoc =
    "Fits the pipeline like the fit method of a scikit-learn pipeline. If the pipeline has\n"
    "        exogenous columns, the last known valid values of those columns are retained first,\n"
    "        so that predictions can fill in future exogenous values.\n"
    "\n"
    "        Args:\n"
    "            X (Union[np.ndarray, None], optional): Input time series. Defaults to None.\n"
    "            y (Union[np.ndarray, None], optional): Ignored, but passed along to the fit of the\n"
    "                pipeline. Defaults to None.\n"
    "\n"
    "        Returns:\n"
    "            object: The pipeline itself.\n"
    "        ";

// Help text of _save_exogenous_state. The default_exogenous_model_ it names is built as previous
// with default_value 0, either in the constructor or in __setstate__ for a stored pipeline without
// that attribute.
const char *const kSaveStateDoc =
    "Retains the exogenous values of the last observation in exogenous_state_. Missing values\n"
    "        in that row are handled with the transform of default_exogenous_model_, which fills\n"
    "        them from the rows above.\n"
    "\n"
    "        Args:\n"
    "            X (np.ndarray): Observations provided to fit.\n"
    "\n"
    "        Raises:\n"
    "            ValueError: Raised when missing values remain in the last observation.\n"
    "        ";

// Help text of _get_future_exogenous. It is registered with X and supporting_features both
// required, with no defaults, although the declared types allow None for each.
const char *const kFutureDoc =
    "Function to get the values for the future exogenous if needed.\n"
    "\n"
    "        Args:\n"
    "            X (Union[np.ndarray, None]): Any additional observations provided during predict.\n"
    "            supporting_features (Union[np.ndarray, None]): Values of future exogenous, any missing will be handled. Currently, handling\n"
    "            is done by filling missing values using the last valid value for each dimension.\n"
    "\n"
    "        Raises:\n"
    "            ValueError: Raised wheen thee exogenous input contains the wrong number of columns.\n"
    "\n"
    "        Returns:\n"
    "            np.ndarray: Properly shaped future exogenous with no missing values.\n"
    "        ";

// Help text of predict. Its extra keyword arguments are collected as predict_params, declared as a
// dict from str to Any.
const char *const kPredictDoc =
    "Provides similar functionality to the predict method on standard scikit-learn pipelines,\n"
    "        but adds functionality for future exogenous. If the pipeline contains exogenous columns\n"
    "        additional processing of future exogenous will occur.\n"
    "        1) If future exogenous is None, a substitute consisting of the last known values will be used\n"
    "        2) If some future exogenous is provided but it is incomplete, the missing values will be\n"
    "        filled using the previous values.\n"
    "\n"
    "        Args:\n"
    "            X (Union[np.ndarray, None], optional): Additional observations. Defaults to None.\n"
    "\n"
    "        Returns:\n"
    "            np.ndarray: Predictions from the pipeline.\n"
    "        ";

}  // namespace stage_chain
