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
    "KORVEXTSLIBS0527E": "{0} must be a whole number of at least 1; got {1}.",
    "KORVEXTSLIBS0528E": "the file holds no saved embedder parameters ({0}). A "
                         "file written in the older pickled form loads with "
                         "legacy_pickle=True, from a trusted source only.",
    "KORVEXTSLIBS0529E": "{0}, line {1}: not a JSON document: {2}",
    "KORVEXTSLIBS0530E": "{0}, line {1}: a record must be a JSON object.",
    "KORVEXTSLIBS0531W": "padding_mode {0} is none of the padding modes and pads nothing; "
                         "the modes that pad are {1} (PADDING_MODE_HEADPADDING) and {2} "
                         "(PADDING_MODE_TAILPADDING).",
    "KORVEXTSLIBS0532E": "cutting {0} samples into windows of wlen {1} (step {2}, "
                         "padding_mode {3}) would make {4} windows, {5} window slots in all, "
                         "more than MAX_WINDOW_SLOTS ({6}). Check wlen and step, or raise "
                         "MAX_WINDOW_SLOTS on the windower for windows that memory can hold.",
    "KORVEXTSLIBS0533E": "proj_dim must be a whole number of at least 1, the number of "
                         "principal components that make up each embedding; got {0}.",
    "KORVEXTSLIBS0534E": "the time stamps from {0} to {1} at resolution {2} make a grid the "
                         "aligner cannot index: with integer time stamps and resolution every "
                         "grid time, up to the first one at or after the last time stamp, must "
                         "fit a 64-bit integer, otherwise the grid must have fewer than 9e18 "
                         "points. Give a coarser time_resolution, or time stamps counted from a "
                         "nearer origin.",
}
