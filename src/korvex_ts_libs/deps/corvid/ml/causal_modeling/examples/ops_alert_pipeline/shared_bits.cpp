// Useful routines for the incident-alert pipeline and its demo: the key
// constants of the HDF5 feature file, the data definition of a feature
// descriptor and 3-D scatter plots of embeddings.
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nb::literals;

namespace {

// Provides the Python module shared_bits. It holds string constants naming the datasets of the
// HDF5 feature file, a converter from feature descriptors to data definitions, a width summer and
// two matplotlib 3-D scatter plots. Module setup imports matplotlib, pyplot as plt and numpy as np
// into the module namespace, and publishes each kKeys pair as a global named by its first string
// and holding its second. It also sets ZEROPAD_TOKEN to -1 and registers the four functions with
// their docstrings. The plot functions read plt, np and matplotlib from the captured Globals.
const char *const kKeys[][2] = {
    {"TRAINSET_X_KEY", "X_train"},          {"TRAINSET_Y_KEY", "Y_train"},
    {"TRAINSET_Y_ORIG_KEY", "Y_train_original"}, {"TRAINSET_FILENAMES", "trainset_filenames"},
    {"TRAINSET_DESCR_KEY", "X_train_descr"}, {"TRAINSET_Y_DESCR_KEY", "Y_train_descr"},
    {"TRAINSET_SIMID", "trainset_simid"},   {"TRAINSET_JID", "trainset_jrnlid"},
    {"DEVSET_X_KEY", "X_dev"},              {"DEVSET_Y_KEY", "Y_dev"},
    {"DEVSET_Y_ORIG_KEY", "Y_dev_original"}, {"DEVSET_FILENAMES", "devset_filenames"},
    {"DEVSET_SIMID", "devset_simid"},       {"DEVSET_JID", "devset_jrnlid"},
    {"METASET_X_KEY", "X_meta"},            {"METASET_Y_KEY", "Y_meta"},
    {"METASET_Y_ORIG_KEY", "Y_meta_original"}, {"METASET_FILENAMES", "metaset_filenames"},
    {"METASET_SIMID", "metaset_simid"},     {"METASET_JID", "metaset_jrnlid"},
    {"TESTSET_X_KEY", "X_test"},            {"TESTSET_Y_KEY", "Y_test"},
    {"TESTSET_Y_ORIG_KEY", "Y_test_original"}, {"TESTSET_FILENAMES", "testset_filenames"},
    {"TESTSET_SIMID", "testset_simid"},     {"TESTSET_JID", "testset_jrnlid"},
    {"X_STDSCALER", "x_stdscalerobj"},      {"INP_STDSCALER", "inp_stdscalerobj"},
    {"INP_STDDIMS", "inp_stddims"},         {"WORD_EMBED_LOOKUP", "word_embed_lookup"},
    {"W2V_WEMB_INDEX", "w2v_index"},        {"W2V_WEMB_DATA", "w2v_data"},
};

// AssertionError without a message, unless the interpreter runs with -O.
void check(bool ok) {
    // Under python -O, sys.flags.optimize is above 0 and a failed check passes silently, as an
    // assert would.
    if (ok) return;
    if (to_int64(import("sys").attr("flags").attr("optimize")) > 0) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw python_error();
}

// Walks descr in order, taking the next embedding size for each discrete segment and the next
// projection size for each vector segment. With [("discrete", 10), ("vector", 5)], [8] and [3] it
// gives [("emb", 10, 8), ("vec", 5, 3)].
object generate_data_definition(handle descr, handle embed_dims, handle proj_dims) {
    nb::list result;
    object iter = builtin("iter");
    object next = builtin("next");
    object embed = iter(embed_dims);
    // A None or empty proj_dims gives an empty iterator, so every vector entry gets None as its
    // projection.
    object proj = iter(truthy(proj_dims) ? nb::borrow(proj_dims) : object(nb::list()));
    for (handle entry : descr) {
        Py_ssize_t n = length(entry);
        // Entries may have two or three elements; only the first two are read.
        check(n == 2 || n == 3);
        object kind = item(entry, 0), size = item(entry, 1);
        check(is_str(kind) && PyLong_Check(size.ptr()));
        if (eq(kind, nb::str("discrete"))) {
            // Running out of embedding sizes raises RuntimeError listing all sizes and all
            // segments. Two discrete segments with embed_dims [8] fail on the second; extra
            // embedding sizes are ignored.
            object dim = next(embed, none());
            if (is_none(dim)) {
                std::string dims, segs;
                for (handle d : embed_dims) dims += (dims.empty() ? "" : ",") + to_str(d);
                for (handle e : descr)
                    segs += (segs.empty() ? "" : ", ") + to_str(item(e, 0)) + "/" +
                            to_str(item(e, 1));
                raise(RuntimeError(), "ERROR: count of embedding dims (" + dims +
                                          ") does not match source data '" + segs + "'");
            }
            result.append(nb::make_tuple("emb", size, dim));
        } else if (eq(kind, nb::str("vector"))) {
            result.append(nb::make_tuple("vec", size, next(proj, none())));
        }
    }
    return result;
}

// Adds up the third element of each entry, starting from 0, so an empty definition gives 0. The
// example above gives 8 + 3 = 11.
object get_total_input_dim(handle raw_input_def) {
    object total = py_int(0);
    for (handle entry : raw_input_def) {
        auto [kind, size, width] = unpack<3>(entry);
        total = total + width;
    }
    return total;
}

// Size, new figure and one 3-D axes, as both plots begin.
object new_3d_axes(const Globals &g) {
    object plt = g["plt"];
    // The 10 by 8 figure size is written into the global rcParams, so it also applies to figures
    // made later.
    set_item(plt.attr("rcParams"), nb::str("figure.figsize"), nb::make_tuple(10, 8));
    object fig = plt.attr("figure")();
    plt.attr("clf")();
    return fig.attr("add_subplot")(111, "projection"_a = "3d");
}

// Returns X[:, c], column c across all rows.
object column(handle X, int c) { return item(X, nb::make_tuple(builtin("slice")(none()), c)); }

void show_3D_scatter(const Globals &g, handle X, handle title, handle which_norm,
                     handle dotsize) {
    object plt = g["plt"];
    object ax = new_3d_axes(g);
    plt.attr("gca")().attr("patch").attr("set_facecolor")("white");
    object colors = g["matplotlib"].attr("colors");
    // "log" selects a logarithmic colour norm; None or any other value selects linear Normalize. A
    // fresh instance is made per plot.
    object norm = eq(which_norm, nb::str("log")) ? colors.attr("LogNorm")
                                                 : colors.attr("Normalize");
    // Points are coloured by their first column, which lies on the z axis.
    object z = column(X, 0);
    ax.attr("scatter")(column(X, 2), column(X, 1), z, "c"_a = z, "cmap"_a = plt.attr("jet")(),
                       "marker"_a = "s", "s"_a = dotsize, "norm"_a = norm());
    // All three background panes are set to light grey.
    nb::tuple grey = nb::make_tuple(0.8, 0.8, 0.8, 1.0);
    for (const char *axis : {"xaxis", "yaxis", "zaxis"})
        ax.attr(axis).attr("set_pane_color")(grey);
    plt.attr("title")(title);
    plt.attr("show")();
}

void show_3D_scatter_color(const Globals &g, handle X, handle labels, handle title,
                           handle dotsize) {
    object plt = g["plt"], np = g["np"];
    object ax = new_3d_axes(g);
    object cycle = item(item(plt.attr("rcParams"), "axes.prop_cycle").attr("by_key")(), "color");
    Py_ssize_t n_colors = length(cycle);
    // Every label from 0 to the largest is drawn; colours repeat when the
    // labels outnumber the colour cycle.
    int64_t largest = to_int64(np.attr("max")(labels));
    // Labels are drawn in value order. A value with no rows still calls scatter with empty points,
    // and negative labels are never drawn. With 12 labels and a 10-colour cycle, label 10 reuses
    // colour 0.
    for (int64_t v = 0; v <= largest; ++v) {
        object rows = item(np.attr("where")(np.attr("equal")(labels, v)), 0);
        object points = item(X, rows);
        ax.attr("scatter")(column(points, 2), column(points, 1), column(points, 0),
                           "color"_a = item(cycle, (Py_ssize_t)(v % n_colors)), "marker"_a = ".",
                           "s"_a = dotsize);
    }
    plt.attr("title")(title);
    plt.attr("show")();
}

}  // namespace

