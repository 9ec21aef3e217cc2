#include "check.hpp"

#include <kvx/series/fill.hpp>

#include <cmath>
#include <vector>

using namespace kvx;

namespace {

bool same(const std::vector<double> &got, const std::vector<double> &want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]) != std::isnan(got[i])) return false;
        if (!std::isnan(want[i]) && std::fabs(got[i] - want[i]) > 1e-4) return false;
    }
    return true;
}

std::vector<double> run(FillInterpolator how, const std::vector<double> &ticks, const std::vector<double> &values) {
    std::vector<double> out(values.size());
    fill_missing(how, ticks.data(), values.data(), values.size(), out.data());
    return out;
}

}  // namespace

int main() {
    const double N = NAN;
    // Known at ticks 1, 4, 6; gaps at the start, inside and at the end.
    const std::vector<double> ticks = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> vals = {N, 1, N, N, 4, N, 2, N};
    const std::vector<double> none(8, N);
    struct Case {
        FillInterpolator how;
        std::vector<double> want;
        std::vector<double> want_all_missing;
    };
    const std::vector<Case> cases = {
        {{FillKind::Linear, 0}, {1, 1, 2, 3, 4, 3, 2, 2}, none},
        {{FillKind::Nearest, 0}, {1, 1, 1, 4, 4, 4, 2, 2}, none},  // tie at 5 takes the earlier tick 4
        {{FillKind::Prev, -1}, {-1, 1, 1, 1, 4, 4, 2, 2}, std::vector<double>(8, -1)},
        {{FillKind::Next, -1}, {1, 1, 4, 4, 4, 2, 2, -1}, std::vector<double>(8, -1)},
        {{FillKind::Fill, 9}, {9, 1, 9, 9, 4, 9, 2, 9}, std::vector<double>(8, 9)},
        // Natural spline through (1,1), (4,4), (6,2): second derivative -1.2 at tick 4.
        {{FillKind::Cubic, -1}, {-1, 1, 2.53333, 3.66667, 4, 3.3, 2, -1}, std::vector<double>(8, -1)},
    };
    for (const auto &c : cases) {
        const auto got = run(c.how, ticks, vals);
        if (!same(got, c.want)) {
            std::fprintf(stderr, "%s:", fill_kind_name(c.how.kind).data());
            for (double v : got) std::fprintf(stderr, " %g", v);
            std::fprintf(stderr, "\n");
        }
        CHECK(same(got, c.want));
        CHECK(same(run(c.how, ticks, none), c.want_all_missing));
        // Rows in reverse order (the general path) give each row the same value.
        const std::vector<double> rt(ticks.rbegin(), ticks.rend()), rv(vals.rbegin(), vals.rend());
        const std::vector<double> rwant(c.want.rbegin(), c.want.rend());
        CHECK(same(run(c.how, rt, rv), rwant));
        // Filling in place gives the same column.
        std::vector<double> inplace = vals;
        fill_missing(c.how, ticks.data(), inplace.data(), inplace.size(), inplace.data());
        CHECK(same(inplace, c.want));
    }
    // Rows out of tick order with a repeated tick: filled by tick, row order kept.
    CHECK(same(run({FillKind::Linear, 0}, {3, 1, 2, 1}, {3, N, N, 1}), {3, 1, 2, 1}));
    CHECK(same(run({FillKind::Prev, 0}, {3, 1, 2, 1}, {3, N, N, 1}), {3, 1, 1, 1}));
    // One known point: the spline falls back to the fill value.
    CHECK(same(run({FillKind::Cubic, 7}, {0, 1, 2}, {N, 5, N}), {7, 5, 7}));
    // The spline reproduces a line and passes through its knots.
    {
        NaturalSpline s({0, 1, 3, 7}, {1, 3, 7, 15});
        for (double t : {0.0, 0.5, 2.0, 5.0, 7.0, 9.0}) CHECK_NEAR(s(t), 1 + 2 * t, 1e-12);
    }
    CHECK_MAIN_END();
}
