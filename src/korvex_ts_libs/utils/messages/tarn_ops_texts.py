"""Message texts of the estimator and forecaster operators."""

TEXTS = {
    "KORVEXTSLIBS0900E": "Operator {0}: the regressor must be a tarn operator, a tarn pipeline "
                         "or an object with fit and predict; got {1}.",
    "KORVEXTSLIBS0902E": "Operator {0}: the algorithm must be given as text, such as one of "
                         "{2}; got {1}.",
}
