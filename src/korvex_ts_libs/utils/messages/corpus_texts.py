"""Message texts of the event corpus loaders (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS1254E": "'{0}' is a pickled corpus: read it with {1}(root, allow_pickle=True), which "
                         "admits plain data only (containers, numbers, texts, numpy arrays, pandas "
                         "tables), or convert it once with write_corpus.",
    "KORVEXTSLIBS1255E": "No corpus file under '{0}': neither '{1}' nor '{2}' is there.",
    "KORVEXTSLIBS1451E": "The corpus file '{0}' cannot be read ({1}: {2}): it is damaged or "
                         "truncated, or nested deeper than the reader takes.",
}
