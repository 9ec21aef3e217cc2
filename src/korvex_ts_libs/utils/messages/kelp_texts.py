"""Message texts of the recurrent-unit causality network and estimator (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0460E": "{0} must be {1}; got {2}.",
    "KORVEXTSLIBS0461E": "The training data must be a two-dimensional torch tensor; got {0}.",
    "KORVEXTSLIBS0462E": "{0} batches of {1} time points need {2} time points; the training "
                         "data has {3}.",
    "KORVEXTSLIBS0463E": "Training of node {0} diverged at epoch {1}: the parameters are no "
                         "longer finite numbers.",
    "KORVEXTSLIBS0465E": "labels_kind must be 'product', 'tuples', 'arrays', 'single_feature' "
                         "or 'sizes'; got {0}.",
    "KORVEXTSLIBS0466E": "labels_kind '{0}' needs two sequences, the node labels and the "
                         "feature labels; labels has {1} entries.",
    "KORVEXTSLIBS0467E": "The labels name {0} columns; the data has {1}.",
    "KORVEXTSLIBS0468E": "Every entry of labels must be a (node, feature) pair; entry {0} has "
                         "{1} values.",
    "KORVEXTSLIBS0469E": "The node labels and the feature labels must be as long as each other; "
                         "they have {0} and {1} entries.",
    "KORVEXTSLIBS0470E": "The columns of each node must be adjacent: the node labels form {0} "
                         "runs of columns for {1} nodes.",
    "KORVEXTSLIBS0471E": "Every node must have the same feature labels in the same order, and "
                         "the data at least one column.",
    "KORVEXTSLIBS0472E": "The data has {0} nodes of {1} features; the estimator is built for "
                         "num_nodes={2} and num_features={3}.",
    "KORVEXTSLIBS0473E": "The data must hold finite numbers only; it holds NaN or infinite "
                         "values.",
    "KORVEXTSLIBS0475E": "Cannot read node-feature data from an object of type {0}: give a "
                         "pandas DataFrame or a numpy ndarray.",
    "KORVEXTSLIBS0476E": "The node labels {0} and {1} would share the checkpoint file '{2}': "
                         "give the nodes labels whose texts differ.",
    "KORVEXTSLIBS1300E": "The data is shorter than one batch, so every epoch trains on a block "
                         "of the first batch: blk_size {0} within batchSize {1} (staggered start: "
                         "{2}) needs {3} time points; the training data has {4}.",
}
