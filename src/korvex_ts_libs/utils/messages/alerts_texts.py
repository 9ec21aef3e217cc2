"""Message texts of the incident-alert pipeline's encoder and model."""

TEXTS = {
    "KORVEXTSLIBS0560E": "{0} (ERROR): the dictionaries {1} came out empty: no symbol occurs "
                         "more than count_floor={3} times among the {2} training alerts, so "
                         "no alert could be encoded. Train on more alerts or lower "
                         "count_floor.",
    "KORVEXTSLIBS0561E": "{0} (ERROR): the '{1}' dictionary holds the symbol {2}, which is "
                         "not a text: the JSON file would give it back as a text that no "
                         "longer matches. Turn the alerts' values into texts before fit.",
    "KORVEXTSLIBS0562E": "{0} (ERROR): '{1}' holds the obsolete serialised dictionaries, not "
                         "JSON; read it with load(path, allow_pickle=True) and save it again "
                         "as JSON.",
    "KORVEXTSLIBS0563E": "the '{0}' dictionary of the encoder dictionaries is empty: the "
                         "feature version encodes this field, so it needs at least one symbol. "
                         "Fit on more alerts (or with a lower count_floor), or load other "
                         "dictionaries.",
    "KORVEXTSLIBS0564E": "the alert has no '{0}' field, which feature version {1} encodes; give "
                         "every alert that field.",
    "KORVEXTSLIBS0565E": "the 'resource' entry of the encoder dictionaries must be a list of "
                         "exactly five dictionaries (resource parts 1 to 3 and their prefixes); "
                         "it holds {0}.",
    "KORVEXTSLIBS0566E": "the feature array has {0} rows but there are {1} alert ids; both must "
                         "hold one entry per alert.",
    "KORVEXTSLIBS0567W": "appAdapterHalyardFeatures got the keyword {0}, which is not one of its "
                         "parameters (feature_version, verbose, encoder_dicts); it is passed on "
                         "to the base class, which ignores it. Check its spelling.",
    "KORVEXTSLIBS1457E": "{0} (ERROR): the encoder dictionaries file is nested deeper than the "
                         "JSON reader goes; save writes two or three levels.",
    "KORVEXTSLIBS1406E": "alerts must be a list of alert objects (mappings of field names to "
                         "values); got {0}.",
    "KORVEXTSLIBS1407E": "alerts is an empty list: give at least one alert to encode.",
    "KORVEXTSLIBS1408E": "count_floor must be a number, 0 or more; got {0}.",
}
