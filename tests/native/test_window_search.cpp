#include "check.hpp"

#include <kvx/kernels/window_search.hpp>

#include <utility>
#include <vector>

using namespace kvx::kernels;

int main() {
    // Nearest time, lowest index on ties, bisection and scan alike.
    std::vector<double> t = {100, 200, 200, 300};
    for (bool sorted : {true, false}) {
        CHECK(nearest_time(t.data(), 4, 200, sorted) == 1);
        CHECK(nearest_time(t.data(), 4, 250, sorted) == 1);
        CHECK(nearest_time(t.data(), 4, 251, sorted) == 3);
        CHECK(nearest_time(t.data(), 4, -5, sorted) == 0);
        CHECK(nearest_time(t.data(), 4, 900, sorted) == 3);
    }
    CHECK(is_ascending(t.data(), 4) && !is_ascending(std::vector<double>{2, 1}.data(), 2));

    // Windows: found, none, refused by the tolerance (bounds accepted), too short, disorder.
    std::vector<double> u = {100, 200, 300, 400};
    WindowFind f = find_window(u.data(), 4, 400, 300, 0.3, true, true);
    CHECK(f.status == WindowStatus::found && f.start == 0 && f.end == 3);
    f = find_window(u.data(), 4, 350, 100, 0.3, true, true);
    CHECK(f.status == WindowStatus::found && f.start == 1 && f.end == 2);
    CHECK(find_window(u.data(), 4, 400, 40, 0.3, true, true).status == WindowStatus::none);
    std::vector<double> v = {0, 210, 500}, w = {0, 209, 500};
    CHECK(find_window(v.data(), 3, 210, 300, 0.3, true, true).status == WindowStatus::found);
    CHECK(find_window(w.data(), 3, 209, 300, 0.3, true, true).status == WindowStatus::refused);
    CHECK(find_window(w.data(), 3, 209, 300, 0.0, false, true).status == WindowStatus::found);
    CHECK(find_window(u.data(), 1, 100, 10, 0.3, true, true).status == WindowStatus::too_short);
    std::vector<double> bad = {200, 100, 300}, zero = {200, 0, 300};
    CHECK(find_window(bad.data(), 3, 300, 100, 0.3, true, false).status == WindowStatus::disorder);
    CHECK(find_window(zero.data(), 3, 300, 100, 0.3, true, false).status == WindowStatus::found);

    // The walk over 0, 60, ..., 1140 (20 rows) with 180 s windows, the query spanning
    // [600, 780]: a window ends at every row whose window starts at or after the first
    // time; no window starts or ends inside the query's span.
    std::vector<double> grid;
    for (int i = 0; i < 20; ++i) grid.push_back(60.0 * i);
    grid[0] = 30;  // a first time that is not 0
    Walk walk = walk_partition(grid.data(), grid.size(), {600, 780, 180, 0.3, true, 1});
    CHECK(walk.status == WindowStatus::found && !walk.refused);
    std::vector<std::pair<int64_t, int64_t>> expected = {
        {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}, {6, 9}, {14, 17}, {15, 18}, {16, 19}};
    CHECK(walk.windows == expected);
    // Every other candidate end.
    walk = walk_partition(grid.data(), grid.size(), {600, 780, 180, 0.3, true, 2});
    expected = {{1, 4}, {3, 6}, {5, 8}, {15, 18}};
    CHECK(walk.windows == expected);
    // Windows of fewer than three rows are not emitted.
    walk = walk_partition(grid.data(), grid.size(), {600, 780, 60, 0.3, true, 1});
    CHECK(walk.windows.empty());
    // Across a gap: 2000 finds no start before it, 2060 and 2120 spans too short (reported
    // by the first), 2180 a window again.
    std::vector<double> gap = {60, 120, 180, 240, 2000, 2060, 2120, 2180};
    walk = walk_partition(gap.data(), gap.size(), {1e9, 1e9, 180, 0.3, true, 1});
    CHECK(walk.refused && walk.first_refused_end == 2060);
    expected = {{0, 3}, {4, 7}};
    CHECK(walk.windows == expected);
    // Rows out of order stop the walk.
    std::vector<double> disorder = {300, 100, 400, 500, 600};
    walk = walk_partition(disorder.data(), 5, {1e9, 1e9, 200, 0.3, true, 1});
    CHECK(walk.status == WindowStatus::disorder && walk.disorder_t0 == 300);
    CHECK(walk_partition(grid.data(), 1, {0, 0, 0, 0.3, true, 1}).windows.empty());
    return kvx_failures() == 0 ? 0 : 1;
}
