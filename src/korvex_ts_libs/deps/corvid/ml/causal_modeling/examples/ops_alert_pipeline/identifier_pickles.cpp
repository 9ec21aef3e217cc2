/*
 * Turns one dataset's pickled identifier bytes into a Python list. Nothing is read unless
 * allow_pickle is set. A pickle UnpicklingError from restricted_load becomes a ValueError naming
 * the key and path, while other errors propagate unchanged. A numpy array is converted through
 * tolist, and any other value that is not a list is rejected.
 */
#include "identifier_pickles.hpp"

namespace kvx::alerts {

object unpickle_identifier_rows(const Globals &g, handle raw, handle key, handle path, bool allow_pickle) {
    if (!allow_pickle) raise_message(g, ValueError(), "KORVEXTSLIBS1352E", {nb::borrow(key), nb::borrow(path)});
    object value;
    try {
        value = restricted_load(raw);
    } catch (nb::python_error &e) {
        if (!e.matches(import("pickle").attr("UnpicklingError"))) throw;
        raise_message(g, ValueError(), "KORVEXTSLIBS1354E",
                      {nb::borrow(key), nb::borrow(path), builtin("str")(nb::borrow(e.value()))});
    }
    if (is_instance(value, import("numpy").attr("ndarray"))) value = value.attr("tolist")();
    if (!is_list(value))
        raise_message(g, ValueError(), "KORVEXTSLIBS1353E",
                      {nb::borrow(key), nb::borrow(path), builtin("type")(value).attr("__name__")});
    return value;
}

}  // namespace kvx::alerts
