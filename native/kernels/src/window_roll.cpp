#include <kvx/kernels/window_roll.hpp>

#include <cstring>
#include <limits>

namespace kvx::kernels {

void roll_window_rows(const double *R, int64_t rows, int64_t width, int64_t nf,
                      const double *pred, int64_t pred_cols, const int64_t *target_pos,
                      int64_t n_target, const int64_t *exo_pos, int64_t n_exo,
                      const double *future, double *out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t keep = width - nf;
    for (int64_t r = 0; r < rows; ++r) {
        const double *src = R + r * width;
        double *dst = out + r * width;
        if (keep > 0) std::memcpy(dst, src + nf, sizeof(double) * keep);
        double *block = dst + keep;
        for (int64_t i = 0; i < nf; ++i) block[i] = nan;
        for (int64_t c = 0; c < n_target; ++c)
            block[target_pos[c]] = pred[r * pred_cols + (pred_cols == 1 ? 0 : c)];
        for (int64_t j = 0; j < n_exo; ++j)
            block[exo_pos[j]] =
                r + 1 < rows ? R[(r + 1) * width + keep + exo_pos[j]] : future[j];
    }
}

}  // namespace kvx::kernels
