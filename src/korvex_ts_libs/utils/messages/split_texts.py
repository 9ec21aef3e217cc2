"""Message texts of holdout splitting (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0004W": "The time stamps{0} are irregular: the standard deviation of their "
                         "intervals is more than 20 percent of the mean interval.",
    "KORVEXTSLIBS0005W": "The data was cut to its last {0} rows, the bound of its size tier.",
    "KORVEXTSLIBS0006W": "The holdout dataset was longer than a third of all rows and was cut to "
                         "its first rows.",
    "KORVEXTSLIBS0007W": "The data is short (36 rows or fewer): the split may not be "
                         "representative.",
    "KORVEXTSLIBS0068E": "learning_type '{0}' is not supported: use 'forecasting'.",
    "KORVEXTSLIBS0069E": "No dataset was given.",
    "KORVEXTSLIBS0070E": "test_size {0} does not fit {1} rows: give a fraction above 0 and at "
                         "most 1/3, or a row count above 0 and at most a third of the rows.",
    "KORVEXTSLIBS0071E": "The time stamps of column '{0}'{1} do not advance: their mean interval "
                         "is zero.",
    "KORVEXTSLIBS0072E": "No valid target column: give target_columns as positions or labels of "
                         "columns of the dataset.",
    "KORVEXTSLIBS0073E": "The target column '{0}' holds a text that is not a number: {1}",
    "KORVEXTSLIBS0074E": "The time-stamp column '{0}' cannot also be a target column.",
    "KORVEXTSLIBS0075E": "The time-stamp column of the dataset holds a repeated time stamp.",
    "KORVEXTSLIBS0076E": "The time stamps of column '{0}'{1} could not be read as dates or "
                         "date-times.",
    "KORVEXTSLIBS0077E": "The time-stamp column{0} must hold numbers or texts.",
    "KORVEXTSLIBS0081E": "The holdout dataset has {0} columns but the training dataset has {1}.",
    "KORVEXTSLIBS0082E": "The holdout dataset's columns {0} differ from the training dataset's "
                         "columns {1}.",
    "KORVEXTSLIBS0084E": "Too few rows: a split needs at least 8.",
    "KORVEXTSLIBS0087E": "The holdout data starts before the training data ends.",
    "KORVEXTSLIBS0140E": "lookback_window {0} must be a whole number from 0 to the {1} training "
                         "rows.",
    "KORVEXTSLIBS0141E": "A holdout of {0} rows leaves no training rows among the {1} rows kept "
                         "by the size tier.",
    "KORVEXTSLIBS1310W": "test_size {0} is 1 or more, so it is a row count: the holdout takes "
                         "{1} rows. Give a fraction below 1 for a share of the rows.",
    "KORVEXTSLIBS1311W": "test_size {0} of {1} rows comes to less than one row, so the holdout "
                         "is empty: y_test has no rows and X_test holds only the lookback_window "
                         "rows. Give a larger fraction or a row count for a holdout.",
}
