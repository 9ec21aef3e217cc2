"""Message texts of the trend-to-residual forecaster."""

TEXTS = {
    "KORVEXTSLIBS0038E": "Unknown trend model: use 'Linear', 'Poly' or 'Mean'.",
    "KORVEXTSLIBS0039E": "Unknown residual model: use 'Linear', 'Difference' or 'GeneralizedMean'.",
    "KORVEXTSLIBS0040E": "A new observation must hold exactly one column: the target value.",
    "KORVEXTSLIBS0041E": "A single update takes exactly one new observation (one row).",
    # component models
    "KORVEXTSLIBS0290E": "The residual model returned {0} predictions for {1} rows.",
    "KORVEXTSLIBS0291E": "The trend model returned {0} values for {1} times.",
    # forecasting
    "KORVEXTSLIBS0292E": "supporting_features must be a table: one row per step, one column "
                         "per exogenous column.",
    "KORVEXTSLIBS0293E": "supporting_features holds {0} rows of future exogenous values; the "
                         "forecast needs {1}.",
    "KORVEXTSLIBS0294E": "supporting_features has {0} columns; the model has {1} exogenous "
                         "columns.",
    "KORVEXTSLIBS0295E": "The stored exogenous means do not match the {0} exogenous columns of "
                         "the model.",
    "KORVEXTSLIBS0296E": "The stored exogenous means cover {0} forecast steps; the forecast "
                         "needs {1}: pass supporting_features or refit with a longer "
                         "prediction_win.",
    "KORVEXTSLIBS0297E": "pred_horizon must be at least 1, got {0}.",
    "KORVEXTSLIBS0298E": "newX holds no observations (None).",
    "KORVEXTSLIBS0299E": "newX lacks exogenous columns.",
    # trend models and residual regressors
    "KORVEXTSLIBS0300E": "degree must be at least 0, got {0}.",
    "KORVEXTSLIBS0301E": "Cannot fit a polynomial on no values.",
    "KORVEXTSLIBS0302E": "x holds {0} time values but y holds {1}.",
    "KORVEXTSLIBS0303E": "Cannot fit a polynomial through missing or infinite values.",
    "KORVEXTSLIBS0304E": "x must be a two-dimensional array with at least one column.",
    "KORVEXTSLIBS0305E": "x must be a two-dimensional array.",
    "KORVEXTSLIBS0306E": "The inner model returned {0} predictions for {1} rows.",
    "KORVEXTSLIBS0307E": "x has {0} rows but y has {1} values.",
    # fitting
    "KORVEXTSLIBS0308E": "The look-back window {0} leaves no training row in a series of {1} "
                         "rows: use a look-back window below the number of rows.",
    # forecasting
    "KORVEXTSLIBS1340E": "The forecast starts from the newest {0} target values, and value {1} "
                         "of them (1 is the newest) is {2}: those values must be finite numbers. "
                         "Fill or drop the missing values at the end of the rows.",
    "KORVEXTSLIBS1411E": "lookback_win must be 'auto' or a whole number of rows; got {0}.",
}
