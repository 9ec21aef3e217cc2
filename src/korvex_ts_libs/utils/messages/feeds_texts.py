"""Message texts of the causal input adapters and the microservice-log dataset."""

TEXTS = {
    "KORVEXTSLIBS0520E": "{0} (ERROR): time_resolution must be a positive, finite number; got {1}.",
    "KORVEXTSLIBS0521E": "{0} (ERROR): the time stamps must be in ascending order, but position "
                         "{1} holds {2} after {3}. Sort the events first (for example with "
                         "_sort_events_by_time).",
    "KORVEXTSLIBS0522E": "{0} (ERROR): the time stamps must be finite numbers; position {1} "
                         "holds {2}.",
    "KORVEXTSLIBS0523E": "{0} (ERROR): aligning {1} events from {2} to {3} at resolution {4} "
                         "would emit {5} grid points, more than MAX_ALIGNED_POINTS ({6}). Check "
                         "the time stamps, or pass drop_n_consecutive_paddings to shorten runs "
                         "of padding.",
    "KORVEXTSLIBS0524E": "{0} (ERROR): drop_n_consecutive_paddings must be None or a number of "
                         "at least 1; got {1}.",
    "KORVEXTSLIBS0525E": "{0} (ERROR): the bucket assignment function put the time stamp {1} "
                         "at grid position {2}, outside the {3} grid points.",
    "KORVEXTSLIBS0526E": "{0} (ERROR): unknown padding_mode {1}: use {2}, {3} or {4}.",
    "KORVEXTSLIBS0527E": "{0} (ERROR): {1} must be a whole number of at least 1; got {2}.",
    "KORVEXTSLIBS0528E": "{0} (ERROR): the file holds no saved embedder parameters ({1}). A "
                         "file written in the older pickled form loads with "
                         "legacy_pickle=True, from a trusted source only.",
    "KORVEXTSLIBS0529E": "{0}, line {1}: not a JSON document: {2}",
    "KORVEXTSLIBS0530E": "{0}, line {1}: a record must be a JSON object.",
}
