#include "check.hpp"

#include <kvx/kernels/lag_matrix.hpp>

#include <cmath>
#include <vector>

using namespace kvx::kernels;

namespace {
bool same(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::isnan(a[i]) != std::isnan(b[i]) || (!std::isnan(a[i]) && a[i] != b[i])) return false;
    return true;
}
const double N = NAN;
}  // namespace

int main() {
    // Three rows of two columns.
    std::vector<double> X = {1, 2, 3, 4, 5, 6};
    std::vector<double> out(12);
    row_windows(X.data(), 3, 2, -1, 2, out.data());  // previous row, then the row
    CHECK(same(out, {N, N, 1, 2, 1, 2, 3, 4, 3, 4, 5, 6}));
    row_windows(X.data(), 3, 2, 1, 2, out.data());  // the next two rows
    CHECK(same(out, {3, 4, 5, 6, 5, 6, N, N, N, N, N, N}));
    std::vector<double> far(6);
    row_windows(X.data(), 3, 2, 5, 1, far.data());
    CHECK(same(far, {N, N, N, N, N, N}));

    std::vector<double> L(8);
    lag_matrix(X.data(), 3, 2, 2, L.data());
    CHECK(same(L, {1, 2, 3, 4, 3, 4, 5, 6}));

    // Rebuild: every copy agrees, so the table comes back; one NaN copy.
    std::vector<double> T(6);
    fold_mean(L.data(), 4, 3, 2, 2, T.data());
    CHECK(same(T, X));
    L[4] = N;  // the second copy of cell (1, 0)
    fold_mean(L.data(), 4, 3, 2, 2, T.data());
    CHECK(std::isnan(T[2]) && T[3] == 4);
    fold_nanmean(L.data(), 2, 4, 2, T.data());
    CHECK(same(T, X));
    L[2] = 7;  // the first copy of cell (1, 0) now disagrees with nothing left
    fold_nanmean(L.data(), 2, 4, 2, T.data());
    CHECK(T[2] == 7);
    return kvx_failures() == 0 ? 0 : 1;
}
