#include "check.hpp"

#include <kvx/kernels/event_grid.hpp>

#include <cstdint>
#include <vector>

using namespace kvx::kernels;

int main() {
    // Stock bucket rules on the grid 0, 10, 20, 30 (halfway cases go to the even point).
    EventGrid<double> g{0.0, 10.0, 4};
    std::vector<double> t = {-1, 0, 5, 14, 15, 19.9, 25, 26, 30, 45};
    std::vector<int64_t> causal(t.size()), nearest(t.size());
    assign_buckets(t.data(), t.size(), g, BucketRule::Causal, causal.data());
    assign_buckets(t.data(), t.size(), g, BucketRule::Nearest, nearest.data());
    CHECK((causal == std::vector<int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 3, 3}));
    CHECK((nearest == std::vector<int64_t>{0, 0, 0, 1, 2, 2, 2, 3, 3, 3}));
    EventGrid<int64_t> one{100, 10, 1};
    std::vector<int64_t> ti = {50, 100, 150}, b(3);
    assign_buckets(ti.data(), ti.size(), one, BucketRule::Nearest, b.data());
    CHECK((b == std::vector<int64_t>{0, 0, 0}));
    // Integer grids take the quotient exactly, also where a double cannot hold it.
    const int64_t big = int64_t{1} << 62;
    EventGrid<int64_t> wide{0, 1, big + 1}, step4{-big, 4, (int64_t{1} << 61) + 1};
    std::vector<int64_t> tw = {big - 1, big - 3, 5}, tc(3), tn(3);
    assign_buckets(tw.data(), tw.size(), wide, BucketRule::Causal, tc.data());
    CHECK((tc == std::vector<int64_t>{big - 1, big - 3, 5}));
    std::vector<int64_t> t4 = {6 - big, 10 - big, 7 - big, -1, -2}, c4(5), n4(5);
    assign_buckets(t4.data(), t4.size(), step4, BucketRule::Causal, c4.data());
    assign_buckets(t4.data(), t4.size(), step4, BucketRule::Nearest, n4.data());
    const int64_t q = big / 4;  // grid point of time 0
    CHECK((c4 == std::vector<int64_t>{1, 2, 1, q - 1, q - 1}));
    CHECK((n4 == std::vector<int64_t>{2, 2, 2, q, q}));  // 1.5 and 2.5 go to the even 2; -2 is halfway to q

    // Grouping is stable within a bucket, also when the buckets come unsorted.
    std::vector<int64_t> buckets = {3, 1, 3, 1, 0};
    BucketGroups groups = group_by_bucket(buckets.data(), buckets.size());
    CHECK((groups.order == std::vector<int64_t>{4, 1, 3, 0, 2}));
    CHECK((groups.bucket == std::vector<int64_t>{0, 1, 3}));
    CHECK((groups.start == std::vector<int64_t>{0, 1, 3, 5}));

    // Nearest candidate: the first of equally near ones wins.
    std::vector<double> stamps = {7, 13, 12};
    std::vector<int64_t> all = {0, 1, 2}, two = {0, 1}, swapped = {1, 0};
    CHECK(nearest_candidate(stamps.data(), all.data(), 3, 10.0) == 2);
    CHECK(nearest_candidate(stamps.data(), two.data(), 2, 10.0) == 0);
    CHECK(nearest_candidate(stamps.data(), swapped.data(), 2, 10.0) == 0);
    // Int64 distances of any size, also past the int64 range.
    std::vector<int64_t> far = {INT64_MIN + 1, INT64_MAX};
    CHECK(nearest_candidate(far.data(), two.data(), 2, int64_t{0}) == 0);
    CHECK(nearest_candidate(far.data(), two.data(), 2, int64_t{10}) == 1);
    CHECK(nearest_candidate(far.data(), swapped.data(), 2, int64_t{-10}) == 1);
    std::vector<int64_t> lowest = {INT64_MIN, 5};
    CHECK(nearest_candidate(lowest.data(), swapped.data(), 2, int64_t{0}) == 0);

    // Emission: events at grid points 0 and 5 of 8; runs cut by the limit, tail trimmed.
    std::vector<int64_t> occ = {0, 5}, win = {0, 1};
    Emission e = plan_emission(occ.data(), win.data(), 2, 6, 0);
    CHECK((e.origin == std::vector<int64_t>{0, -1, -1, -1, -1, 1}) && e.padded == 4 && e.skipped == 0);
    e = plan_emission(occ.data(), win.data(), 2, 6, 3);
    CHECK((e.position == std::vector<int64_t>{0, 1, 2, 5}) && e.padded == 4 && e.skipped == 2);
    CHECK(emitted_count(occ.data(), 2, 3) == 4);
    e = plan_emission(occ.data(), win.data(), 2, 9, 1);
    CHECK((e.position == std::vector<int64_t>{0, 5}) && e.padded == 7 && e.skipped == 7);
    // An event that is not at grid point 0 (custom bucket rules) is led by padding.
    std::vector<int64_t> late = {2}, w0 = {0};
    e = plan_emission(late.data(), w0.data(), 1, 3, 0);
    CHECK((e.origin == std::vector<int64_t>{-1, -1, 0}) && e.padded == 2);

    std::vector<int64_t> pos = {0, 3}, out(2);
    grid_times(EventGrid<int64_t>{1000, 60, 4}, pos.data(), 2, out.data());
    CHECK(out[0] == 1000 && out[1] == 1180);
    // A grid time that fits int64 although k * r alone does not.
    std::vector<int64_t> last = {int64_t{1} << 61};
    grid_times(step4, last.data(), 1, out.data());
    CHECK(out[0] == big);
    return kvx_failures() == 0 ? 0 : 1;
}
