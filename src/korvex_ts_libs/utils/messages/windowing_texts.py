"""Catalogue texts of the windowing transformers."""

TEXTS = {
    "KORVEXTSLIBS0200E": "The series table must be two-dimensional; this one has {0} dimensions.",
    "KORVEXTSLIBS0201E": "The windows address rows {0} to {1} of a table with {2} rows.",
    "KORVEXTSLIBS0202E": "cannot reshape array of size {0} into rows of {1} values "
                         "(pred_win must be at least 1).",
    "KORVEXTSLIBS0203E": "too many indices for array: the no-windowing mode yields no "
                         "look-back blocks to cut per column.",
    "KORVEXTSLIBS0204E": "feature_col_index has {0} columns but target_col_index has {1}; the "
                         "per-column windows need one target per feature column.",
    "KORVEXTSLIBS0205E": "inverse_transform got predictions for {0} rows, but the transform "
                         "they belong to produced {1} rows: the counts must be equal, or one "
                         "of them 1.",
    "KORVEXTSLIBS0209E": "lookback_win {0}: lag {1} in the lag list at position {2} is below "
                         "1; lag indices are 1 or more (lag 1 is the row just before the "
                         "window end point).",
    # The causal input adapters: event aligner, sliding windows, PCA embedder.
    "KORVEXTSLIBS1320E": "{0} must be a numpy array; got {1}.",
    "KORVEXTSLIBS1321E": "{0} and {1} must have the same length; they have {2} and {3} "
                         "entries.",
    "KORVEXTSLIBS1322E": "the reconciliation needs at least one candidate; got none.",
    "KORVEXTSLIBS1323E": "the events must be a series of the time-series package; got {0}.",
    "KORVEXTSLIBS1324E": "the padding object must have the shape of one {0}, {1}; it has the "
                         "shape {2}.",
    "KORVEXTSLIBS1325E": "one-dimensional events need a single padding value, not a list or an "
                         "array; got {0}.",
    "KORVEXTSLIBS1327E": "the windows must be a three-dimensional array (windows, slots, "
                         "features); this one has {0} dimensions.",
    "KORVEXTSLIBS1328E": "the padding object has {0} values, but every window slot holds {1} "
                         "features: give one value per feature.",
    "KORVEXTSLIBS1329E": "slot {0} is not a slot of windows of length {1}: give a slot from {2} "
                         "to {3}.",
    "KORVEXTSLIBS1330E": "the data to embed must be a numpy array or a list; got {0}.",
    "KORVEXTSLIBS1331E": "the data to embed must have at least two dimensions, the vectors "
                         "along the last axis; it has {0}.",
    "KORVEXTSLIBS1332E": "the data has {0} features along its last axis, but the embedder was "
                         "built for orig_dim={1}.",
    "KORVEXTSLIBS1333E": "transform needs fitted parameters: call fit() or load() first.",
    "KORVEXTSLIBS1412E": "lookback_win must be a whole number of rows, or a list of them (one "
                         "entry per feature column); got {0}.",
}
