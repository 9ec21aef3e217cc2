"""Message texts of the windowed alert embedding service and the model packager."""

TEXTS = {
    "KORVEXTSLIBS0580E": "ERROR: the model's feature descriptor {0} does not fit the alert "
                         "encoder's descriptor {1}: the model needs {2} segments, each one "
                         "symbol wider than the encoder's (the extra symbol is the pad code). "
                         "Package the model with the dictionaries it was trained with.",
    "KORVEXTSLIBS0581E": "ERROR: refusing to remove \"{0}\" with force: {1}. Choose a "
                         "package directory of its own.",
    "KORVEXTSLIBS0582E": "ERROR: no checkpoint file matches \"{0}\" (expected \"{0}.index\", "
                         "\"{0}.meta\" and \"{0}.data-...\").",
    "KORVEXTSLIBS1452E": "ERROR: \"{0}\" is not a package configuration ({1}): it must be "
                         "a JSON object naming the model checkpoint (\"modelfn\") and the "
                         "dictionaries file (\"dicts_fn\") as texts, as bundle_vectorizer writes it.",
}
