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
}
