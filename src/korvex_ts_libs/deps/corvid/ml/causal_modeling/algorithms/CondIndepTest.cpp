// CondIndepTest: the lagged partial-correlation test of conditional independence.
//
// set_data keeps a T x N array. run_test(x, y, z, tau_max) builds the lagged
// design (x at t - tau; y at t; y at t-1 .. t-tau; each series of z at t-1 ..
// t-tau, for t = tau .. T-1), of the array's own element type, and returns the
// p-value that pybnesian's LinearCorrelation gives for its columns "0" and "1"
// given the others. The design's rows stay in time order: the order of the
// observations does not enter the test, and NumPy's global generator is left
// alone.
//
// LinearCorrelation takes the table in Arrow form, the form it converts a
// pandas DataFrame into (missing values, NaN, as nulls, as pandas hands them
// over), laid out as pandas would: pandas' own conversion of a table starts a
// thread pool on every call, which costs milliseconds a test.
//
// Argument checks are explicit (they hold under python -O) and raise the texts
// below as an assertion error that is also a TypeError (a value of the wrong
// kind) or a ValueError (one out of range). A float table whose tested columns
// have no row without a missing value is refused before it reaches
// LinearCorrelation, which cannot handle it.
#include <kvx/runtime.hpp>

#include <cmath>
#include <string>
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
const char *const kNotNdarray = "Expects a numpy ndarray";

[[noreturn]] void fail_type(const char *text) {
    raise(assertion_kind(nb::handle(PyExc_TypeError)), text);
}
[[noreturn]] void fail(const char *text) {
    raise(assertion_kind(nb::handle(PyExc_ValueError)), text);
}

// An int or a numpy integer, never a bool.
bool is_integer(const Globals &g, handle v) {
    if (PyBool_Check(v.ptr())) return false;
    return PyLong_Check(v.ptr()) || is_instance(v, g["np"].attr("integer"));
}

// A column index in [-n, n), a negative one counted from the last column as numpy
// counts it; the position in [0, n) is returned.
int64_t index_in(const Globals &g, handle v, int64_t n, const char *text) {
    if (!is_integer(g, v)) fail_type(text);
    int64_t i = to_int64(v);
    if (i < -n || i >= n) fail(text);
    return i < 0 ? i + n : i;
}

nb::list column_names(int64_t from, int64_t to) {
    nb::list names;
    for (int64_t c = from; c < to; ++c) names.append(nb::str(std::to_string(c).c_str()));
    return names;
}

void set_data(const Globals &g, handle self, handle data) {
    if (!is_instance(data, g["np"].attr("ndarray"))) fail_type(kNotArray);
    if (to_int64(data.attr("ndim")) != 2) fail(kNot2D);
    auto [T, N] = unpack<2>(data.attr("shape"));
    set_attr(self, "T", T);
    set_attr(self, "N", N);
    set_attr(self, "data", data);
}

// The position of a column named by the decimal text of its index, or -1.
int64_t named_column(handle name, int64_t cols) {
    if (!is_str(name)) return -1;
    std::string text = nb::cast<std::string>(name);
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
        return -1;
    int64_t c = std::stoll(text);
    return c < cols && std::to_string(c) == text ? c : -1;
}

// LinearCorrelation ends the process on a float table whose tested columns
// have no complete row: refuse that table with a clear error instead.
void check_complete_row(const Globals &g, handle array, handle x, handle y, handle z) {
    if (!eq(array.attr("dtype").attr("kind"), nb::str("f"))) return;
    const int64_t cols = to_int64(item(array.attr("shape"), 1));
    std::vector<int64_t> used;
    nb::list names;
    auto use = [&](handle name) {
        names.append(name);
        int64_t c = named_column(name, cols);
        if (c >= 0) used.push_back(c);
    };
    use(x);
    use(y);
    if (is_str(z)) {
        use(z);
    } else {
        for (handle c : z) use(c);
    }
    if (used.empty()) return;
    View v = view(as_f64(array));
    const int64_t rows = v.shape[0];
    bool complete = false;
    without_gil([&] {
        const double *d = v.f64();
        for (int64_t r = 0; r < rows && !complete; ++r) {
            complete = true;
            for (int64_t c : used)
                if (std::isnan(d[r * cols + c])) {
                    complete = false;
                    break;
                }
        }
    });
    if (!complete)
        raise_message(g, ValueError(), "KORVEXTSLIBS1200E", {nb::repr(names), py_int(rows)});
}

// The array's columns as an Arrow record batch named "0", "1", ..., laid out
// as pandas lays out a DataFrame of the array for Arrow: one block in Arrow's
// memory holding the columns one after the other, each column a slice of it.
// The library then computes on the same layout, bit for bit, as from the
// DataFrame. Arrays of other element types go over column by column.
object arrow_table(const Globals &g, handle array, int64_t cols) {
    object np = g["np"], pa = import("pyarrow");
    object dtype = array.attr("dtype");
    object block;
    if (eq(dtype.attr("kind"), nb::str("f"))) {
        int64_t rows = to_int64(item(array.attr("shape"), 0));
        object memory = pa.attr("allocate_buffer")(
            py_int(rows * cols * to_int64(dtype.attr("itemsize"))));
        block = np.attr("frombuffer")(memory, "dtype"_a = dtype).attr("reshape")(py_int(cols),
                                                                                py_int(rows));
        np.attr("copyto")(block, array.attr("T"));
    } else {
        block = np.attr("ascontiguousarray")(array.attr("T"));
    }
    nb::list columns;
    for (int64_t c = 0; c < cols; ++c)
        columns.append(pa.attr("array")(item(block, c), "from_pandas"_a = true));
    return pa.attr("RecordBatch").attr("from_arrays")(columns, "names"_a = column_names(0, cols));
}

