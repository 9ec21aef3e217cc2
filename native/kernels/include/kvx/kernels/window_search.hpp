// Locating windows of a given time length in an array of times, and the walk
// over a database partition that picks the windows a query is compared with.
//
// Times are seconds, one per row, ascending. A window is an inclusive row
// range [start, end] with start < end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx::kernels {

enum class WindowStatus {
    found,
    none,       // start row not below end row
    refused,    // span outside the tolerance
    too_short,  // fewer than two times
    disorder,   // t[1] < t[0] while both are above 0
};

struct WindowFind {
    WindowStatus status;
    int64_t start = -1, end = -1;
};

// Index of the time nearest to x (smallest |t[i] - x|, the lowest index on
// ties); `sorted` lets it search by bisection. n >= 1.
int64_t nearest_time(const double *t, std::size_t n, double x, bool sorted);

// True when t is non-decreasing.
bool is_ascending(const double *t, std::size_t n);

// The window ending nearest to end_time: end = nearest_time(end_time), start =
// nearest_time(end_time - length). With a tolerance (has_tol), the window is
// refused when (t[end] - t[start]) / length lies outside [1 - tol, 1 + tol].
// Only the first two times are checked for order.
WindowFind find_window(const double *t, std::size_t n, double end_time, double length,
                       double tol, bool has_tol, bool sorted);

struct WalkSettings {
    double query_start, query_end;  // times of the query window's first and last rows
    double length;                  // window length in seconds
    double tol;                     // tolerance of the database windows
    bool has_tol;
    std::size_t step;               // between candidate window ends, >= 1
};

struct Walk {
    std::vector<std::pair<int64_t, int64_t>> windows;  // in candidate order
    WindowStatus status = WindowStatus::found;  // disorder: the walk stopped there
    double disorder_t0 = 0, disorder_t1 = 0;    // the two times out of order
    bool refused = false;                       // some window failed the tolerance
    double first_refused_end = 0;               // end time of the first such window
};

// The windows of one partition (n rows of times t) that a query is compared
// with. Candidate ends are rows 0, step, 2 step, ...; a candidate at time c is
// skipped when c is 0, when c - length falls before t[0], or when c - length
// or c lies within [query_start, query_end]. The first window is located over
// the whole partition; once one is found, later ones only among the rows from
// its start to the candidate. A window equal to the current one, or holding
// fewer than three rows, is not emitted. A partition of fewer than two rows
// has no window.
Walk walk_partition(const double *t, std::size_t n, const WalkSettings &s);

}  // namespace kvx::kernels
