// CondIndepTest: the lagged partial-correlation test of conditional independence.
//
// set_data keeps a T x N array. run_test(x, y, z, tau_max) builds the lagged
// design (x at t - tau; y at t; y at t-1 .. t-tau; each series of z at t-1 ..
// t-tau, for t = tau .. T-1) and tests the partial correlation of its first
// two columns given the others: Student's t test with df = rows - 2 - k.
// The row order of the design does not enter the test, so the rows are used
// as built. set_rows restricts the test to chosen rows of the design (the
// search's subsample).
//
// Argument checks are explicit (they hold under python -O) and raise
// AssertionError with the texts below.
#include <kvx/kernels/partial_correlation.hpp>
#include <kvx/runtime.hpp>

#include <vector>

using namespace kvx;
using namespace nb::literals;

namespace {

const char *const kNotArray = "CondIndepTest class can be initialized only with a numpy ndarray";
const char *const kNot2D = "CondIndepTest class needs a 2-D array";
const char *const kBadX = "x should be an integer index less than total number of vars";
const char *const kBadY = "y should be an integer index less than total number of vars";
const char *const kBadZ = "z should be a list of integers";
const char *const kBadTau = "tau_max should be at least 1";

[[noreturn]] void fail(const char *text) { raise(PyExc_AssertionError, text); }

// An int or a numpy integer, never a bool.
bool is_integer(const Globals &g, handle v) {
    if (PyBool_Check(v.ptr())) return false;
    return PyLong_Check(v.ptr()) || is_instance(v, g["np"].attr("integer"));
}

// A column index in [0, n): an integer, never a negative one counted from the end.
int64_t index_in(const Globals &g, handle v, int64_t n, const char *text) {
    if (!is_integer(g, v)) fail(text);
    int64_t i = to_int64(v);
    if (i < 0 || i >= n) fail(text);
    return i;
}

void set_data(const Globals &g, handle self, handle data) {
    if (!is_instance(data, g["np"].attr("ndarray"))) fail(kNotArray);
    if (to_int64(data.attr("ndim")) != 2) fail(kNot2D);
    auto [T, N] = unpack<2>(data.attr("shape"));
    set_attr(self, "T", T);
    set_attr(self, "N", N);
    set_attr(self, "data", data);
    set_attr(self, "_rows", none());
}

void set_rows(const Globals &g, handle self, handle rows) {
    if (is_none(rows)) {
        set_attr(self, "_rows", none());
        return;
    }
    set_attr(self, "_rows", g["np"].attr("asarray")(rows, "dtype"_a = "int64"));
}

double run_test(const Globals &g, handle self, handle x, handle y, handle z, handle tau_max) {
    int64_t N = to_int64(self.attr("N")), T = to_int64(self.attr("T"));
    int64_t xi = index_in(g, x, N, kBadX), yi = index_in(g, y, N, kBadY);
    object zl = nb::borrow(z);
    if (nb::isinstance<nb::tuple>(z)) zl = builtin("list")(z);
    if (!is_list(zl)) fail(kBadZ);
    std::vector<int64_t> zi;
    for (handle c : zl) zi.push_back(index_in(g, c, N, kBadZ));
    if (!is_integer(g, tau_max) || to_int64(tau_max) < 1) fail(kBadTau);
    const int64_t tau = to_int64(tau_max), nz = (int64_t)zi.size();

    const int64_t cols = kvx::kernels::lagged_design_columns(nz, tau);
    object rows_sel = self.attr("_rows");
    int64_t rows = T > tau ? T - tau : 0;
    if (!is_none(rows_sel)) rows = length(rows_sel);
    const int64_t k = cols - 2;
    if (T <= tau || rows - 2 - k < 1)
        raise_message(g, ValueError(), "KORVEXTSLIBS0400E",
                      {py_int(rows), py_int(tau), py_int(rows - 2 - k), py_int(k)});

    View data = view(as_f64(self.attr("data")));
    auto [design, dv] = empty_f64({T - tau, cols});
    without_gil([&] {
        kvx::kernels::lagged_design(data.f64(), T, N, xi, yi, zi.data(), nz, tau, dv.f64());
    });
    View used = dv;
    if (!is_none(rows_sel)) used = view(design.attr("take")(rows_sel, "axis"_a = 0));

    std::vector<int64_t> cond(k);
    for (int64_t c = 0; c < k; ++c) cond[c] = c + 2;
    kvx::kernels::PartialCorrelation pc;
    double p = 0;
    without_gil([&] {
        pc = kvx::kernels::partial_correlation(used.f64(), used.shape[0], cols, 0, 1, cond.data(),
                                               k);
        p = kvx::kernels::partial_correlation_pvalue(pc);
    });
    if (pc.singular) {
        nb::list names;
        for (int64_t c = 0; c < cols; ++c) names.append(nb::str(std::to_string(c).c_str()));
        raise_message(g, g["np"].attr("linalg").attr("LinAlgError"), "KORVEXTSLIBS0405E",
                      {nb::repr(names)});
    }
    return p;
}

object call_linear_correlation(const Globals &g, handle array, handle x, handle y, handle z) {
    if (!is_instance(array, g["np"].attr("ndarray"))) fail("Expects a numpy ndarray");
    int64_t cols = to_int64(item(array.attr("shape"), 1));
    nb::list names;
    for (int64_t c = 0; c < cols; ++c) names.append(nb::str(std::to_string(c).c_str()));
    object table = g["pd"].attr("DataFrame")(array, "columns"_a = names);
    object test = g["LinearCorrelation"](table);
    Py_ssize_t nz = length(z);
    if (nz == 1) return test.attr("pvalue")(x, y, item(z, 0));
    if (nz >= 2) return test.attr("pvalue")(x, y, z);
    return test.attr("pvalue")(x, y);
}

}  // namespace

