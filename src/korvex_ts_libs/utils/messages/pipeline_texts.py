"""Message texts of the time-series pipeline (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0011W": "Future exogenous values were given to a pipeline without exogenous "
                         "columns: they are handed to its final step unchanged.",
    "KORVEXTSLIBS0880E": "This pipeline has no exogenous state yet: call fit, or give the "
                         "exogenous values of the last observed row as exogenous_state.",
}
