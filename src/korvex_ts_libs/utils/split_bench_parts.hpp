// What the sources of the holdout-splitting module share: the six checks the
// driver calls and a few small comparisons.
#pragma once

#include <kvx/runtime.hpp>

namespace split_bench {

using namespace kvx;

// a <op> b with the interpreter's rich comparison (Py_LT, Py_LE, Py_GT, ...).
bool compare(handle a, int op, handle b);
bool compare(handle a, int op, double b);

// " in the training data" for 1, " in the holdout data" for 2, "" otherwise.
object part_suffix(handle df_type);

// Time stamps (split_bench_time.cpp).
void parse_time_col(const Globals &g, handle data_df, handle time_col, handle df_type);
void validate_time_interval(const Globals &g, handle df, handle time_col, handle warn_msg,
                            handle df_type);
void validate_time(const Globals &g, handle train_df, handle holdout_df, handle time_col);

// Sizes and columns (split_bench_checks.cpp).
object validate_data_len(const Globals &g, handle tshirt_size, handle df, handle warn_msg);
object validate_holdout_len(const Globals &g, handle df, handle holdout_df, handle holdout_size,
                            handle warn_msg);
void validate_training_holdout_metadata(const Globals &g, handle df, handle holdout_df);

}  // namespace split_bench
