"""Message texts about the outputs of the alert pipeline's programs: an output that would
destroy one of the inputs, and a write the system refused for want of room."""

TEXTS = {
    "KORVEXTSLIBS1660E": "ERROR: the output \"{0}\" is the input \"{1}\" (the same file once "
                         "\"..\" and links are resolved); writing it would destroy that input. "
                         "Name an output that is none of the inputs.",
    "KORVEXTSLIBS1661E": "ERROR: the output directory \"{0}\" is or holds the input \"{1}\"; "
                         "replacing the directory would destroy that input. Name a directory "
                         "that holds none of the inputs.",
    "KORVEXTSLIBS1662E": "ERROR: could not write \"{0}\": {1}. Nothing of it was kept: a file "
                         "or directory of that name stays as it was.",
    "KORVEXTSLIBS1663E": "ERROR: could not write the checkpoint \"{0}\": {1}. Its files were "
                         "removed; the earlier checkpoints stay as they were.",
    "KORVEXTSLIBS1664E": "ERROR: could not write the training log in \"{0}\": {1}.",
}
