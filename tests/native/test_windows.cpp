/*
 * Exercises the row-window kernels on small tables: building copy runs from (row offset, column)
 * slots and gathering them for each window, normalized and differenced look-back windows with
 * their targets, the deviation rule, row joining, a large gather checked against direct indexing,
 * and the argument checks that must refuse a call. Window w ends at the given first end row plus
 * w, and each slot reads the row that many rows before that end, in its column. Every check feeds
 * kvx_failures, which decides the exit status.
 */
#include "check.hpp"

#include <kvx/kernels/windows.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

using namespace kvx::kernels;
using I = std::vector<int64_t>;

int main() {
    // Table of 6 rows x 2 columns, row t = (10t, 10t + 1).
    std::vector<double> X;
    for (int t = 0; t < 6; ++t) {
        X.push_back(10.0 * t);
        X.push_back(10.0 * t + 1);
    }
    // Look-back of 2 rows over both columns: two contiguous rows form one run.
    auto runs = make_runs(I{-2, -2, -1, -1}, I{0, 1, 0, 1}, 2);
    CHECK(runs.size() == 1 && runs[0].src == -4 && runs[0].len == 4);
    std::vector<double> out(4 * 4);
    // The first window ends at row 2, so window 0 reads rows 0 and 1 and window 3 reads rows 3 and
    // 4.
    gather_windows(reinterpret_cast<const char *>(X.data()), 2, sizeof(double), 2, 4, runs,
                   reinterpret_cast<char *>(out.data()));
    const double first[] = {0, 1, 10, 11};
    const double last[] = {30, 31, 40, 41};
    for (int k = 0; k < 4; ++k) {
        CHECK(out[k] == first[k]);
        CHECK(out[12 + k] == last[k]);
    }
    // Lags in listed order, repeated lag repeated, one column: no merging.
    auto lags = make_runs(I{-1, -3, -1}, I{1, 1, 1}, 2);
    // Positions -1, -5 and -1 are not ascending neighbours, so each slot keeps its own run and its
    // place in the output.
    CHECK(lags.size() == 3);
    std::vector<double> lagged(3);
    gather_windows(reinterpret_cast<const char *>(X.data()), 2, sizeof(double), 3, 1, lags,
                   reinterpret_cast<char *>(lagged.data()));
    // Window 0 ends at row 3: lag 1 reads row 2 in column 1, giving 21, and lag 3 reads row 0,
    // giving 1.
    CHECK(lagged[0] == 21 && lagged[1] == 1 && lagged[2] == 21);

    // Per-column kernels over one column 1, 2, 4, 7, 11, 16 (L = 3, H = 1).
    std::vector<double> col = {1, 2, 4, 7, 11, 16};
    const int64_t c0 = 0;
    {
        std::vector<double> xt(3 * 3), yt(3), m(3), s(3);
        // Window 0 takes 1, 2 and 4 as look-back and 7 as target; xt and yt are scaled by that
        // window's mean and deviation, which the last check undoes.
        normalized_windows(col.data(), 1, 3, 3, &c0, &c0, 1, 3, 1, xt.data(), yt.data(), m.data(),
                           s.data());
        CHECK_NEAR(m[0], 7.0 / 3.0, 1e-15);
        CHECK_NEAR(yt[0], (7 - m[0]) / s[0], 1e-12);
        CHECK_NEAR(xt[0] * s[0] + m[0], 1.0, 1e-12);
    }
    {
        std::vector<double> xt(3 * 2), yt(3), last(3), m(3), s(3);
        difference_normalized_windows(col.data(), 1, 3, 3, &c0, &c0, 1, 3, 1, xt.data(),
                                      yt.data(), last.data(), m.data(), s.data());
        // The differences of 1, 2 and 4 are 1 and 2, with mean 1.5 and deviation 0.5 taken over n;
        // the target 7 becomes 7 - 4 = 3, then (3 - 1.5) / 0.5 = 3.
        CHECK(last[0] == 4 && m[0] == 1.5 && s[0] == 0.5);
        CHECK(xt[0] == -1 && xt[1] == 1 && yt[0] == 3 && yt[2] == 3);
    }
    {
        // A look-back of one value has no differences: undefined statistics.
        std::vector<double> yt(2), last(1), m(1), s(1);
        // The feature buffer is null because a one-value look-back yields no difference cells.
        difference_normalized_windows(col.data(), 1, 1, 1, &c0, &c0, 1, 1, 2, nullptr, yt.data(),
                                      last.data(), m.data(), s.data());
        CHECK(last[0] == 1 && std::isnan(m[0]) && std::isnan(s[0]));
        CHECK(std::isnan(yt[0]) && std::isnan(yt[1]));
    }
    {
        // A constant window has deviation 1 (the zero rule), so it maps to zeros.
        std::vector<double> flat = {0.1, 0.1, 0.1, 0.1, 0.3};
        std::vector<double> xt(4), yt(1), m(1), s(1);
        normalized_windows(flat.data(), 1, 4, 1, &c0, &c0, 1, 4, 1, xt.data(), yt.data(), m.data(),
                           s.data());
        CHECK(s[0] == 1.0 && xt[0] == 0.0 && xt[3] == 0.0);
        // 0.3 - 0.1 is not exactly 0.2 in doubles, hence the tolerance.
        CHECK_NEAR(yt[0], 0.2, 1e-15);
    }
    {
        std::vector<int64_t> icol = {1, 2, 4, 7, 11};
        std::vector<int64_t> xt(2), yt(2), last(1);
        difference_windows<int64_t>(icol.data(), 1, 3, 1, &c0, &c0, 1, 3, 2, xt.data(), yt.data(),
                                    last.data());
        // Both targets are measured from the last look-back value 4: 7 - 4 = 3 and 11 - 4 = 7, not
        // from each other.
        CHECK(xt[0] == 1 && xt[1] == 2 && yt[0] == 3 && yt[1] == 7 && last[0] == 4);
    }
    // Zero rule: exact zero and rounding noise of a constant window become 1.
    CHECK(usable_deviation(0.0, 0.0) == 1.0);
    CHECK(usable_deviation(1.4e-17, 0.1) == 1.0);
    // Noise is judged against the second argument: 1.4e-17 is tiny next to 0.1, while 5e-15
    // against 1.5e-14 is kept.
    CHECK(usable_deviation(5e-15, 1.5e-14) == 5e-15);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> fin = {1, 2, 3}, nonfin = {1, inf, 3};
    CHECK(all_finite(fin.data(), 3) && !all_finite(nonfin.data(), 3));

    // Joining: each right row repeated next to its window's left rows.
    {
        std::vector<double> left = {1, 2, 3, 4}, right = {9, 8};
        std::vector<double> out(4 * 2);
        join_repeated_rows(reinterpret_cast<const char *>(left.data()), 8,
                           reinterpret_cast<const char *>(right.data()), 8, 2, 2,
                           reinterpret_cast<char *>(out.data()));
        // Left rows 1 and 2 share right row 9, and rows 3 and 4 share 8.
        const double want[] = {1, 9, 2, 9, 3, 8, 4, 8};
        for (int k = 0; k < 8; ++k) CHECK(out[k] == want[k]);
    }

    // A large gather with runs of two slots matches the slot-by-slot layout.
    {
        const int64_t rows_n = 300000, cols_n = 4, L = 8;
        std::vector<double> big((size_t)(rows_n * cols_n));
        for (size_t i = 0; i < big.size(); ++i) big[i] = (double)i;
        std::vector<int64_t> ro, co;
        // Each window row contributes columns 0 and 2 only, so the slots of one row are not
        // adjacent.
        for (int64_t r = 0; r < L; ++r)
            for (int64_t c = 0; c < cols_n; c += 2) {
                ro.push_back(r - L);
                co.push_back(c);
            }
        auto br = make_runs(ro, co, cols_n);
        int64_t n = rows_n - L, width = (int64_t)ro.size();
        std::vector<double> bout((size_t)(n * width));
        gather_windows(reinterpret_cast<const char *>(big.data()), cols_n, 8, L, n, br,
                       reinterpret_cast<char *>(bout.data()));
        bool ok = true;
        // Every 997th window is compared with the value at row L + w + offset in the slot's
        // column.
        for (int64_t w = 0; w < n && ok; w += 997)
            for (int64_t k = 0; k < width; ++k)
                ok = ok && bout[(size_t)(w * width + k)] == big[(size_t)((L + w + ro[k]) * cols_n + co[k])];
        CHECK(ok);
    }

    // Calls whose preconditions fail are refused before any buffer is touched.
    {
        const int64_t bad_col = 2, neg_col = -1;
        double o[16];
        const struct {
            const char *what;
            std::function<void()> call;
        } refused[] = {
            {"offsets and columns of different lengths", [&] { make_runs(I{-1, -1}, I{0}, 2); }},
            {"column outside the table", [&] { make_runs(I{-1}, I{2}, 2); }},
            {"slot before row 0",
             [&] {
                 gather_windows(reinterpret_cast<const char *>(X.data()), 2, 8, 1, 1,
                                make_runs(I{-2}, I{0}, 2), reinterpret_cast<char *>(o));
             }},
            {"zero element size",
             [&] {
                 gather_windows(reinterpret_cast<const char *>(X.data()), 2, 0, 2, 1, runs,
                                reinterpret_cast<char *>(o));
             }},
            {"look-back of length 0",
             [&] {
                 normalized_windows(col.data(), 1, 3, 1, &c0, &c0, 1, 0, 1, o, o, o, o);
             }},
            {"look-back before row 0",
             [&] {
                 // A first end row of 2 with a look-back of 3 would start at row -1.
                 difference_normalized_windows(col.data(), 1, 2, 1, &c0, &c0, 1, 3, 1, o, o, o, o,
                                               o);
             }},
            {"feature column outside the table",
             [&] {
                 difference_windows<double>(col.data(), 1, 3, 1, &bad_col, &c0, 1, 3, 1, o, o, o);
             }},
            {"negative target column",
             [&] {
                 difference_windows<double>(col.data(), 1, 3, 1, &c0, &neg_col, 1, 3, 1, o, o, o);
             }},
            {"negative repeat count",
             [&] {
                 join_repeated_rows(reinterpret_cast<const char *>(o), 8,
                                    reinterpret_cast<const char *>(o), 8, 1, -1,
                                    reinterpret_cast<char *>(o));
             }},
        };
        // Each call must be refused; one that is not is named on stderr and counted as a failure.
        for (const auto &c : refused)
            if (!rejects(c.call)) {
                std::fprintf(stderr, "not refused: %s\n", c.what);
                ++kvx_failures();
            }
        // No windows: nothing is read, so the position of the first end point is free.
        CHECK(!rejects([&] {
            // With zero windows, an end row of 0 and a look-back of 3 are accepted.
            normalized_windows(col.data(), 1, 0, 0, &c0, &c0, 1, 3, 1, o, o, o, o);
        }));
    }
    return kvx_failures() == 0 ? 0 : 1;
}
