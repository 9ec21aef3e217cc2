"""Message texts of the statistical forecaster (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0004E": "Unknown forecasting algorithm: use hw, arima, arma, bats, autoforecaster, "
                         "arimax, arimax_palr, arimax_rsar, arimax_rar or arimax_dmlr.",
    "KORVEXTSLIBS0005E": "The time-stamp column {0} is not a column of the input.",
    "KORVEXTSLIBS0006E": "The input holds {0} target columns, but the forecaster has {1} "
                         "target models.",
    "KORVEXTSLIBS0007E": "The log transform needs target values above -2: switch log_transformed "
                         "off or shift the values.",
    "KORVEXTSLIBS0056E": "This forecaster is not fitted yet: call fit with training data before "
                         "predicting.",
    "KORVEXTSLIBS0502W": "The time stamps do not increase from row to row as whole ticks: row "
                         "{0} holds {1}, which is not after the previous tick {2}. The models "
                         "take the rows in the order given; sort the rows by time stamp if "
                         "that order is not the time order.",
    "KORVEXTSLIBS0503E": "The prediction horizon of a multi-step sliding window must be at least "
                         "1, not {0}.",
    "KORVEXTSLIBS1202W": "The table holds {0} missing or infinite values in its target and "
                         "exogenous columns: the models take each of them as a missing step.",
    "KORVEXTSLIBS1203W": "The log transform is switched off for this fit: ln(v + 2) needs every "
                         "target value present and above -2.",
    "KORVEXTSLIBS1204E": "{0} must be -1 or a list of column indices (whole numbers); got {1}.",
    "KORVEXTSLIBS1205E": "The time-stamp column {0} holds {2} at row {1}: every row needs a "
                         "finite time stamp.",
    "KORVEXTSLIBS1206E": "The target column {0} holds no finite value: no model can be trained "
                         "on it.",
    "KORVEXTSLIBS1207E": "The prediction horizon must be -1 (the forecaster's own "
                         "prediction_horizon), 0 or a positive number of steps, not {0}.",
    "KORVEXTSLIBS1208E": "A forecast of {0} steps for {1} target models needs about {2} GB, more "
                         "than half of this machine's memory ({3} GB): ask for fewer steps.",
    "KORVEXTSLIBS1209E": "{0} is the season length of the Holt-Winters model: a whole number of "
                         "samples up to {2} (a negative one asks for detection), not {1}.",
    "KORVEXTSLIBS1286E": "{0} is the season length of the Holt-Winters model: a number (a whole "
                         "number of samples up to {2}; a negative one asks for detection), not "
                         "{1} (a {3}).",
    "KORVEXTSLIBS1287E": "initial_training_seasons is the number of seasons the Holt-Winters model "
                         "trains on before it forecasts: a whole number (0 or less: the whole "
                         "first batch, two seasons at least) of at most {1} seasons of {2} samples "
                         "({3} values), not {0}.",
    "KORVEXTSLIBS1210E": "The target values reach {0}: the models square and sum them, so they "
                         "take magnitudes up to 1e150 only; scale the series first.",
}
