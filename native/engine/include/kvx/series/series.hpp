// A time series held by the engine: ticks and one or more value columns in row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx {

struct Series {
    std::vector<double> ticks;                 // row order kept, duplicates allowed
    std::vector<std::vector<double>> columns;  // each ticks.size() long

    std::size_t size() const { return ticks.size(); }
};

// Number of NaN cells of a column.
std::size_t count_nan(const std::vector<double> &column);

}  // namespace kvx
