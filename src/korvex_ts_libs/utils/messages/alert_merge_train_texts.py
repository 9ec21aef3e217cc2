"""Message texts of the feature-file merge program, the training program, the sequence
autoencoder model and the model packager."""

TEXTS = {
    # merge program
    "KORVEXTSLIBS0620E": "ERROR: line {0} of the file of files \"{1}\" is empty; every line must "
                         "name a feature file.",
    "KORVEXTSLIBS0621E": "ERROR: none of the {0} listed feature files holds all of {1}; no pool "
                         "file was written.",
    "KORVEXTSLIBS0622E": "ERROR: the feature descriptor of \"{0}\" ({1}) differs from that of "
                         "\"{2}\" ({3}); files encoded differently cannot be pooled.",
    "KORVEXTSLIBS0623E": "ERROR: the encoder dictionaries beside \"{0}\" differ from those beside "
                         "\"{1}\"; files encoded with different dictionaries cannot be pooled.",
    "KORVEXTSLIBS0624E": "ERROR: \"{0}\" of \"{1}\" has the shape {2}, which does not fit the "
                         "shape {3} of \"{4}\" beyond the first axis.",
    "KORVEXTSLIBS0625E": "ERROR: \"{0}\" of \"{1}\" is not the JSON text of a list of identifier "
                         "rows ({2}); extract the file again with the current feature extractor.",
    "KORVEXTSLIBS0626E": "ERROR: \"{0}\" of \"{1}\" holds {2} identifier rows for the {3} windows "
                         "of \"{4}\".",
    "KORVEXTSLIBS0627E": "ERROR: \"{0}\" lacks \"{1}\" while \"{2}\" has it; the pooled "
                         "identifiers would not line up with the windows.",
    "KORVEXTSLIBS0628W": "WARN: \"{0}\" has no encoder dictionaries file beside it; the pool's "
                         "dictionaries could not be checked and \"{1}\" is not written.",
    # training program
    "KORVEXTSLIBS0630E": "ERROR: the subsample fraction {0} of the {1} set must not be negative.",
    "KORVEXTSLIBS0631E": "ERROR: subsampling the {0} set with the fraction {1} keeps none of its "
                         "{2} windows.",
    "KORVEXTSLIBS0632E": "ERROR: the {0} set \"{1}\" holds no windows.",
    "KORVEXTSLIBS0633E": "ERROR: the validation tensor \"{0}\" has the shape {1}, which does not "
                         "fit the training tensors' {2} beyond the first axis.",
    # sequence autoencoder model
    "KORVEXTSLIBS1000W": "seq_recon_net builds no dropout: {0}={1} is accepted and left unused, "
                         "so the graph is the same as with the default.",
    # training program: option checks
    "KORVEXTSLIBS1001E": "ERROR: {0} {1}: {2} must be a whole number of at least {3}.",
    "KORVEXTSLIBS1002E": "ERROR: {0} {1}: a subsample fraction must be a finite number of at "
                         "least 0 (the share of the windows to keep).",
    "KORVEXTSLIBS1003W": "WARN: {0} {1}: a subsample fraction above 1 keeps every window, in "
                         "random order.",
    # model packager
    "KORVEXTSLIBS1010E": "ERROR: the dictionaries file \"{0}\" is not the alert encoder's JSON "
                         "dictionaries ({1}); a package holds the JSON file that the encoder "
                         "saves (usually <feature file>.dicts.json).",
    "KORVEXTSLIBS1011E": "ERROR: -l2_weight {0}: the L2 penalty must be a finite number.",
    "KORVEXTSLIBS1455E": "ERROR: the dataset \"{0}\" of \"{1}\" declares the shape {2}, far more "
                         "than the file stores for it: the file is damaged.",
    "KORVEXTSLIBS1419E": "ERROR: {0} {1}: {2} is needed.",
}
