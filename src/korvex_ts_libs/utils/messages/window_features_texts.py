"""Catalogue texts of the window feature transformers."""

TEXTS = {
    "KORVEXTSLIBS0034E": "n_intervals must be 'sqrt', 'log' or a float in (0, 1], got {0}.",
    "KORVEXTSLIBS0206E": "func_list and pd_func_list are both None: no feature to compute.",
}
