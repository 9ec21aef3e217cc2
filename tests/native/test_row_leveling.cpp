#include "check.hpp"

#include <kvx/kernels/row_leveling.hpp>

#include <vector>

using namespace kvx::kernels;

int main() {
    // 4 rows x 2 series: series 0 = 0,1,2,3; series 1 = 10,20,30,40.
    const std::vector<double> X = {0, 10, 1, 20, 2, 30, 3, 40};
    std::vector<double> w(4 * 6);
    mts_windows(X.data(), 4, 2, 3, 0, 4, w.data());
    // Window ending at row 0 repeats row 0; the one ending at row 3 is exact.
    const double first[] = {0, 0, 0, 10, 10, 10};
    const double last[] = {1, 2, 3, 20, 30, 40};
    for (int i = 0; i < 6; ++i) {
        CHECK(w[i] == first[i]);
        CHECK(w[18 + i] == last[i]);
    }
    std::vector<double> t(2 * 4);
    mts_targets(X.data(), 4, 2, 2, 1, 1, t.data());
    const double next[] = {2, 3, 30, 40};
    for (int i = 0; i < 4; ++i) CHECK(t[i] == next[i]);

    // Block statistics: a flat block is centred only (scale 1) without noise,
    // and standardised with the noise where it is given.
    const std::vector<double> rows = {1, 2, 3, 5, 5, 5};
    std::vector<double> mean(2), scale(2), out(6);
    standardise_blocks(rows.data(), 1, 2, 3, nullptr, mean.data(), scale.data(), out.data());
    CHECK_NEAR(mean[0], 2.0, 1e-12);
    CHECK_NEAR(scale[0], 0.816496580927726, 1e-12);
    CHECK(mean[1] == 5.0 && scale[1] == 1.0 && out[4] == 0.0);
    const std::vector<double> noise = {0, 0, 0, -1, 0, 1};
    standardise_blocks(rows.data(), 1, 2, 3, noise.data(), mean.data(), scale.data(), out.data());
    CHECK(scale[0] == 0.816496580927726 || std::fabs(scale[0] - 0.816496580927726) < 1e-12);
    CHECK_NEAR(scale[1], 0.816496580927726, 1e-12);
    CHECK_NEAR(out[3], -1.224744871391589, 1e-12);

    // Mapping back inverts the forward map, block by block.
    const std::vector<double> y = {7, 8, 9, 10};
    std::vector<double> z(4), back(4);
    map_blocks(y.data(), 1, 2, 2, mean.data(), scale.data(), true, z.data());
    map_blocks(z.data(), 1, 2, 2, mean.data(), scale.data(), false, back.data());
    for (int i = 0; i < 4; ++i) CHECK_NEAR(back[i], y[i], 1e-12);
    CHECK_NEAR(z[2], (9 - 5.0) / scale[1], 1e-12);
    return kvx_failures() ? 1 : 0;
}
