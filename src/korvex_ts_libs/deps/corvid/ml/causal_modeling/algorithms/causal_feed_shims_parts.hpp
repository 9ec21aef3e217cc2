// What the sources of the causal_feed_shims module share.
#pragma once

#include <kvx/runtime.hpp>

#include <string>

namespace feeds {

using namespace kvx;

// "<prefix> (INFO): " and friends read the object's verbose_prefix.
std::string prefix_of(handle self);
// Print `text` ended by "\r" and flushed at once (progress lines).
void print_progress(const std::string &text);
// Progress lines of one phase over `total` items (none when total < 100).
void progress_lines(handle self, const char *phase, int64_t total);
// numpy.ndarray check as the assertions of this module make it.
bool is_ndarray(const Globals &g, handle obj);
// The catalogue error, its text headed by "<verbose_prefix> (ERROR): " (no
// heading when self is None).
[[noreturn]] void fail(const Globals &g, handle kind, handle self, const char *id,
                       std::vector<object> fill_ins = {});
// The checks the adapters state as assertions raise the runtime's assertion
// kinds (an AssertionError that is also a TypeError or a ValueError), and run
// under python -O too.
// AssertionTypeError unless `obj` is a numpy array: "<what> must be a numpy array; got <type>."
void require_ndarray(const Globals &g, handle self, handle obj, const char *what);
// AssertionValueError unless `a` and `b` have the same length.
void require_same_length(const Globals &g, handle self, const char *a_name, handle a,
                         const char *b_name, handle b);
// AssertionValueError unless the padding object's shape is that of one `what` ("event", "sample").
void require_pad_shape(const Globals &g, handle self, handle pad, handle shape, const char *what);

// Rows of `d` (first axis) laid out as the int64 index array `idx`, with the
// padding row `pad` (None: no -1 may occur) where idx is -1; the result has
// the common type of d and pad. IndexError for an index outside d.
object gather(const Globals &g, handle d, handle idx, handle pad);

// timeStampedToTimeEquidistant
void aligner_init(handle self, handle time_resolution, handle padding_object,
                  handle reconciliation_func, handle bucket_assignment_func, handle verbose);
object aligner_transform(const Globals &g, handle self, handle events, handle timestamp_list,
                         handle drop_n);
object aligner_transform_ts(const Globals &g, handle self, handle event_ts, handle drop_n);
object align(const Globals &g, handle self, handle event_list, handle timestamp_list,
             handle drop_n);
object reconcile_nearest(const Globals &g, handle target, handle candidates, handle timestamps);
int64_t bucket_causal(handle grid, handle timestamp);
int64_t bucket_nearest(handle grid, handle timestamp);
object sort_events_by_time(const Globals &g, handle events, handle timestamps);
bool is_sorted_ascending(const Globals &g, handle x);
void register_grid_view(handle m);
// The series class of the time-series package, looked up at call time.
object timeseries_class(const Globals &g);

// timeEquidistantToWindowed
object windows_fit(const Globals &g, handle cls, handle self, handle x, handle zeroobj,
                   handle dropz, handle drop_non_head, handle drop_non_tail);
object grep_data_by_index(const Globals &g, handle self, handle d, handle idx, handle zeroobj);
object drop_full_pad_windows(const Globals &g, handle self, handle d, handle zeroobj, handle idx);
object drop_nth_windows(const Globals &g, handle self, handle d, handle n, handle zeroobj,
                        handle idx);
object drop_all_zero_windows(const Globals &g, handle cls, handle self, handle idx);

// staticPCAEmbedder
void pca_init(const Globals &g, handle self, handle orig_dim, handle proj_dim, handle standardize,
              handle verbose);
object pca_flatten_fit_transform(const Globals &g, handle self, handle X, handle do_fit);
void pca_save(const Globals &g, handle self, handle f);
void pca_load(const Globals &g, handle self, handle f, handle legacy_pickle);
void pca_dump_params(const Globals &g, handle self, handle f);
void pca_load_params(const Globals &g, handle self, handle f, handle legacy_pickle);

}  // namespace feeds
