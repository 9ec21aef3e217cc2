// What the sources of the lag_tensors module share.
//
//   lag_tensors_tables.cpp     validated tables, window geometry, gathering
//   lag_tensors_windows.cpp    base blocks and the Flatten layouts
//   lag_tensors_per_column.cpp per-column rows of the target variants
//   lag_tensors_inverse.cpp    inverse mappings of the target variants
//   lag_tensors_exogenous.cpp  the exogenous variants (classes)
//   lag_tensors_feature_engine.cpp  the window feature engine
//   lag_tensors_features.cpp   the window feature classes (lag_tensors_features.hpp)
//   lag_tensors_docs.cpp       documentation texts
//   lag_tensors.cpp            module start-up, base, Flatten and target classes
#pragma once

#include <kvx/runtime.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace lag_tensors {

using kvx::Globals;
using kvx::handle;
using kvx::object;
using kvx::View;
namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Tables and window geometry (lag_tensors_tables.cpp)

struct Table {
    object arr;  // C-contiguous numpy array; read only
    View v;
    int64_t rows = 0, cols = 0;
    object dtype() const { return arr.attr("dtype"); }
};

object f64_dtype();
// The shape of a table as given: its own `shape`, or that of numpy's reading
// of it (a nested list, an array-like).
object shape_of(handle X);
// A C-contiguous table in the machine's byte order (sparse input in its dense form).
Table table_of(object arr);
// The table in another element type (a one-pass conversion).
Table as_dtype(const Table &t, handle dtype);

// Remembers scikit-learn's check_array and check_is_fitted as bound at import (see tables.cpp).
void remember_check_array(const Globals &g);
bool validated_natively(const Globals &g, handle data, Table &out);
// fit's validation: the column count of the validated table.
object fitted_column_count(const Globals &g, handle self, handle X);

bool has_skip(handle self);

// An exact Flatten's state is read from the object's own dictionary first:
// no class of it defines these names as data descriptors, so this is what
// attribute access gives, without the walk over the classes that a cold
// look-up makes. Other objects, and names not in the dictionary, are read
// the ordinary way.
object state(handle self, const char *name);
bool has_state(handle self, const char *name);
// Sets an attribute; on an exact Flatten straight into its dictionary.
void set_state(handle self, const char *name, handle value);
// Remembers Flatten and the methods of Flatten and TimeTensorTransformer that
// a transform may call straight (at module start-up, once both classes exist).
void remember_flatten(handle flatten, handle time_tensor_transformer);
// Whether self is an exact Flatten on which self.<name> is, untouched, the
// method remembered for it: its body may then be called directly.
bool kept_method(handle self, const char *name);

// The bodies of TimeTensorTransformer's checks (lag_tensors.cpp).
void time_tensor_meta_check(const Globals &g, handle self, handle data_shape);
void time_tensor_window_check(const Globals &g, handle self);
// Lag indices of the lag lists in `lookback_win` are 1 or more: lag l reads the
// row l steps before the window end point (KORVEXTSLIBS0209E otherwise).
void check_lag_lists(const Globals &g, handle lookback_win);

// A validated table and its window geometry.
struct Prepared {
    Table t;
    bool windowed = false;  // largest look-back above 0; otherwise no-windowing mode
    int64_t L = 0, H = 0, first_end = 0, n = 0;
};
Prepared prepare(const Globals &g, handle self, handle X, bool legacy);

// The array library's IndexError for an index outside an axis.
[[noreturn]] void out_of_bounds(int64_t index, int64_t axis, int64_t size);
// Column indices, negative ones counted from the end; outside: IndexError.
std::vector<int64_t> columns_of(handle list, int64_t n_cols);
// Target or look-ahead columns of a cut (unread in the no-windowing mode).
std::vector<int64_t> window_columns(handle self, const char *name, const Prepared &p);

// Output slots as (row offset from the window end point, column).
struct Slots {
    std::vector<int64_t> row, col;
    void reserve(size_t n) {
        row.reserve(n);
        col.reserve(n);
    }
    void add(int64_t r, int64_t c) {
        row.push_back(r);
        col.push_back(c);
    }
    size_t size() const { return row.size(); }
};

