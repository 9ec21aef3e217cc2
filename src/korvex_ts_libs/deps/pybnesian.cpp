// The partial-correlation independence test of continuous columns.
//
// LinearCorrelation(df) keeps the columns of a table as 64-bit floats;
// pvalue(v1, v2[, cond]) tests whether the columns named v1 and v2 are
// independent given the conditioning columns (none, one name or a list of
// names): the partial correlation r of v1 and v2 given cond, over the rows
// where none of these columns is missing, and Student's t test of r = 0 with
// df = n - 2 - k degrees of freedom (n rows, k conditioning columns):
//     t = r * sqrt(df / (1 - r^2)),  p = P(|T_df| >= |t|).
#include <kvx/kernels/partial_correlation.hpp>
#include <kvx/runtime.hpp>

#include <vector>

using namespace kvx;
using namespace nb::literals;

namespace {

void init(const Globals &g, handle self, handle df) {
    if (!is_instance(df, g["pd"].attr("DataFrame")))
        raise_message(g, TypeError(), "KORVEXTSLIBS0406E", {builtin("type")(df)});
    nb::dict index;
    Py_ssize_t k = 0;
    for (handle label : df.attr("columns")) index[label] = py_int(k++);
    set_attr(self, "_index", index);
    object values = g["np"].attr("ascontiguousarray")(df.attr("to_numpy")("dtype"_a = "float64"));
    set_attr(self, "_values", values);
}

int64_t column(const Globals &g, handle index, handle name) {
    if (!nb::borrow<nb::dict>(index).contains(name))
        raise_message(g, ValueError(), "KORVEXTSLIBS0404E", {nb::repr(name)});
    return to_int64(item(index, name));
}

double pvalue(const Globals &g, handle self, handle v1, handle v2, handle cond) {
    object index = self.attr("_index");
    int64_t a = column(g, index, v1), b = column(g, index, v2);
    nb::list names;
    if (is_none(cond)) {
    } else if (is_str(cond)) {
        names.append(cond);
    } else {
        for (handle c : cond) names.append(c);
    }
    std::vector<int64_t> z;
    for (handle c : names) z.push_back(column(g, index, c));

    View v = view(self.attr("_values"));
    Py_ssize_t rows = v.shape[0], cols = v.shape.size() > 1 ? v.shape[1] : 0;
    kvx::kernels::PartialCorrelation pc;
    double p = 0;
    without_gil([&] {
        pc = kvx::kernels::partial_correlation(v.f64(), rows, cols, a, b, z.data(),
                                               (int64_t)z.size());
        p = kvx::kernels::partial_correlation_pvalue(pc);
    });
    if (pc.singular) {
        nb::list all;
        all.append(v1);
        all.append(v2);
        for (handle c : names) all.append(c);
        raise_message(g, g["np"].attr("linalg").attr("LinAlgError"), "KORVEXTSLIBS0405E",
                      {nb::repr(all)});
    }
    int64_t dof = pc.n - 2 - pc.k;
    if (dof < 1)
        raise_message(g, ValueError(), "KORVEXTSLIBS0408E",
                      {py_int(pc.n), py_int(dof), py_int(pc.k)});
    return p;
}

}  // namespace

KVX_MODULE(pybnesian, "korvex_ts_libs.deps.pybnesian") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    Class c(m, "LinearCorrelation", {builtin("object")},
            "Partial linear correlation test of independence of continuous columns.\n\n"
            "Parameters\n----------\ndf : pandas.DataFrame\n"
            "    The table; its columns are read as 64-bit floats.\n");
    c.def("__init__", {arg("df")}, [g](handle self, handle df) { init(g, self, df); })
        .def("pvalue", {arg("v1"), arg("v2"), arg_none("cond")},
             [g](handle self, handle v1, handle v2, handle cond) {
                 return pvalue(g, self, v1, v2, cond);
             },
             "p-value of the test that v1 and v2 are independent given cond.\n\n"
             "Parameters\n----------\nv1, v2 : label\n    The tested columns.\n"
             "cond : label or list of labels, optional\n    The conditioning columns.\n\n"
             "Returns\n-------\nfloat\n    Two-sided p-value of Student's t test of the partial "
             "correlation, df = n - 2 - k.\n\n"
             "Raises\n------\nValueError\n    An unknown column, or no degree of freedom left.\n"
             "numpy.linalg.LinAlgError\n    A constant column or an exact linear dependence.\n");
    c.finish();
}
