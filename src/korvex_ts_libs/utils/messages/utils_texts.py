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
    "KORVEXTSLIBS0309E": "The file '{0}' holds more than {1} bytes of uncompressed content; "
                         "it is not read further.",
}
