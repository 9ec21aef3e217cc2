/*
 * Finds time windows of a given length in a series of times and walks candidate window ends to
 * split the series into a list of windows. nearest_time maps a time to a row index, find_window
 * turns an end time and length into start and end rows and checks the span against a tolerance,
 * and walk_partition calls find_window at every step-th row, narrowing each search to rows from
 * the current window's start onward.
 */
#include "kvx/kernels/window_search.hpp"

#include <algorithm>
#include <cmath>

namespace kvx::kernels {

// Non-decreasing check; a NaN fails it because every comparison with NaN is false, and n below 2
// passes.
bool is_ascending(const double *t, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
        if (!(t[i - 1] <= t[i])) return false;
    return true;
}

int64_t nearest_time(const double *t, std::size_t n, double x, bool sorted) {
    // Linear scan; the strict < keeps the lowest index among equal distances. Both branches read
    // t[0], so n must be at least 1.
    if (!sorted) {
        std::size_t best = 0;
        double bd = std::fabs(t[0] - x);
        for (std::size_t i = 1; i < n; ++i) {
            double d = std::fabs(t[i] - x);
            if (d < bd) bd = d, best = i;
        }
        return static_cast<int64_t>(best);
    }
    // First index of a value: lower_bound, so equal times resolve to the lowest row.
    auto first_of = [&](double v) { return std::lower_bound(t, t + n, v) - t; };
    std::size_t i = static_cast<std::size_t>(first_of(x));
    if (i == 0) return 0;
    // x lies past every time: the first row holding the last value.
    if (i == n) return first_of(t[n - 1]);
    double left = x - t[i - 1], right = t[i] - x;
    // Ties go left: t = {0, 1, 1, 3} and x = 2 give i = 3, left = right = 1, so the result is
    // first_of(1) = 1.
    return left <= right ? first_of(t[i - 1]) : static_cast<int64_t>(i);
}

WindowFind find_window(const double *t, std::size_t n, double end_time, double length,
                       double tol, bool has_tol, bool sorted) {
    if (n < 2) return {WindowStatus::too_short};
    // Only the first two times are compared, and only when both are positive.
    if (t[1] < t[0] && t[1] > 0.0 && t[0] > 0.0) return {WindowStatus::disorder};
    int64_t end = nearest_time(t, n, end_time, sorted);
    int64_t start = nearest_time(t, n, end_time - length, sorted);
    if (start >= end) return {WindowStatus::none};
    if (has_tol) {
        double rel = (t[end] - t[start]) / length;
        // Span over length must lie within tol of 1: length 10 and tol 0.1 accept a span of 10.5
        // (1.05) and refuse 12 (1.2).
        if (rel > 1.0 + tol || rel < 1.0 - tol) return {WindowStatus::refused};
    }
    return {WindowStatus::found, start, end};
}

Walk walk_partition(const double *t, std::size_t n, const WalkSettings &s) {
    Walk w;
    if (n < 2) return w;
    // Computed once for the whole series; every slice of a non-decreasing series is non-decreasing
    // too.
    bool sorted = is_ascending(t, n);
    int64_t t1 = -1, t2 = -1;
    auto within = [&](double v) { return s.query_start <= v && v <= s.query_end; };
    for (std::size_t i = 0; i < n; i += s.step) {
        double c = t[i];
        if (c == 0.0) continue;
        if (c - s.length < t[0]) continue;
        // Ends whose window would start before the first time, or whose start or end time falls
        // inside the query range, are skipped.
        if (within(c - s.length) || within(c)) continue;
        // Until the first window is found the search covers the whole series; afterwards it covers
        // rows t1..i, so a later window never starts before the current one and its indices are
        // shifted back by t1.
        bool whole = t1 < 0;
        const double *base = whole ? t : t + t1;
        std::size_t len = whole ? n : i - static_cast<std::size_t>(t1) + 1;
        WindowFind f = find_window(base, len, c, s.length, s.tol, s.has_tol, sorted);
        if (f.status == WindowStatus::disorder) {
            w.status = WindowStatus::disorder;
            w.disorder_t0 = base[0];
            w.disorder_t1 = base[1];
            return w;
        }
        // Only the first refused end time is kept; the walk goes on.
        if (f.status == WindowStatus::refused && !w.refused) {
            w.refused = true;
            w.first_refused_end = c;
        }
        if (whole) {
            if (f.status != WindowStatus::found) continue;  // still no current window
            t1 = f.start;
            t2 = f.end;
        } else {
            if (f.status != WindowStatus::found) continue;  // keep the current window
            int64_t n1 = f.start + t1, n2 = f.end + t1;
            if (n1 == t1 && n2 == t2) continue;
            t1 = n1;
            t2 = n2;
        }
        // The current window still moves, but windows spanning fewer than 2 row steps are not
        // emitted.
        if (t2 - t1 < 2) continue;
        w.windows.emplace_back(t1, t2);
    }
    return w;
}

}  // namespace kvx::kernels
