/*
 * Counts the NaN entries of a column; infinities are not counted.
 */
#include <kvx/series/series.hpp>

#include <cmath>

namespace kvx {

std::size_t count_nan(const std::vector<double> &column) {
    std::size_t n = 0;
    for (double v : column) n += std::isnan(v) ? 1 : 0;
    return n;
}

}  // namespace kvx
