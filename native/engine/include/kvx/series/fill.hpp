// Filling missing (NaN) cells of one series column from its known cells. Ticks may come in
// any order and repeat; each missing cell is filled from the known cells by tick.
//
//   linear   between the nearest known neighbours; the nearest known value at the ends
//   cubic    natural cubic spline through the known points; `value` outside their range or
//            with fewer than two points
//   nearest  the closest known tick (ties: the earlier)
//   prev     the last known value at or before the tick, else `value`
//   next     the first known value at or after the tick, else `value`
//   fill     the constant `value`
// With no known cell at all: NaN for linear and nearest, `value` for the others.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kvx {

enum class FillKind : unsigned char { Linear, Cubic, Nearest, Prev, Next, Fill };

struct FillInterpolator {
    FillKind kind = FillKind::Linear;
    double value = 0.0;  // fill_value, default_value or the constant
};

std::string_view fill_kind_name(FillKind kind);

// Writes the filled column to out (n cells; may alias values). Known cells are copied.
void fill_missing(const FillInterpolator &how, const double *ticks, const double *values, std::size_t n, double *out);

// Natural cubic spline through (x, y), x strictly increasing, n >= 2.
class NaturalSpline {
public:
    NaturalSpline(std::vector<double> x, std::vector<double> y);
    // Inside [x0, x_{n-1}]: the spline; outside: the line of the end slope.
    double operator()(double t) const;
    double lo() const { return x_.front(); }
    double hi() const { return x_.back(); }

private:
    std::vector<double> x_, y_, m_;  // m_: second derivatives at the knots
};

}  // namespace kvx
