// What the sources of the datasets module share.
#pragma once

#include <kvx/kernels/json_lines.hpp>
#include <kvx/runtime.hpp>

#include <vector>

namespace sockshop {

using namespace kvx;

// The records of a JSON-lines file (read as UTF-8, blank lines skipped) as a
// data frame: one row per record in file order, one column per key in
// first-seen order. A vector of numbers becomes a float64 array (rows of one
// block when every record has one of the same length).
object read_json_lines_frame(const Globals &g, handle path);

// Rows of `width` values from a column of vectors, for the records listed in
// `records` (positions into `vectors`), packed into out[i * width ..]. A vector
// shorter than width raises IndexError; longer ones are cut.
void pack_vectors(handle vectors, const std::vector<int64_t> &records, size_t width, double *out);

// The wide table's key groups over a column of time-stamp values (integral
// values grouped as int64, others as float64; missing values in no group).
kvx::kernels::KeyGroups group_stamps(const Globals &g, handle stamps);

// str() of each group's time-stamp value.
object stamp_texts(const Globals &g, handle stamps, const kvx::kernels::KeyGroups &groups);

// Test side
object create_test_dataframe(const Globals &g, handle self);
object generate_test_data(const Globals &g, handle self);
object create_error_dataframe(const Globals &g, handle self);

}  // namespace sockshop
