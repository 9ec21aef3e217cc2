"""Message texts of the alert-window similarity index and its MMD routine."""

TEXTS = {
    "KORVEXTSLIBS0640E": "ERROR: the MMD support module 'mmd' could not be imported ({0}). It is "
                         "one of this package's native modules (mmd.<abi>.so beside "
                         "alert_similarity_index in the incident-alert pipeline directory): "
                         "build the package's native modules (\"make native\" in a source "
                         "checkout, or \"pip install .\"), which needs CMake, Ninja and a C++20 "
                         "compiler, then import the pipeline by its package name so that its "
                         "directory is on the module search path.",
    "KORVEXTSLIBS0641E": "ERROR: experimental mode {0} (static embeddings) needs "
                         "experimental_static_emb_config, the static embedding service's "
                         "configuration.",
    "KORVEXTSLIBS0642E": "ERROR: experimental_static_emb_config is given but the experimental "
                         "mode is {0}; the static embeddings are used only with mode {1} "
                         "(EXP_STATIC_EMBEDDINGS).",
    "KORVEXTSLIBS0643E": "ERROR: subsample_search must be a whole number other than 0 (1 "
                         "searches every window end, as values below 1 do), not {0}.",
    "KORVEXTSLIBS0644E": "ERROR: the query without alert {0} could not be encoded ({1}). "
                         "Ignoring this drop.",
    "KORVEXTSLIBS0645E": "{0} must be a list of two-dimensional sample sets with at least one "
                         "row each (got a set of shape {1}).",
    "KORVEXTSLIBS0646E": "All sample sets must have the same number of columns: {0} and {1} "
                         "differ.",
    "KORVEXTSLIBS0647E": "gammas must be one or more finite kernel parameters of at least 0, "
                         "not {0}.",
    "KORVEXTSLIBS0648E": "n_jobs must not be {0}: use a positive thread count, or a negative "
                         "one to count back from the machine's cores.",
    "KORVEXTSLIBS0649E": "X_diag has the shape {0}; the X terms of these sets have the shape "
                         "{1}.",
    "KORVEXTSLIBS0650E": "ERROR: {0} is not a similarity-index cache of this version ({1}).",
    "KORVEXTSLIBS0651E": "ERROR: the similarity-index cache cannot store {0}: {1}",
    "KORVEXTSLIBS0652E": "ERROR: no database partition was built (each selection had four "
                         "alerts or fewer), so there is nothing to project with pca_dim={0}.",
    "KORVEXTSLIBS1100E": "-mmd_alphas takes comma-separated kernel parameters, each a finite "
                         "number of at least 0 (for example '0.1,0.5'); {0} is not one.",
    "KORVEXTSLIBS1101E": "pca_dim must be a whole number from 1 to one less than the width of "
                         "the embeddings{0}; got {1}.",
    "KORVEXTSLIBS1102E": "The filter item {0} is not <field>:<value>: it needs exactly one ':' "
                         "with a field name before it, for example 'datacenter:vrn01' (the "
                         "value may be empty: 'datacenter:' keeps every alert with a "
                         "datacenter).",
    "KORVEXTSLIBS1103E": "The filter item {0} names the field {1}, which alert {2} of the {3} "
                         "alerts in {4} does not have; a filter's field must be a key of every "
                         "alert (such as 'datacenter').",
    "KORVEXTSLIBS1104E": "staggered_filters must be None or text such as "
                         "'datacenter:vrn01,datacenter:vrn02', not {0}.",
    "KORVEXTSLIBS1500E": "ERROR: {0} is a similarity-index cache of the earlier pickled form, "
                         "which is read only on request: create the index with "
                         "allow_pickle=True (the triage runner's option -P/--allowPickle), "
                         "and it is then read as plain data and a fitted PCA only.",
    # model packager (bundle_vectorizer): the training settings that shape the graph
    "KORVEXTSLIBS1502E": "ERROR: -go {0}: the go value must be a finite number (the trainer's "
                         "-go value, -1.0 by default).",
}