KVX_MODULE(shared_bits,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "shared_bits") {
    Globals g(m);
    // Importing matplotlib.colors loads the submodule, so the matplotlib.colors attribute the
    // plots use exists; the temporary name _colors is then deleted.
    import_as(m, "matplotlib.colors", "_colors");
    import_as(m, "matplotlib", "matplotlib");
    import_as(m, "matplotlib.pyplot", "plt");
    import_as(m, "numpy", "np");
    del_attr(m, "_colors");
    for (const auto &kv : kKeys) g.set(kv[0], nb::str(kv[1]));
    g.set("ZEROPAD_TOKEN", py_int(-1));

    def(m, "generate_data_definition", {arg("descr"), arg("embed_dims"), arg_none("proj_dims")},
        [](handle d, handle e, handle p) { return generate_data_definition(d, e, p); },
        "Turn a feature descriptor into a data definition.\n\n"
        "Parameters\n----------\ndescr : list\n    (kind, size) per segment, as loaded from the "
        "HDF5 feature file.\nembed_dims : list\n    Embedding size of each \"discrete\" segment, "
        "in order.\nproj_dims : list, optional\n    Projection size of each \"vector\" "
        "segment, in order.\n\nReturns\n-------\nlist\n    (\"emb\", size, embedding) and "
        "(\"vec\", size, projection) entries.\n\nRaises\n------\nRuntimeError\n    Fewer "
        "embedding sizes than discrete segments.\n");
    def(m, "get_total_input_dim", {arg("raw_input_def")},
        [](handle d) { return get_total_input_dim(d); },
        "Sum of the third elements of a data definition's entries.\n\n"
        "Parameters\n----------\nraw_input_def : list\n    (kind, size, width) entries.\n\n"
        "Returns\n-------\nint\n    The total input width.\n");
    def(m, "show_3D_scatter",
        {arg("X"), arg("title", ""), arg_none("which_norm"), arg("dotsize", 20)},
        [g](handle X, handle t, handle n, handle s) { show_3D_scatter(g, X, t, n, s); },
        "Show the rows of ``X`` as one 3-D scatter plot.\n\n"
        "Parameters\n----------\nX : array [rows, >=3]\n    Column 2 on x, 1 on y, 0 on z.\n"
        "title : str\n    Plot title.\nwhich_norm : str, optional\n    \"log\" for a "
        "logarithmic colour norm, else linear.\ndotsize : float\n    Marker size.\n");
    def(m, "show_3D_scatter_color",
        {arg("X"), arg("labels"), arg("title", ""), arg("dotsize", 20)},
        [g](handle X, handle l, handle t, handle s) { show_3D_scatter_color(g, X, l, t, s); },
        "Show the rows of ``X`` as a 3-D scatter plot, one colour per integer label.\n\n"
        "Parameters\n----------\nX : array [rows, >=3]\n    Column 2 on x, 1 on y, 0 on z.\n"
        "labels : array of int\n    One label per row; labels 0 to the largest are drawn, "
        "colours repeat past the colour cycle.\ntitle : str\n    Plot title.\ndotsize : float\n"
        "    Marker size.\n");
}
