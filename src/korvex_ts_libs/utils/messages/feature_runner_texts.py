"""Message texts of the alert feature-extraction program and its alert filter."""

TEXTS = {
    "KORVEXTSLIBS0600E": "ERROR: cannot test the field {0} of alert {1} for {3}: its value {2} "
                         "is neither text (tested for a substring) nor a list (tested for an "
                         "element).",
}
