"""Message texts of the auto-ensemble time-series estimators (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0010W": "Future exogenous values were given, but the final estimator uses no "
                         "look-ahead columns: they are not used by its forecast.",
    "KORVEXTSLIBS0042E": "Unknown data_transformation_scheme: use 'auto', 'log', 'mean_division', "
                         "'mean_substraction', 'mean_division_log', 'mean_substraction_log', "
                         "'sqrt', 'reciprocal', 'anscombe', 'fisher' or None.",
    "KORVEXTSLIBS0043E": "The steps must hold at least one windowing transformer before the "
                         "final regressor.",
    "KORVEXTSLIBS0044E": "The last step must be an estimator (a scikit-learn estimator or a "
                         "Keras regressor wrapper).",
    "KORVEXTSLIBS0045E": "Look-back history is not kept: set store_lookback_history to True "
                         "before fitting.",
    "KORVEXTSLIBS0046E": "Unknown prediction_type '{0}': use 'forecast' or 'sliding_window' "
                         "(the latter needs pred_win of at least 1).",
    "KORVEXTSLIBS0047E": "Too few rows to forecast: one window needs {0} rows but {1} were given.",
    "KORVEXTSLIBS0048E": "A window for the recursive multi-step prediction must hold {0} rows, "
                         "not {1}.",
    "KORVEXTSLIBS0049E": "The recursive multi-step strategy needs pred_win 1.",
    "KORVEXTSLIBS0050E": "The recursive multi-step strategy needs feature_columns equal to "
                         "target_columns, in the same order.",
    "KORVEXTSLIBS0051E": "Multi-step sliding-window prediction needs a positive look-back and "
                         "multistep_prediction_strategy 'recursive' or 'multioutput'.",
    "KORVEXTSLIBS0052E": "The prediction intervals could not be computed.",
    "KORVEXTSLIBS0053E": "Prediction intervals need the auto-ensemble regressor "
                         "(EnsembleRegressor) as the final step.",
    "KORVEXTSLIBS0055E": "The forecast could not be made from the given rows: {0}",
    "KORVEXTSLIBS0243E": "The window values are too large for the regressor: the largest "
                         "magnitude is {0}, and sums of squares of values above {1} overflow "
                         "over the window rows. Scale the table down before fitting, or choose "
                         "a data_transformation_scheme such as 'log'. The regressor reported: "
                         "{2}",
    "KORVEXTSLIBS0240E": "Predictions must be one- or two-dimensional.",
    "KORVEXTSLIBS0241E": "Window rows must be two-dimensional.",
    "KORVEXTSLIBS0242E": "No look-back history was stored.",
    "KORVEXTSLIBS0067E": "The input holds missing values (NaN): fill them before predicting.",
    "KORVEXTSLIBS1405E": "X is None, but the estimator kept no look-back rows "
                         "(store_lookback_history was false at fit): give the newest rows of "
                         "the series table to forecast from.",
}
