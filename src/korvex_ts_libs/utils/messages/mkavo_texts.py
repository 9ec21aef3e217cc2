"""Message texts of the multivariate trend-to-residual forecaster and the
windowed transformed-target regressor."""

TEXTS = {
    # multivariate trend-to-residual forecaster
    "KORVEXTSLIBS0086E": "lookback_win must be 'auto' or a whole number.",
    "KORVEXTSLIBS0440E": "target_columns is empty: name at least one column to forecast.",
    "KORVEXTSLIBS0441E": "The forecaster holds {0} fitted per-target models but target_columns "
                         "now names {1} columns: fit it again.",
    "KORVEXTSLIBS0442E": "A sliding-window prediction needs the rows X to predict over; "
                         "None was given.",
    "KORVEXTSLIBS0443E": "A multi-step sliding-window prediction needs prediction_win of at "
                         "least 2, got {0}.",
    # windowed transformed-target regressor
    "KORVEXTSLIBS0058E": "time_column must be -1: this regressor takes no time-stamp column.",
    "KORVEXTSLIBS0011E": "Unknown prediction mode {0}: use 'forecast', 'rowwise' or "
                         "'rowwise_2d'.",
    "KORVEXTSLIBS0012E": "The row-wise prediction needs the rows X; None was given.",
    "KORVEXTSLIBS0013E": "With row_mean_center the window pipeline must consist of the "
                         "estimator alone: windowing and centring are done by the regressor.",
    "KORVEXTSLIBS0090E": "supporting_features must be a numpy array: one row per future step, "
                         "one column per exogenous column.",
    "KORVEXTSLIBS0008W": "supporting_features ignored: it must have {0} rows (one per "
                         "forecast step) and {1} columns (one per exogenous column).",
    "KORVEXTSLIBS0445E": "The regressor is not fitted on a table with {0} columns: the new rows "
                         "have {1}.",
    "KORVEXTSLIBS0446E": "The window pipeline has {0} steps; a window transformer, an imputer "
                         "and an estimator are the least it needs.",
    "KORVEXTSLIBS0447E": "The training table has {0} rows: at least 2 are needed to learn the "
                         "next value.",
    "KORVEXTSLIBS0453E": "The estimator predicts {0} values per row; the model has {1} target "
                         "columns.",
    "KORVEXTSLIBS0455E": "The values of the training table are too large for the window "
                         "pipeline: the largest magnitude is {0}, and sums of squares of "
                         "values above {1} overflow over its rows. Scale the table down "
                         "before fitting. The pipeline reported: {2}",
    "KORVEXTSLIBS0454E": "The window rows have {0} columns, fewer than the {1} feature columns "
                         "of one time step.",
    # row-levelling transformers
    "KORVEXTSLIBS0448E": "lookback_window must be a whole number of at least 1, got {0}.",
    "KORVEXTSLIBS0449E": "The window rows have {0} columns, not a multiple of lookback_window "
                         "{1}.",
    "KORVEXTSLIBS0450E": "inverse_transform needs the rows of the last transform: {0} rows "
                         "were transformed, {1} given.",
    "KORVEXTSLIBS0451E": "inverse_transform is given {0} columns; the transformed rows hold "
                         "{1} series.",
    "KORVEXTSLIBS0452E": "prediction_horizon must be a whole number of at least 1, got {0}.",
}
