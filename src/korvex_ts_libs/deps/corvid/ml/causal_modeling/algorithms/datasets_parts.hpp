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

// The first `width` values of the vectors of a column, for the records listed
// in `records` (positions into `vectors`): rows[i] points into the vector
// itself when it is a contiguous float64 array, else into `store`, which
// receives a converted copy. Valid while the column and `store` live. A
// vector shorter than width raises IndexError; longer ones are cut.
struct VectorRows {
    std::vector<const double *> rows;
    std::vector<std::vector<double>> store;
    std::vector<object> keep;  // the column's arrays the rows point into
};
void vector_rows(const Globals &g, handle vectors, const std::vector<int64_t> &records, size_t width,
                 VectorRows &out);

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
