"""Message texts of the event corpus loaders (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS1254E": "'{0}' is a pickled corpus: read it with {1}(root, allow_pickle=True), which "
                         "admits plain data only (containers, numbers, texts, numpy arrays, pandas "
                         "tables), or convert it once with write_corpus.",
    "KORVEXTSLIBS1255E": "No corpus file under '{0}': neither '{1}' nor '{2}' is there.",
}
