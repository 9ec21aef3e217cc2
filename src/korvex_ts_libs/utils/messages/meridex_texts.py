"""Message texts of the statistical-forecaster utilities and the gap-filling
transformer (identifier -> text)."""

TEXTS = {
    "KORVEXTS0029E": "The time-stamp column {0} is not a column of the input.",
    "KORVEXTSLIBS0062E": "imputer_fill_type must be one of 'mean', 'median' or 'value'.",
    "KORVEXTSLIBS0064E": "imputer_fill_type and imputer_fill_value apply only to the interpolator "
                         "type 'fill'.",
    "KORVEXTSLIBS0066E": "imputer_fill_value must be an integer or a floating-point number when "
                         "imputer_fill_type is 'value'.",
    "KORVEXTSLIBS0360E": "The time-stamp output position {0} is outside the output: give a "
                         "position from 0 to {1}.",
    "KORVEXTSLIBS0361E": "The time-stamp column {0} holds a value that is not a finite number: "
                         "{1}.",
    "KORVEXTSLIBS0362E": "The time-series package could not be imported, so no interpolator is "
                         "available: {0}",
    "KORVEXTSLIBS1150E": "The {0} model of the target at position {1} could not be trained on {2} "
                         "rows, so it cannot forecast: give more rows or choose another algorithm.",
}