void check_rows(const Globals &g, int64_t lo_off, int64_t hi_off, int64_t first_end, int64_t n,
                int64_t rows);
object gather(const Globals &g, const Table &t, const Slots &s, int64_t first_end, int64_t n,
              const std::vector<Py_ssize_t> &shape, handle dtype);
[[noreturn]] void reshape_error(const Globals &g, int64_t size, int64_t width);

// ---------------------------------------------------------------------------
// Base blocks and Flatten layouts (lag_tensors_windows.cpp)

std::pair<object, object> base_blocks(const Globals &g, const Prepared &p,
                                      const std::vector<int64_t> &fc,
                                      const std::vector<int64_t> &tc);
object base_lookahead(const Globals &g, const Prepared &p, const std::vector<int64_t> &ac);
std::pair<object, object> flatten_current(const Globals &g, handle self, handle X);
std::pair<object, object> flatten_legacy(const Globals &g, handle self, handle X);

// ---------------------------------------------------------------------------
// Per-column rows (lag_tensors_per_column.cpp)

// The statistics a target variant keeps from one transform, each a W*C x 1
// column (absent ones are null handles).
struct Stats {
    object last, mean, std;
    // As a dict keyed by the attribute names transform stores them under.
    nb::dict as_dict() const;
    // Stored as those attributes on the object.
    void store_on(handle self) const;
};

struct PerColumnPair {
    object xt, yt;
    Stats stats;
};

PerColumnPair localized_transform(const Globals &g, handle self, handle X);
PerColumnPair difference_transform(const Globals &g, handle self, handle X);
PerColumnPair normalized_transform(const Globals &g, handle self, handle X);
PerColumnPair difference_normalized_transform(const Globals &g, handle self, handle X);

// ---------------------------------------------------------------------------
// Inverse mappings (lag_tensors_inverse.cpp)

// Predictions in row-major order as rows of pred_win values (one column for 1).
object prediction_rows(handle self, handle y);
// Predictions times the scale, plus the shift and the last value, each stored
// column applied to its row; null handles are skipped. Row counts broadcast:
// equal counts pair up, a single row on either side meets every row of the other.
object inverse_apply(const Globals &g, handle self, handle y, handle scale, handle shift,
                     handle last);

// ---------------------------------------------------------------------------
// Classes defined in other sources

// Adds _apply_custom_transformer_func and _apply_transformer_func to TimeTensorTransformer.
void add_feature_methods(kvx::Class &time_tensor_transformer, const Globals &g);
// Creates WaveletFeatures ... RandomTimeSeriesFeatures (after Flatten, before NormalizedFlatten).
void define_feature_classes(handle module, const Globals &g);

struct XKind {
    const char *name;
    const char *doc;
    const char *inner_class;
    const char *inner_attr;
    bool look_ahead;            // takes look_ahead_fcol_index
    bool window_check_first;    // declares _check_window_params before _check_meta_data
};
void define_x_variant(handle module, const Globals &g, const XKind &kind);

// ---------------------------------------------------------------------------
// Documentation texts (lag_tensors_docs.cpp)

namespace doc {
extern const char *const time_tensor, *const flatten, *const normalized, *const difference,
    *const difference_x, *const difference_normalized, *const localized, *const localized_x,
    *const normalized_x;
extern const char *const fit, *const transform_triple, *const n_transform, *const o_transform,
    *const flatten_transform, *const new_transform, *const old_transform;
extern const char *const localized_transform, *const difference_transform,
    *const normalized_transform, *const difference_normalized_transform;
extern const char *const localized_inverse, *const difference_inverse, *const normalized_inverse,
    *const difference_normalized_inverse;
extern const char *const transform_stats, *const inverse_transform_stats, *const x_transform_stats,
    *const x_inverse_transform_stats;
extern const char *const x_fit, *const x_transform, *const x_inverse;
extern const char *const features_transform, *const random_transform,
    *const random_predict_transform, *const random_features_fit,
    *const random_features_transform, *const random_features_predict_transform;
}  // namespace doc

}  // namespace lag_tensors