KVX_MODULE(CondIndepTest, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_from(m, "pybnesian", {"LinearCorrelation"});
    import_as(m, "pandas", "pd");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    Class c(m, "CondIndepTest", {builtin("object")},
            "\n    Processes inputs and invokes the partial correlation test using "
            "LinearCorrelation function from pybnesian library.     \n    ");
    c.def("__init__", {},
          [](handle self) { set_attr(self, "measure", nb::str("Partial Correlation Test")); })
        .def("set_data", {arg("data_array")},
             [g](handle self, handle data) { set_data(g, self, data); },
             "Keep a T x N array (the array itself) as the data of later tests.\n\n"
             "Raises\n------\nAssertionError\n    Not a numpy ndarray, or not two-dimensional.\n")
        .def("set_rows", {arg("rows")},
             [g](handle self, handle rows) { set_rows(g, self, rows); },
             "Restrict later tests to these rows of the lagged design (None: all rows).\n\n"
             "Row r of the design stands for time r + tau_max.\n")
        .def("run_test", {arg("x"), arg("y"), arg("z"), arg("tau_max", 1)},
             [g](handle self, handle x, handle y, handle z, handle tau) {
                 return run_test(g, self, x, y, z, tau);
             },
             "p-value that the past of x says nothing of y given the past of y and z.\n\n"
             "Parameters\n----------\nx, y : int\n    Column indices of the cause and the target.\n"
             "z : list or tuple of int\n    Conditioning series.\ntau_max : int, default 1\n"
             "    The lag.\n\nReturns\n-------\nfloat\n\n"
             "Raises\n------\nAssertionError\n    An index, z or tau_max out of place.\n"
             "ValueError\n    Too few time points for the test.\n"
             "numpy.linalg.LinAlgError\n    A constant or collinear design column.\n")
        .def("call_pnb_linear_correlation", {arg("array_tested"), arg("x"), arg("y"), arg("z")},
             [g](handle, handle a, handle x, handle y, handle z) {
                 return call_linear_correlation(g, a, x, y, z);
             },
             "p-value of LinearCorrelation on a table of the array's columns named \"0\", "
             "\"1\", ...\n\nParameters\n----------\narray_tested : numpy.ndarray\n"
             "x, y : str\n    Tested column names.\nz : list of str\n    Conditioning names.\n");
    c.finish();
}
