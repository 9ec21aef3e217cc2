"""Message texts of the statistical-forecaster utilities and the gap-filling
transformer (identifier -> text)."""

TEXTS = {
    "KORVEXTS0029E": "The time-stamp column {0} is not a column of the input.",
    "KORVEXTSLIBS0062E": "imputer_fill_type must be one of 'mean', 'median' or 'value'.",
    "KORVEXTSLIBS0064E": "imputer_fill_type and imputer_fill_value apply only to the interpolator "
                         "type 'fill'.",
    "KORVEXTSLIBS0066E": "imputer_fill_value must be an integer or a floating-point number when "
                         "imputer_fill_type is 'value'.",
    "KORVEXTSLIBS0361E": "The time-stamp column {0} holds a value that is not a finite number: "
                         "{1}.",
    "KORVEXTSLIBS0362E": "The time-series package could not be imported, so no interpolator is "
                         "available: {0}",
    "KORVEXTSLIBS0363W": "The value columns {0} of X hold no known value, so there is nothing "
                         "to fill them from: they come back as the interpolator leaves them "
                         "(NaN, or its default value). Give each value column at least one "
                         "known value.",
    "KORVEXTSLIBS1150E": "The {0} model of the target at position {1} could not be trained on {2} "
                         "rows, so it cannot forecast: give more rows or choose another algorithm.",
}
