"""Message texts of the incident triage runner (triage_console)."""

TEXTS = {
    "KORVEXTSLIBS0660E": "ERROR: line {0} of the task file {1}: the {2} {3} is not a plain name "
                         "(letters, digits, '_', '-' and '.', starting with a letter or digit, "
                         "at most 128 characters, no '..'). Task tokens name the result files "
                         "and the query constraint, so nothing else is accepted.",
    "KORVEXTSLIBS0661E": "ERROR: the result file for incident {0} and datacenter {1} would not "
                         "lie directly in the output directory {2}.",
    "KORVEXTSLIBS0662E": "ERROR: the ground-truth file {0} is not JSON ({1}). Give a JSON list "
                         "of [incident id, any, alert id] entries or a JSON object mapping each "
                         "incident id to its list of alert ids; pickled files are not read.",
    "KORVEXTSLIBS0663E": "ERROR: entry {0} of the ground-truth file {1} is not a list of at "
                         "least three items (incident id, any, alert id): {2}",
    "KORVEXTSLIBS0664E": "ERROR: compute_dropped_score needs at least one search row.",
    "KORVEXTSLIBS0665E": "ERROR: option {0} must be {1} (got {2}).",
    "KORVEXTSLIBS0667E": "ERROR: the output directory {0} exists and is not a directory.",
    "KORVEXTSLIBS0668E": "ERROR: static embeddings (-experimental_baseline_mode 2) need the "
                         "static embedder config: give -experimental_static_emb_config.",
    "KORVEXTSLIBS1501E": "ERROR: the ground-truth file {0} is a pickled list of entries, the "
                         "earlier form, which is read only with -P/--allowPickle (and then as "
                         "plain data only); or give it as JSON.",
}
