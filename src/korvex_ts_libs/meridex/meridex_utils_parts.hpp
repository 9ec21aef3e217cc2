// What the sources of meridex_utils share: the method bodies of MeridexUtils,
// registered in meridex_utils.cpp.
#pragma once

#include <kvx/runtime.hpp>

namespace meridex {

using kvx::Globals;
using kvx::handle;
using kvx::object;

// Season detection and training sizes (meridex_utils_seasons.cpp)
object get_regular_season_periodicity(const Globals &g, handle X, handle md_context,
                                      handle sub_season_percent_delta, handle max_num_seasons);
object get_init_samples(handle cls, handle X, handle md_context, handle init_perc,
                        handle upper_limit, handle lower_limit);
object get_bats_init_samples(handle num_data_samples, handle all_seasson_lens);
object get_arima_init_size(handle trial_ind, handle data_len);

// Time-ordered train/test splits (meridex_utils_splits.cpp)
object ts_train_test_split(const Globals &g, handle X, handle y, handle ts_icol_loc,
                           handle test_size, handle random_state);
object ts_train_test_splits(const Globals &g, handle cls, handle X, handle y, handle ts_icol_loc,
                            handle n_splits);

}  // namespace meridex
