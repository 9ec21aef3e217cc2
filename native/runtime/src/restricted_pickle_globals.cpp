// The globals a plain-data pickle may name: a table of exact (module, name)
// entries. A name outside it is refused before its module is imported, and
// what an entry names must be a class, a function or one of pandas' missing-
// value constants; a module object is never handed out.
#include "restricted_pickle.hpp"

#include <string_view>
#include <utility>

namespace kvx::plain_pickle {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Builtin values, datetime values, numpy arrays, dtypes and scalars, and the
// arrow calls pandas' text columns pickle through.
constexpr Entry kPlain[] = {
    {"builtins", "list"},       {"builtins", "tuple"},     {"builtins", "dict"},
    {"builtins", "set"},        {"builtins", "frozenset"}, {"builtins", "bytearray"},
    {"builtins", "bytes"},      {"builtins", "str"},       {"builtins", "int"},
    {"builtins", "float"},      {"builtins", "bool"},      {"builtins", "complex"},
    {"builtins", "slice"},      {"builtins", "object"},    {"builtins", "getattr"},
    {"collections", "OrderedDict"}, {"collections", "defaultdict"}, {"copyreg", "_reconstructor"},
    {"_codecs", "encode"},      {"datetime", "datetime"},  {"datetime", "date"},
    {"datetime", "time"},       {"datetime", "timedelta"}, {"datetime", "timezone"},
    {"zoneinfo", "ZoneInfo"},   {"numpy", "ndarray"},      {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"}, {"numpy._core.multiarray", "scalar"},
    {"numpy.core.multiarray", "_reconstruct"},  {"numpy.core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},     {"numpy.core.numeric", "_frombuffer"},
    {"pyarrow.lib", "_restore_array"}, {"pyarrow.lib", "type_for_alias"},
    {"pyarrow.lib", "py_buffer"},      {"pyarrow.lib", "chunked_array"},
    // what pandas' DateOffset holds: a relative step, perhaps to a weekday
    {"dateutil.relativedelta", "relativedelta"}, {"dateutil._common", "weekday"},
    {"dateutil.relativedelta", "weekday"},
};

// pandas' frames, series, indexes, arrays, dtypes, block managers, time values
// and offsets, and the unpickle helpers their pickles call: each under its
// public name and under the module that defines it (files of earlier pandas
// versions name that one).
constexpr Entry kPandas[] = {
    // frames, series, indexes
    {"pandas", "DataFrame"},            {"pandas.core.frame", "DataFrame"},
    {"pandas", "Series"},               {"pandas.core.series", "Series"},
    {"pandas", "Index"},                {"pandas.core.indexes.base", "Index"},
    {"pandas", "RangeIndex"},           {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas", "MultiIndex"},           {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas", "DatetimeIndex"},        {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas", "TimedeltaIndex"},       {"pandas.core.indexes.timedeltas", "TimedeltaIndex"},
    {"pandas", "PeriodIndex"},          {"pandas.core.indexes.period", "PeriodIndex"},
    {"pandas", "CategoricalIndex"},     {"pandas.core.indexes.category", "CategoricalIndex"},
    {"pandas", "IntervalIndex"},        {"pandas.core.indexes.interval", "IntervalIndex"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.indexes.timedeltas", "_new_TimedeltaIndex"},
    {"pandas.core.indexes.interval", "_new_IntervalIndex"},
    // block managers and blocks
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas._libs.internals", "_unpickle_block"},
    // arrays
    {"pandas", "Categorical"},          {"pandas.arrays", "Categorical"},
    {"pandas.core.arrays.categorical", "Categorical"},
    {"pandas.arrays", "DatetimeArray"}, {"pandas.core.arrays.datetimes", "DatetimeArray"},
    {"pandas.arrays", "TimedeltaArray"}, {"pandas.core.arrays.timedeltas", "TimedeltaArray"},
    {"pandas.arrays", "PeriodArray"},   {"pandas.core.arrays.period", "PeriodArray"},
    {"pandas.arrays", "IntegerArray"},  {"pandas.core.arrays.integer", "IntegerArray"},
    {"pandas.arrays", "FloatingArray"}, {"pandas.core.arrays.floating", "FloatingArray"},
    {"pandas.arrays", "BooleanArray"},  {"pandas.core.arrays.boolean", "BooleanArray"},
    {"pandas.arrays", "StringArray"},   {"pandas.core.arrays.string_", "StringArray"},
    {"pandas.arrays", "ArrowStringArray"}, {"pandas.core.arrays.string_arrow", "ArrowStringArray"},
    {"pandas.arrays", "ArrowExtensionArray"}, {"pandas.core.arrays.arrow.array", "ArrowExtensionArray"},
    {"pandas.arrays", "IntervalArray"}, {"pandas.core.arrays.interval", "IntervalArray"},
    {"pandas.arrays", "NumpyExtensionArray"}, {"pandas.core.arrays.numpy_", "NumpyExtensionArray"},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    // dtypes
    {"pandas", "CategoricalDtype"},     {"pandas.core.dtypes.dtypes", "CategoricalDtype"},
    {"pandas", "DatetimeTZDtype"},      {"pandas.core.dtypes.dtypes", "DatetimeTZDtype"},
    {"pandas", "PeriodDtype"},          {"pandas.core.dtypes.dtypes", "PeriodDtype"},
    {"pandas", "IntervalDtype"},        {"pandas.core.dtypes.dtypes", "IntervalDtype"},
    {"pandas", "SparseDtype"},          {"pandas.core.dtypes.dtypes", "SparseDtype"},
    {"pandas", "ArrowDtype"},           {"pandas.core.dtypes.dtypes", "ArrowDtype"},
    {"pandas", "StringDtype"},          {"pandas.core.arrays.string_", "StringDtype"},
    {"pandas", "BooleanDtype"},         {"pandas.core.arrays.boolean", "BooleanDtype"},
    {"pandas", "Int8Dtype"},            {"pandas.core.arrays.integer", "Int8Dtype"},
    {"pandas", "Int16Dtype"},           {"pandas.core.arrays.integer", "Int16Dtype"},
    {"pandas", "Int32Dtype"},           {"pandas.core.arrays.integer", "Int32Dtype"},
    {"pandas", "Int64Dtype"},           {"pandas.core.arrays.integer", "Int64Dtype"},
    {"pandas", "UInt8Dtype"},           {"pandas.core.arrays.integer", "UInt8Dtype"},
    {"pandas", "UInt16Dtype"},          {"pandas.core.arrays.integer", "UInt16Dtype"},
    {"pandas", "UInt32Dtype"},          {"pandas.core.arrays.integer", "UInt32Dtype"},
    {"pandas", "UInt64Dtype"},          {"pandas.core.arrays.integer", "UInt64Dtype"},
    {"pandas", "Float32Dtype"},         {"pandas.core.arrays.floating", "Float32Dtype"},
    {"pandas", "Float64Dtype"},         {"pandas.core.arrays.floating", "Float64Dtype"},
    // time values and missing values
    {"pandas", "Timestamp"},            {"pandas._libs.tslibs.timestamps", "Timestamp"},
    {"pandas", "Timedelta"},            {"pandas._libs.tslibs.timedeltas", "Timedelta"},
    {"pandas", "Period"},               {"pandas._libs.tslibs.period", "Period"},
    {"pandas", "Interval"},             {"pandas._libs.interval", "Interval"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.nattype", "_nat_unpickle"},
    {"pandas", "NA"},                   {"pandas._libs.missing", "NA"},
    // date offsets, where pandas defines them and where it defined them before
    {"pandas", "DateOffset"},
    {"pandas._libs.tslibs.offsets", "DateOffset"},   {"pandas.tseries.offsets", "DateOffset"},
    {"pandas._libs.tslibs.offsets", "Day"},          {"pandas.tseries.offsets", "Day"},
    {"pandas._libs.tslibs.offsets", "Hour"},         {"pandas.tseries.offsets", "Hour"},
    {"pandas._libs.tslibs.offsets", "Minute"},       {"pandas.tseries.offsets", "Minute"},
    {"pandas._libs.tslibs.offsets", "Second"},       {"pandas.tseries.offsets", "Second"},
    {"pandas._libs.tslibs.offsets", "Milli"},        {"pandas.tseries.offsets", "Milli"},
    {"pandas._libs.tslibs.offsets", "Micro"},        {"pandas.tseries.offsets", "Micro"},
    {"pandas._libs.tslibs.offsets", "Nano"},         {"pandas.tseries.offsets", "Nano"},
    {"pandas._libs.tslibs.offsets", "Week"},         {"pandas.tseries.offsets", "Week"},
    {"pandas._libs.tslibs.offsets", "WeekOfMonth"},  {"pandas.tseries.offsets", "WeekOfMonth"},
    {"pandas._libs.tslibs.offsets", "LastWeekOfMonth"}, {"pandas.tseries.offsets", "LastWeekOfMonth"},
    {"pandas._libs.tslibs.offsets", "MonthEnd"},     {"pandas.tseries.offsets", "MonthEnd"},
    {"pandas._libs.tslibs.offsets", "MonthBegin"},   {"pandas.tseries.offsets", "MonthBegin"},
    {"pandas._libs.tslibs.offsets", "SemiMonthEnd"}, {"pandas.tseries.offsets", "SemiMonthEnd"},
    {"pandas._libs.tslibs.offsets", "SemiMonthBegin"}, {"pandas.tseries.offsets", "SemiMonthBegin"},
    {"pandas._libs.tslibs.offsets", "QuarterEnd"},   {"pandas.tseries.offsets", "QuarterEnd"},
    {"pandas._libs.tslibs.offsets", "QuarterBegin"}, {"pandas.tseries.offsets", "QuarterBegin"},
    {"pandas._libs.tslibs.offsets", "HalfYearEnd"},  {"pandas._libs.tslibs.offsets", "HalfYearBegin"},
    {"pandas._libs.tslibs.offsets", "YearEnd"},      {"pandas.tseries.offsets", "YearEnd"},
    {"pandas._libs.tslibs.offsets", "YearBegin"},    {"pandas.tseries.offsets", "YearBegin"},
    {"pandas._libs.tslibs.offsets", "BusinessDay"},  {"pandas.tseries.offsets", "BusinessDay"},
    {"pandas._libs.tslibs.offsets", "BusinessHour"}, {"pandas.tseries.offsets", "BusinessHour"},
    {"pandas._libs.tslibs.offsets", "BusinessMonthEnd"}, {"pandas.tseries.offsets", "BusinessMonthEnd"},
    {"pandas._libs.tslibs.offsets", "BusinessMonthBegin"}, {"pandas.tseries.offsets", "BusinessMonthBegin"},
    {"pandas._libs.tslibs.offsets", "BQuarterEnd"},  {"pandas.tseries.offsets", "BQuarterEnd"},
    {"pandas._libs.tslibs.offsets", "BQuarterBegin"}, {"pandas.tseries.offsets", "BQuarterBegin"},
    {"pandas._libs.tslibs.offsets", "BHalfYearEnd"}, {"pandas._libs.tslibs.offsets", "BHalfYearBegin"},
    {"pandas._libs.tslibs.offsets", "BYearEnd"},     {"pandas.tseries.offsets", "BYearEnd"},
    {"pandas._libs.tslibs.offsets", "BYearBegin"},   {"pandas.tseries.offsets", "BYearBegin"},
    {"pandas._libs.tslibs.offsets", "CustomBusinessDay"}, {"pandas.tseries.offsets", "CustomBusinessDay"},
    {"pandas._libs.tslibs.offsets", "CustomBusinessHour"}, {"pandas.tseries.offsets", "CustomBusinessHour"},
    {"pandas._libs.tslibs.offsets", "CustomBusinessMonthEnd"},
    {"pandas._libs.tslibs.offsets", "CustomBusinessMonthBegin"},
    {"pandas._libs.tslibs.offsets", "Easter"},       {"pandas.tseries.offsets", "Easter"},
    {"pandas._libs.tslibs.offsets", "FY5253"},       {"pandas.tseries.offsets", "FY5253"},
    {"pandas._libs.tslibs.offsets", "FY5253Quarter"}, {"pandas.tseries.offsets", "FY5253Quarter"},
};

// Names that files of earlier pandas versions use for what is now elsewhere
// (the moves pandas' own reader maps).
constexpr std::pair<Entry, Entry> kRenamed[] = {
    {{"pandas.core.internals.blocks", "new_block"}, {"pandas._libs.internals", "_unpickle_block"}},
    {{"pandas._libs.tslibs.nattype", "__nat_unpickle"}, {"pandas._libs.tslibs.nattype", "_nat_unpickle"}},
    {{"pandas.core.indexes.numeric", "Int64Index"}, {"pandas.core.indexes.base", "Index"}},
    {{"pandas.core.indexes.numeric", "UInt64Index"}, {"pandas.core.indexes.base", "Index"}},
    {{"pandas.core.indexes.numeric", "Float64Index"}, {"pandas.core.indexes.base", "Index"}},
    {{"pandas.core.arrays.sparse.dtype", "SparseDtype"}, {"pandas.core.dtypes.dtypes", "SparseDtype"}},
};

// Whether the exact pair (mod, name) is an entry of `table`. It scans every entry and compares
// both halves whole and case-sensitively, with no prefix or wildcard match, so the entry
// ("pandas.core.frame", "DataFrame") does not admit ("pandas.core", "DataFrame"). The
// array-reference template takes N from the table itself, so each constexpr table is passed
// without a separate size.
template <size_t N> bool listed(const Entry (&table)[N], std::string_view mod, std::string_view name) {
    for (const Entry &e : table)
        if (e.first == mod && e.second == name) return true;
    // Reached only when no entry matches. The caller then refuses the pair unless the other table
    // or the numpy dtype-class rule admits it.
    return false;
}

// numpy 2's per-kind dtype classes (numpy.dtypes.Float64DType, ...)
bool numpy_dtype_class(std::string_view mod, std::string_view name) {
    // The module must be exactly numpy.dtypes, and the name must be longer than the five letters
    // of the suffix. So "Float64DType" passes because its last five characters are "DType", while
    // "DType" alone and "Float64Dtype" (lower-case t) fail. Passing here only makes the name a
    // candidate: admitted_global still checks what the import yields.
    return mod == "numpy.dtypes" && name.size() > 5 && name.substr(name.size() - 5) == "DType";
}

}  // namespace

// Both strings are taken by value so that a renamed pair can overwrite them in place. The result
// is either the imported object or an invalid object, and nothing is imported for a pair that no
// table or rule admits.
object admitted_global(std::string mod, std::string name) {
    // The rename is applied before the tables are consulted, so an old name is admitted only
    // through its new one. For example, ("pandas.core.indexes.numeric", "Int64Index") becomes
    // ("pandas.core.indexes.base", "Index"), which kPandas lists. The loop does not stop at a
    // match, but no target in kRenamed is also a source, so at most one rename takes effect.
    for (const auto &[from, to] : kRenamed)
        if (from.first == mod && from.second == name) {
            // Both halves are replaced together, so the target pair is what the table check, the
            // import and the NA test below all see.
            mod = to.first;
            name = to.second;
        }
    // Computed once because it does two jobs: it admits the pair on the next line, and after the
    // import it selects the stricter check that the result is a dtype class rather than the
    // callable test.
    const bool numpy_class = numpy_dtype_class(mod, name);
    // Refusing here, before any import, means a module outside the tables never has its import
    // code run. For example, ("numpy", "load") is in no table, so it returns an invalid object and
    // numpy is not touched.
    if (!listed(kPlain, mod, name) && !listed(kPandas, mod, name) && !numpy_class) return object();
    // Stays invalid unless both the import and the attribute read succeed.
    object obj;
    // Only the import and the attribute read are guarded. The type, callable and NA checks below
    // run outside the try, so their errors are not turned into a quiet refusal.
    try {
        // The module is imported by its full dotted name, and `name` is read as a single attribute
        // of it. A listed pair that some installed library lacks raises here and is caught just
        // below.
        obj = import(mod.c_str()).attr(name.c_str());
    } catch (nb::python_error &e) {
        // Ordinary failures such as ImportError or AttributeError become a refusal on the next
        // line. Anything not derived from Exception, such as KeyboardInterrupt or SystemExit, is
        // rethrown so it is not mistaken for a missing name.
        if (!e.matches(PyExc_Exception)) throw;
        return object();  // a name this version of the library does not have
    }
    // A DType-suffixed name from numpy.dtypes is returned only if it is a class derived from
    // numpy.dtype. Any other object under such a name gives an invalid object. This branch returns
    // before the callable test, so that looser test never applies to these names.
    if (numpy_class)
        return PyType_Check(obj.ptr()) && PyObject_IsSubclass(obj.ptr(), import("numpy").attr("dtype").ptr()) == 1
                   ? obj
                   : object();
    // A listed name that is not callable, such as pandas' NA, falls through to the constant test
    // below.
    if (PyCallable_Check(obj.ptr())) return obj;  // a class or a function: a module is never callable
    // the one constant a table entry names: pandas' missing value
    if (name == "NA" && obj.ptr() == import("pandas._libs.missing").attr("NA").ptr()) return obj;
    // What remains is a listed name whose attribute is neither callable nor pandas' NA object
    // itself. The invalid object is the refusal the header's contract for admitted_global
    // describes.
    return object();
}

}  // namespace kvx::plain_pickle
