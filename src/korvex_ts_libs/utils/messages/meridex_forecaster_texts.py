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
    "KORVEXTSLIBS0500E": "The input holds missing (NaN) or infinite values: fill them before "
                         "fitting.",
    "KORVEXTSLIBS0501E": "The time stamps must increase from row to row as whole ticks: row {0} "
                         "holds {1}, which is not after the previous tick {2}.",
    "KORVEXTSLIBS0502E": "The input holds infinite values: replace them before predicting.",
    "KORVEXTSLIBS0503E": "The prediction horizon of a multi-step sliding window must be at least "
                         "1, not {0}.",
}
