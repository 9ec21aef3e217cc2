"""Message texts of the imputer catalogue and its helper functions (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0002W": "imputer_fill_value is ignored: the chosen fill imputer fills with the "
                         "column's mean or median (imputer_fill_type).",
    "KORVEXTSLIBS0003W": "imputer_fill_type and imputer_fill_value are ignored: the chosen imputer "
                         "is not the fill imputer.",
    "KORVEXTSLIBS0060E": "Column {0} has more missing values than the imputation threshold allows.",
    "KORVEXTSLIBS0061E": "No candidate imputer was given: give at least one imputer.",
    "KORVEXTSLIBS1250W": "The candidate imputers mark missing cells differently; the candidates are "
                         "scored with the first one's marker, {0}.",
    "KORVEXTSLIBS1409E": "imputers must be a list or tuple of imputer objects (each with "
                         "fit_transform); got {0}.",
    "KORVEXTSLIBS1410E": "impute_column_indices and default_values must be lists, one default "
                         "per listed column; got {0} and {1}.",
}
