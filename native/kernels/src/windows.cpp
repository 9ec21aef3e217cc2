#include "kvx/kernels/windows.hpp"

#include <cmath>
#include <cstring>

namespace kvx::kernels {

std::vector<Run> make_runs(const std::vector<int64_t> &row_off, const std::vector<int64_t> &col,
                           int64_t n_cols) {
    std::vector<Run> runs;
    for (size_t k = 0; k < row_off.size(); ++k) {
        int64_t src = row_off[k] * n_cols + col[k];
        if (!runs.empty() && runs.back().src + runs.back().len == src)
            ++runs.back().len;
        else
            runs.push_back({src, 1});
    }
    return runs;
}

namespace {

template <size_t N>
void gather_fixed(const char *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                  const std::vector<Run> &runs, char *out) {
    for (int64_t w = 0; w < n_windows; ++w) {
        const char *base = X + (first_end + w) * n_cols * (int64_t)N;
        for (const Run &r : runs) {
            const char *src = base + r.src * (int64_t)N;
            if (r.len == 1) {
                std::memcpy(out, src, N);
                out += N;
            } else {
                size_t bytes = (size_t)r.len * N;
                std::memcpy(out, src, bytes);
                out += bytes;
            }
        }
    }
}

}  // namespace

void gather_windows(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end,
                    int64_t n_windows, const std::vector<Run> &runs, char *out) {
    switch (itemsize) {
    case 8: return gather_fixed<8>(X, n_cols, first_end, n_windows, runs, out);
    case 4: return gather_fixed<4>(X, n_cols, first_end, n_windows, runs, out);
    case 2: return gather_fixed<2>(X, n_cols, first_end, n_windows, runs, out);
    case 1: return gather_fixed<1>(X, n_cols, first_end, n_windows, runs, out);
    case 16: return gather_fixed<16>(X, n_cols, first_end, n_windows, runs, out);
    default:
        for (int64_t w = 0; w < n_windows; ++w) {
            const char *base = X + (first_end + w) * n_cols * (int64_t)itemsize;
            for (const Run &r : runs) {
                size_t bytes = (size_t)r.len * itemsize;
                std::memcpy(out, base + r.src * (int64_t)itemsize, bytes);
                out += bytes;
            }
        }
    }
}

void row_differences(const double *in, int64_t rows, int64_t cols, double *out) {
    if (cols < 1) return;
    for (int64_t r = 0; r < rows; ++r) {
        const double *v = in + r * cols;
        double *o = out + r * (cols - 1);
        for (int64_t k = 0; k + 1 < cols; ++k) o[k] = v[k + 1] - v[k];
    }
}

void row_mean_std(const double *in, int64_t rows, int64_t cols, double *mean, double *std) {
    for (int64_t r = 0; r < rows; ++r) {
        const double *v = in + r * cols;
        double s = 0.0;
        for (int64_t k = 0; k < cols; ++k) s += v[k];
        double m = cols > 0 ? s / (double)cols : NAN;
        double ss = 0.0;
        for (int64_t k = 0; k < cols; ++k) ss += (v[k] - m) * (v[k] - m);
        double sd = cols > 0 ? std::sqrt(ss / (double)cols) : NAN;
        mean[r] = m;
        std[r] = sd == 0.0 ? 1.0 : sd;
    }
}

void standardize_rows(double *data, int64_t rows, int64_t cols, const double *shift,
                      const double *scale) {
    for (int64_t r = 0; r < rows; ++r) {
        double *v = data + r * cols;
        const double m = shift ? shift[r] : 0.0;
        const double s = scale ? scale[r] : 1.0;
        for (int64_t k = 0; k < cols; ++k) v[k] = (v[k] - m) / s;
    }
}

void unstandardize_rows(double *data, int64_t rows, int64_t cols, const double *shift,
                        const double *scale) {
    for (int64_t r = 0; r < rows; ++r) {
        double *v = data + r * cols;
        const double m = shift ? shift[r] : 0.0;
        const double s = scale ? scale[r] : 1.0;
        for (int64_t k = 0; k < cols; ++k) v[k] = v[k] * s + m;
    }
}

}  // namespace kvx::kernels
