"""Message texts of the causal toolkit (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0400E": "The test has {0} time points at lag {1}: that leaves {2} degrees of "
                         "freedom for {3} conditioning columns, and at least 1 is needed.",
    "KORVEXTSLIBS0403E": "Cannot read multivariate time series from an object of type {0}: give a "
                         "pandas DataFrame, a numpy ndarray or a TimeSeries.",
    "KORVEXTSLIBS0407E": "The corpus file '{0}' holds {1}, not the {2} this corpus stores.",
    "KORVEXTSLIBS1200E": "The columns {0} have no row without a missing value among the {1} "
                         "rows of the table: their partial correlation cannot be tested.",
    "KORVEXTSLIBS1201E": "Brindle.fit takes a pandas DataFrame with one column per variable; "
                         "got {0}. BrindleInputDatatypeAdapter.from_data converts a numpy "
                         "ndarray or a TimeSeries into one.",
    "KORVEXTSLIBS1413E": "{0} must be a whole number, 0 or more; got {1}.",
    "KORVEXTSLIBS1415E": "K must be a whole number (the largest conditioning set); got {0}.",
    "KORVEXTSLIBS1416E": "{0} must be a number (a p-value threshold); got {1}.",
    "KORVEXTSLIBS1417E": "cond_ind_test must be None or a test object with set_data and "
                         "run_test (such as CondIndepTest); got {0}.",
}
