"""Message texts of the causal input adapters and the microservice-log dataset."""

TEXTS = {
    "KORVEXTSLIBS0520E": "time_resolution must be a positive, finite number; got {0}.",
    "KORVEXTSLIBS0521E": "the time stamps must be in ascending order, but position "
                         "{0} holds {1} after {2}. Sort the events first (for example with "
                         "_sort_events_by_time).",
    "KORVEXTSLIBS0522E": "the time stamps must be finite numbers; position {0} "
                         "holds {1}.",
    "KORVEXTSLIBS0523E": "aligning {0} events from {1} to {2} at resolution {3} "
                         "would emit {4} grid points, more than MAX_ALIGNED_POINTS ({5}). Check "
                         "the time stamps, or pass drop_n_consecutive_paddings to shorten runs "
                         "of padding.",
    "KORVEXTSLIBS0524E": "drop_n_consecutive_paddings must be None or a number of "
                         "at least 1; got {0}.",
    "KORVEXTSLIBS0525E": "the bucket assignment function put the time stamp {0} "
                         "at grid position {1}, outside the {2} grid points.",
    "KORVEXTSLIBS0526E": "unknown padding_mode {0}: use {1}, {2} or {3}.",
    "KORVEXTSLIBS0527E": "{0} must be a whole number of at least 1; got {1}.",
    "KORVEXTSLIBS0528E": "the file holds no saved embedder parameters ({0}). A "
                         "file written in the older pickled form loads with "
                         "legacy_pickle=True, from a trusted source only.",
    "KORVEXTSLIBS0529E": "{0}, line {1}: not a JSON document: {2}",
    "KORVEXTSLIBS0530E": "{0}, line {1}: a record must be a JSON object.",
}
