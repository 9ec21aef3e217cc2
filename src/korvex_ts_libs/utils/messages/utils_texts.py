"""Message texts of the estimator utilities: multi-step accuracy, pipeline
naming and the saved-pipeline file."""

TEXTS = {
    # multi-step prediction accuracy
    "KORVEXTSLIBS0280E": "prepare_ground_truth needs a two-dimensional array, got {0} "
                         "dimension(s).",
    "KORVEXTSLIBS0281E": "prediction_horizon must lie between 1 and the number of rows ({0}), "
                         "got {1}.",
    "KORVEXTSLIBS0282E": "stepsize must be at least 1, got {0}.",
    "KORVEXTSLIBS0283E": "The prediction horizon must be at least 1, got {0}.",
    "KORVEXTSLIBS0284E": "Cannot cut {0} stacked predictions into forecasts of {1} steps.",
    "KORVEXTSLIBS0285E": "There are no series to score.",
    "KORVEXTSLIBS0286E": "y_pred holds predictions for {0} series, y has {1}.",
    "KORVEXTSLIBS0287E": "Series {0} has no ground-truth values.",
    # pipeline naming
    "KORVEXTSLIBS0288E": "Cannot name the pipeline: the estimator name {0} contains none of "
                         "'RandomForest', 'SVR' and 'SVM'.",
    # saved-pipeline file
    "KORVEXTSLIBS0310E": "It cannot be read as one intact gzip stream ({0}).",
    "KORVEXTSLIBS0311E": "Its content cannot be unpickled ({0}).",
    # the shared input checks of tables and column lists
    "KORVEXTSLIBS1400E": "{0} must be a table: a two-dimensional array-like of numbers or a "
                         "pandas DataFrame, one row per time step{1}; got {2}.",
    "KORVEXTSLIBS1401E": "{0} must have {1} (rows, then columns); it has {2}.",
    "KORVEXTSLIBS1402E": "{0} must hold numbers (missing values as NaN); column {1} holds {2}.",
    "KORVEXTSLIBS1403E": "{0} must be a list of column positions (whole numbers from 0 to {1}); "
                         "got {2}.",
    "KORVEXTSLIBS1404E": "{0} names column {1}, but the table has {2} feature(s): columns 0 to "
                         "{3}.",
}
