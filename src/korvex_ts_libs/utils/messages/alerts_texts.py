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
    "KORVEXTSLIBS1457E": "{0} (ERROR): the encoder dictionaries file is nested deeper than the "
                         "JSON reader goes; save writes two or three levels.",
    "KORVEXTSLIBS1406E": "alerts must be a list of alert objects (mappings of field names to "
                         "values); got {0}.",
    "KORVEXTSLIBS1407E": "alerts is an empty list: give at least one alert to encode.",
    "KORVEXTSLIBS1408E": "count_floor must be a number, 0 or more; got {0}.",
}
