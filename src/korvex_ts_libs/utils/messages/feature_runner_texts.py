"""Message texts of the alert feature-extraction program and its alert filter."""

TEXTS = {
    "KORVEXTSLIBS0600E": "ERROR: cannot test the field {0} of alert {1} for {3}: its value {2} "
                         "is neither text (tested for a substring) nor a list (tested for an "
                         "element).",
    "KORVEXTSLIBS0601E": "ERROR: {0} is a pickled alert list, which is read only with "
                         "-P/--allowPickle (and then only plain data: lists, mappings, texts, "
                         "numbers); better convert it to a JSON file.",
    "KORVEXTSLIBS0602E": "ERROR: the alert file {0} must hold one list of alert objects; it "
                         "holds {1}.",
    "KORVEXTSLIBS0603E": "ERROR: the constraint {0} of -C/--C is not one fieldname:substring "
                         "pair with a non-empty field name and value.",
    "KORVEXTSLIBS0604E": "ERROR: no alert to encode: {0} alerts were read and none is left "
                         "after filtering.",
    "KORVEXTSLIBS0605E": "ERROR: alert {0} has no field '{1}' holding its time (name the time "
                         "field with -tfield).",
    "KORVEXTSLIBS0606E": "ERROR: the dev and test fractions {0} and {1} must each lie in [0, 1] "
                         "and together give no more windows than there are ({2} dev and {3} "
                         "test windows of {4}).",
    "KORVEXTSLIBS0607E": "ERROR: the output window length {0} (-owin) must be at least the "
                         "window length {1} (-win).",
    "KORVEXTSLIBS0608E": "ERROR: {0} must be {1}; got {2}.",
    "KORVEXTSLIBS0609E": "ERROR: -r/--ratioDevTest takes two comma-separated fractions dev,test, "
                         "each in [0, 1] and adding up to at most 1 (e.g. \"0.1,0.1\"); got {0}.",
    "KORVEXTSLIBS0612E": "ERROR: the time field '{1}' of alert {0} holds {2}; format {3} needs a "
                         "mapping whose \"epoch_time\" is a finite number of seconds since "
                         "1970-01-01.",
    "KORVEXTSLIBS0613E": "ERROR: the time field '{1}' of alert {0} holds {2}, which does not "
                         "match the time format {3} (-tpstr) of format v1.",
    "KORVEXTSLIBS1350E": "ERROR: {0} {1} is too long: even one window of {1} steps needs about "
                         "{2} GiB, more than the {3} GiB of memory of this machine; give a whole "
                         "number from 1 to {4}.",
    "KORVEXTSLIBS1351E": "ERROR: windows of {0} steps over the {1} time steps of these alerts, "
                         "{2} segments each, need about {3} GiB, more than the {4} GiB of memory "
                         "of this machine; for these alerts give -win/--win of at most {5}.",
    "KORVEXTSLIBS1352E": "ERROR: \"{0}\" of \"{1}\" holds its identifiers in the older pickled "
                         "form, which is read only on request (-P/--allowPickle of the programs, "
                         "allow_pickle=True of the functions), and then only as plain data.",
    "KORVEXTSLIBS1353E": "ERROR: \"{0}\" of \"{1}\" holds a pickled {2}, not an array of "
                         "identifier rows.",
    "KORVEXTSLIBS1354E": "ERROR: \"{0}\" of \"{1}\" is not a readable plain-data pickle ({2}).",
}
