"""Message texts of the time-series imputers and the small-data window transformers."""

TEXTS = {
    "KORVEXTSLIBS0057E": "The table has fewer rows than one lag window (order) and holds missing "
                         "values: it cannot be imputed on lag windows.",
    "KORVEXTSLIBS0059E": "No imputer has been selected yet: call transform first.",
    "KORVEXTSLIBS0063E": "There are no candidate imputers yet: call fit or transform first.",
    "KORVEXTSLIBS0320E": "An input of fewer than 5 rows with missing values needs the last rows of "
                         "an earlier fit on at least 5 rows: fit the imputer on such a table first.",
    "KORVEXTSLIBS0321E": "The interpolation method '{0}' needs at least {1} known values in every "
                         "column with gaps; column {2} has {3}.",
    "KORVEXTSLIBS0322E": "order {0} must be a whole number from 1 to the {1} rows of the table.",
    "KORVEXTSLIBS0323E": "max_iter {0} must be a whole number of at least 1.",
    "KORVEXTSLIBS0324E": "lookback_window is None: fit the transformer first or give a look-back "
                         "window.",
    "KORVEXTSLIBS0325E": "order {0} must be a positive whole number when the base imputer works on "
                         "lag windows.",
    "KORVEXTSLIBS0326E": "The lag matrix has {0} rows of {1} values; a table of {2} rows and {3} "
                         "columns needs at least {4} rows of a multiple of {3} values.",
    "KORVEXTSLIBS0327E": "The table has {0} columns but the imputer was fitted on {1}.",
    "KORVEXTSLIBS0328E": "The input has {0} columns but the cached training window has {1}.",
    "KORVEXTSLIBS0329E": "order {0} must be a whole number of at least 1: the rows in one lag "
                         "window.",
    "KORVEXTSLIBS0330E": "lookahead_columns is None: give a list of column indices.",
    "KORVEXTSLIBS0331E": "prediction_horizon {0} must be a whole number of at least 1.",
    "KORVEXTSLIBS1251E": "X must be a table: a two-dimensional array-like or a pandas DataFrame "
                         "(a one-dimensional array counts as one column); got {0}.",
    "KORVEXTSLIBS1252E": "X must have one or two dimensions (rows, then columns); it has {0}.",
    "KORVEXTSLIBS1253E": "The barycentric fill of column {0} (the one polynomial through its {1} "
                         "known values) is too ill-conditioned at row {2}: rounding could change "
                         "its leading digits. Fill fewer rows at a time or use another method "
                         "(linear, akima, cubic, spline).",
    "KORVEXTSLIBS1256E": "The base imputer filled {0} columns of a table of {1}: it drops columns it "
                         "cannot fill, such as a column with no known value. Give every column at "
                         "least one known value.",
    "KORVEXTSLIBS1414E": "lookback_window must be None or a whole number of rows; got {0}.",
}