object call_linear_correlation(const Globals &g, handle array, handle x, handle y, handle z) {
    if (!is_instance(array, g["np"].attr("ndarray"))) fail_type(kNotNdarray);
    int64_t cols = to_int64(item(array.attr("shape"), 1));
    check_complete_row(g, array, x, y, z);
    object table = arrow_table(g, array, cols);
    object test = g["LinearCorrelation"](table);
    Py_ssize_t nz = length(z);
    if (nz == 1) return test.attr("pvalue")(x, y, item(z, 0));
    if (nz >= 2) return test.attr("pvalue")(x, y, z);
    return test.attr("pvalue")(x, y);
}

object run_test(const Globals &g, handle self, handle x, handle y, handle z, handle tau_max) {
    int64_t N = to_int64(self.attr("N")), T = to_int64(self.attr("T"));
    int64_t xi = index_in(g, x, N, kBadX), yi = index_in(g, y, N, kBadY);
    object zl = nb::borrow(z);
    if (nb::isinstance<nb::tuple>(z)) zl = builtin("list")(z);
    if (!is_list(zl)) fail_type(kBadZ);
    std::vector<int64_t> zi;
    for (handle c : zl) zi.push_back(index_in(g, c, N, kBadZ));
    if (!is_integer(g, tau_max)) fail_type(kBadTau);
    if (to_int64(tau_max) < 1) fail(kBadTau);
    const int64_t tau = to_int64(tau_max);

    // Design column k holds series source[k] at time t - lag[k]; row r is time r + tau.
    std::vector<int64_t> source{xi, yi}, lag{tau, 0};
    for (int64_t i = 1; i <= tau; ++i) {
        source.push_back(yi);
        lag.push_back(i);
    }
    for (int64_t c : zi)
        for (int64_t i = 1; i <= tau; ++i) {
            source.push_back(c);
            lag.push_back(i);
        }
    const int64_t cols = (int64_t)source.size(), k = cols - 2;
    const int64_t rows = T > tau ? T - tau : 0;
    if (rows - 2 - k < 1)
        raise_message(g, ValueError(), "KORVEXTSLIBS0400E",
                      {py_int(rows), py_int(tau), py_int(rows - 2 - k), py_int(k)});

    object np = g["np"];
    nb::list offsets, series;
    for (int64_t c = 0; c < cols; ++c) {
        offsets.append(py_int(tau - lag[c]));
        series.append(py_int(source[c]));
    }
    object at = np.attr("arange")(py_int(rows)).attr("reshape")(-1, 1).attr("__add__")(
        np.attr("asarray")(offsets));
    object design = item(self.attr("data"), nb::make_tuple(at, np.attr("asarray")(series)));
    return call_linear_correlation(g, design, nb::str("0"), nb::str("1"), column_names(2, cols));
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
             "Raises\n------\nAssertionTypeError\n    Not a numpy ndarray (an AssertionError and a TypeError).\n"
             "AssertionValueError\n    Not two-dimensional (an AssertionError and a ValueError).\n")
        .def("run_test", {arg("x"), arg("y"), arg("z"), arg("tau_max", 1)},
             [g](handle self, handle x, handle y, handle z, handle tau) {
                 return run_test(g, self, x, y, z, tau);
             },
             "p-value that the past of x says nothing of y given the past of y and z.\n\n"
             "Parameters\n----------\nx, y : int\n    Column indices of the cause and the target.\n"
             "z : list or tuple of int\n    Conditioning series.\ntau_max : int, default 1\n"
             "    The lag.\n\nReturns\n-------\nfloat\n"
             "    LinearCorrelation's p-value of the lagged design.\n\n"
             "Raises\n------\nAssertionTypeError\n    An index, z or tau_max of the wrong kind.\n"
             "AssertionValueError\n    An index or tau_max out of range.\n"
             "ValueError\n    Too few time points for the test, or no time point at which "
             "every tested series has a value.\n")
        .def("call_pnb_linear_correlation", {arg("array_tested"), arg("x"), arg("y"), arg("z")},
             [g](handle, handle a, handle x, handle y, handle z) {
                 return call_linear_correlation(g, a, x, y, z);
             },
             "p-value of LinearCorrelation on a table of the array's columns named \"0\", "
             "\"1\", ... (an Arrow record batch)\n\nParameters\n----------\narray_tested : numpy.ndarray\n"
             "x, y : str\n    Tested column names.\nz : list of str\n    Conditioning names.\n\n"
             "Raises\n------\nAssertionTypeError\n    array_tested is not a numpy ndarray.\n"
             "ValueError\n    A float table whose tested columns have no row "
             "without a missing value.\n");
    c.finish();
}
