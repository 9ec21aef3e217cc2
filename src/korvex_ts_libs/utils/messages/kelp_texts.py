"""Message texts of the recurrent-unit causality network and estimator (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0460E": "{0} must be {1}; got {2}.",
    "KORVEXTSLIBS0461E": "The training data must be a two-dimensional torch tensor; got {0}.",
    "KORVEXTSLIBS0462E": "{0} batches of {1} time points need {2} time points; the training "
                         "data has {3}.",
    "KORVEXTSLIBS0463E": "Training of node {0} diverged at epoch {1}: the parameters are no "
                         "longer finite numbers.",
}
