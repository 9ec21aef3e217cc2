/*
 * Cuts a row-major series table into flattened sliding windows and forward target blocks, and
 * standardises blocks of values by their own mean and spread. standardise_blocks stores one mean
 * and one scale per (row, block); map_blocks reuses them by the same index, in either direction,
 * on blocks of width w.
 */
#include <kvx/kernels/row_leveling.hpp>

#include <algorithm>
#include <cmath>

namespace kvx::kernels {

void mts_windows(const double *X, int64_t n, int64_t m, int64_t L, int64_t first_end,
                 int64_t count, double *out) {
    (void)n;
    const int64_t width = m * L;
    for (int64_t j = 0; j < count; ++j) {
        const int64_t e = first_end + j;
        double *row = out + j * width;
        // Each series s fills L consecutive slots; start rows before 0 are clamped, so a window
        // ending at e = 1 with L = 3 reads rows 0, 0, 1.
        for (int64_t s = 0; s < m; ++s)
            for (int64_t i = 0; i < L; ++i)
                row[s * L + i] = X[std::max<int64_t>(0, e - L + 1 + i) * m + s];
    }
}

void mts_targets(const double *Y, int64_t n, int64_t k, int64_t h, int64_t first_end,
                 int64_t count, double *out) {
    (void)n;
    for (int64_t j = 0; j < count; ++j) {
        const int64_t e = first_end + j;
        double *row = out + j * k * h;
        // Block j holds, series by series, the h rows after its end e, rows e + 1 .. e + h.
        for (int64_t s = 0; s < k; ++s)
            for (int64_t i = 0; i < h; ++i) row[s * h + i] = Y[(e + 1 + i) * k + s];
    }
}

namespace {

// Population mean and deviation (divided by L) of v, plus noise element by element when given.
void mean_dev(const double *v, const double *noise, int64_t L, double &mean, double &dev) {
    double sum = 0, sq = 0;
    for (int64_t i = 0; i < L; ++i) sum += v[i] + (noise ? noise[i] : 0.0);
    mean = sum / double(L);
    for (int64_t i = 0; i < L; ++i) {
        const double d = v[i] + (noise ? noise[i] : 0.0) - mean;
        sq += d * d;
    }
    dev = std::sqrt(sq / double(L));
}

}  // namespace

void standardise_blocks(const double *X, int64_t rows, int64_t blocks, int64_t L,
                        const double *noise, double *mean, double *scale, double *out) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t at = (r * blocks + b) * L;
            const double *v = X + at;
            double mu, dev;
            mean_dev(v, nullptr, L, mu, dev);
            const double *used = nullptr;
            // A constant block would divide by zero; its noise slice is added, to the statistics
            // and to the output alike.
            if (dev == 0.0 && noise) {
                used = noise + at;
                mean_dev(v, used, L, mu, dev);
            }
            // A spread still zero or NaN becomes 1, so the block is only centred.
            if (!(dev > 0.0)) dev = 1.0;
            mean[r * blocks + b] = mu;
            scale[r * blocks + b] = dev;
            for (int64_t i = 0; i < L; ++i)
                out[at + i] = (v[i] + (used ? used[i] : 0.0) - mu) / dev;
        }
}

void map_blocks(const double *Y, int64_t rows, int64_t blocks, int64_t w, const double *mean,
                const double *scale, bool forward, double *out) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t b = 0; b < blocks; ++b) {
            const double mu = mean[r * blocks + b], sc = scale[r * blocks + b];
            const int64_t at = (r * blocks + b) * w;
            for (int64_t i = 0; i < w; ++i)
                out[at + i] = forward ? (Y[at + i] - mu) / sc : Y[at + i] * sc + mu;
        }
}

}  // namespace kvx::kernels
