"""Message texts of the time-series analytics (identifier -> text)."""

TEXTS = {
    "KORVEXTSLIBS0540E": "Unknown init_strategy {0!r}: use 'plusplus', 'random' or 'zero'.",
    "KORVEXTSLIBS0541E": "init_strategy must be one of the texts 'plusplus', 'random' or 'zero', "
                         "not an object of type {0}.",
}
