"""Message texts of the causal toolkit (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0400E": "The test has {0} time points at lag {1}: that leaves {2} degrees of "
                         "freedom for {3} conditioning columns, and at least 1 is needed.",
    "KORVEXTSLIBS0401E": "subsample must be a fraction above 0 and at most 1; got {0}.",
    "KORVEXTSLIBS0402E": "The test object {0} cannot be restricted to a subsample of time points "
                         "(it has no set_rows): use subsample=1.0.",
    "KORVEXTSLIBS0403E": "Cannot read multivariate time series from an object of type {0}: give a "
                         "pandas DataFrame, a numpy ndarray or a TimeSeries.",
    "KORVEXTSLIBS0404E": "The table has no column named {0}.",
    "KORVEXTSLIBS0405E": "The correlation matrix of the columns {0} is singular (a constant "
                         "column, or one that is a combination of the others): their partial "
                         "correlation is undefined.",
    "KORVEXTSLIBS0406E": "LinearCorrelation needs a pandas DataFrame; got {0}.",
    "KORVEXTSLIBS0408E": "{0} complete rows leave {1} degrees of freedom for {2} conditioning "
                         "columns: at least 1 is needed.",
    "KORVEXTSLIBS0407E": "The corpus file '{0}' holds {1}, not the {2} this corpus stores.",
}
