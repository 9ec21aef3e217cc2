"""Message texts of the time-series analytics (identifier -> text)."""

TEXTS = {}
