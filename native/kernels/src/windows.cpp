#include "kvx/kernels/windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace kvx::kernels {

namespace {

// Windows are cut in one pass on the calling thread: the library starts no
// threads of its own. fn(begin, end) handles the windows [begin, end).
template <typename F> void for_windows(int64_t n, double /*bytes*/, F &&fn) { fn(int64_t(0), n); }

template <size_t N>
void gather_fixed(const char *X, int64_t n_cols, int64_t first_end, int64_t w0, int64_t w1,
                  const std::vector<Run> &runs, int64_t width, char *out) {
    out += w0 * width * (int64_t)N;
    for (int64_t w = w0; w < w1; ++w) {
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

void gather_any(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end, int64_t w0,
                int64_t w1, const std::vector<Run> &runs, int64_t width, char *out) {
    switch (itemsize) {
    case 8: return gather_fixed<8>(X, n_cols, first_end, w0, w1, runs, width, out);
    case 4: return gather_fixed<4>(X, n_cols, first_end, w0, w1, runs, width, out);
    case 2: return gather_fixed<2>(X, n_cols, first_end, w0, w1, runs, width, out);
    case 1: return gather_fixed<1>(X, n_cols, first_end, w0, w1, runs, width, out);
    case 16: return gather_fixed<16>(X, n_cols, first_end, w0, w1, runs, width, out);
    default:
        out += w0 * width * (int64_t)itemsize;
        for (int64_t w = w0; w < w1; ++w) {
            const char *base = X + (first_end + w) * n_cols * (int64_t)itemsize;
            for (const Run &r : runs) {
                size_t bytes = (size_t)r.len * itemsize;
                std::memcpy(out, base + r.src * (int64_t)itemsize, bytes);
                out += bytes;
            }
        }
    }
}

// Mean of (v[k] - mean)^2 over n values, with four running sums so that the
// additions of different values overlap.
inline double mean_square_deviation(const double *v, int64_t n, double mean) {
    double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const double d0 = v[k] - mean, d1 = v[k + 1] - mean, d2 = v[k + 2] - mean,
                     d3 = v[k + 3] - mean;
        q0 += d0 * d0;
        q1 += d1 * d1;
        q2 += d2 * d2;
        q3 += d3 * d3;
    }
    for (; k < n; ++k) q0 += (v[k] - mean) * (v[k] - mean);
    return ((q0 + q1) + (q2 + q3)) / (double)n;
}

template <typename T> inline T wrap_sub(T a, T b) {
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        return (T)(U)((U)a - (U)b);
    } else {
        return (T)(a - b);
    }
}

}  // namespace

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

void gather_windows(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end,
                    int64_t n_windows, const std::vector<Run> &runs, char *out) {
    int64_t width = 0;
    for (const Run &r : runs) width += r.len;
    if (width == 0 || n_windows <= 0) return;
    double bytes = (double)n_windows * (double)width * (double)itemsize;
    for_windows(n_windows, bytes, [&](int64_t w0, int64_t w1) {
        gather_any(X, n_cols, itemsize, first_end, w0, w1, runs, width, out);
    });
}

void join_repeated_rows(const char *left, int64_t left_row, const char *right, int64_t right_row,
                        int64_t n_right, int64_t repeats, char *out) {
    const int64_t out_row = left_row + right_row;
    double bytes = (double)n_right * (double)repeats * (double)out_row;
    for_windows(n_right, bytes, [&](int64_t w0, int64_t w1) {
        for (int64_t w = w0; w < w1; ++w) {
            const char *r = right + w * right_row;
            for (int64_t k = 0; k < repeats; ++k) {
                int64_t row = w * repeats + k;
                char *o = out + row * out_row;
                if (left_row) std::memcpy(o, left + row * left_row, (size_t)left_row);
                if (right_row) std::memcpy(o + left_row, r, (size_t)right_row);
            }
        }
    });
}

namespace {
template <typename T> bool finite_all(const T *v, int64_t n) {
    // v - v is 0 for finite values and NaN otherwise; no early exit keeps the loop vectorised.
    T acc = 0;
    for (int64_t k = 0; k < n; ++k) acc += v[k] - v[k];
    return acc == 0;
}
}  // namespace

bool all_finite(const double *v, int64_t n) { return finite_all(v, n); }
bool all_finite(const float *v, int64_t n) { return finite_all(v, n); }

void row_differences(const double *in, int64_t rows, int64_t cols, double *out) {
    if (cols < 1) return;
    for (int64_t r = 0; r < rows; ++r) {
        const double *v = in + r * cols;
        double *o = out + r * (cols - 1);
        for (int64_t k = 0; k + 1 < cols; ++k) o[k] = v[k + 1] - v[k];
    }
}

double usable_deviation(double sd, double mean_abs) {
    if (sd == 0.0 || sd <= 1e-12 * mean_abs) return 1.0;
    return sd;
}

namespace {

// Mean, population deviation (zero rule applied) of n values. Four partial
// sums keep the additions independent of each other, so short windows do not
// wait on one long chain of dependent additions.
// `magnitude` raises the reference scale of the zero rule (the raw values of
// a window whose differences are being standardised carry the rounding noise).
inline void mean_dev(const double *v, int64_t n, double &m, double &s, double magnitude = 0.0) {
    if (n <= 0) {
        m = NAN;
        s = NAN;
        return;
    }
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += v[k];
        s1 += v[k + 1];
        s2 += v[k + 2];
        s3 += v[k + 3];
        a0 += std::fabs(v[k]);
        a1 += std::fabs(v[k + 1]);
        a2 += std::fabs(v[k + 2]);
        a3 += std::fabs(v[k + 3]);
    }
    for (; k < n; ++k) {
        s0 += v[k];
        a0 += std::fabs(v[k]);
    }
    m = ((s0 + s1) + (s2 + s3)) / (double)n;
    double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
    k = 0;
    for (; k + 4 <= n; k += 4) {
        double d0 = v[k] - m, d1 = v[k + 1] - m, d2 = v[k + 2] - m, d3 = v[k + 3] - m;
        q0 += d0 * d0;
        q1 += d1 * d1;
        q2 += d2 * d2;
        q3 += d3 * d3;
    }
    for (; k < n; ++k) q0 += (v[k] - m) * (v[k] - m);
    double mean_abs = std::max(((a0 + a1) + (a2 + a3)) / (double)n, magnitude);
    s = usable_deviation(std::sqrt(((q0 + q1) + (q2 + q3)) / (double)n), mean_abs);
}

}  // namespace

void row_mean_std(const double *in, int64_t rows, int64_t cols, double *mean, double *std) {
    for (int64_t r = 0; r < rows; ++r) mean_dev(in + r * cols, cols, mean[r], std[r]);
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

void inverse_rows(const double *y, int64_t rows, int64_t cols, const double *scale,
                  const double *shift, const double *shift2, double *out) {
    for (int64_t r = 0; r < rows; ++r) {
        const double *v = y + r * cols;
        double *o = out + r * cols;
        for (int64_t k = 0; k < cols; ++k) {
            double x = v[k];
            if (scale) x = x * scale[r];
            if (shift) x = x + shift[r];
            if (shift2) x = x + shift2[r];
            o[k] = x;
        }
    }
}

namespace {

// The zero rule needs the mean magnitude of the values only when the
// deviation is tiny: that magnitude is at most |m| + sd, so a deviation above
// 1e-12 times this bound (with room for rounding) is usable as it is.
inline bool clearly_usable(double sd, double m) {
    return sd > 1e-12 * (1.0 + 1e-9) * (std::fabs(m) + sd);
}

inline double mean_abs_of(const double *v, int64_t n) {
    double a = 0.0;
    for (int64_t k = 0; k < n; ++k) a += std::fabs(v[k]);
    return a / (double)n;
}

}  // namespace

void normalized_windows(const double *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        double *xt, double *yt, double *mean, double *std) {
    // One window at a time: its C columns are collected into a local buffer
    // while they are summed, then the statistics of all C rows are computed
    // stage by stage (so the divisions and square roots of different rows
    // overlap instead of waiting on each other), and finally the output rows
    // are written once, scaled by the reciprocal of their deviation. The sums
    // are the four partial sums of mean_dev, in the same order.
    const int64_t Lb = std::max<int64_t>(L, 1);
    std::vector<double> buf((size_t)(C * Lb));
    std::vector<double> sums((size_t)std::max<int64_t>(C, 1)), inv((size_t)std::max<int64_t>(C, 1));
    for (int64_t w = 0; w < n_windows; ++w) {
        const double *end = X + (first_end + w) * n_cols;
        double *m = mean + w * C;
        double *sd = std + w * C;
        for (int64_t j = 0; j < C; ++j) {
            const double *src = end - L * n_cols + fcol[j];
            double *v = buf.data() + j * Lb;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            int64_t k = 0;
            for (; k + 4 <= L; k += 4) {
                v[k] = src[k * n_cols];
                v[k + 1] = src[(k + 1) * n_cols];
                v[k + 2] = src[(k + 2) * n_cols];
                v[k + 3] = src[(k + 3) * n_cols];
                s0 += v[k];
                s1 += v[k + 1];
                s2 += v[k + 2];
                s3 += v[k + 3];
            }
            for (; k < L; ++k) {
                v[k] = src[k * n_cols];
                s0 += v[k];
            }
            sums[j] = (s0 + s1) + (s2 + s3);
        }
        if (L <= 0) {
            for (int64_t j = 0; j < C; ++j) m[j] = sd[j] = NAN;
            continue;
        }
        for (int64_t j = 0; j < C; ++j) m[j] = sums[j] / (double)L;
        for (int64_t j = 0; j < C; ++j) sums[j] = mean_square_deviation(buf.data() + j * Lb, L, m[j]);
        for (int64_t j = 0; j < C; ++j) {
            const double dev = std::sqrt(sums[j]);
            sd[j] = clearly_usable(dev, m[j])
                        ? dev
                        : usable_deviation(dev, mean_abs_of(buf.data() + j * Lb, L));
        }
        for (int64_t j = 0; j < C; ++j) inv[j] = 1.0 / sd[j];
        for (int64_t j = 0; j < C; ++j) {
            const int64_t r = w * C + j;
            const double *v = buf.data() + j * Lb;
            const double mj = m[j], ij = inv[j];
            double *xr = xt + r * L;
            for (int64_t k = 0; k < L; ++k) xr[k] = (v[k] - mj) * ij;
            double *yr = yt + r * H;
            const double *tsrc = end + tcol[j];
            for (int64_t k = 0; k < H; ++k) yr[k] = (tsrc[k * n_cols] - mj) * ij;
        }
    }
}

template <typename T>
void difference_windows(const T *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        T *xt, T *yt, T *last) {
    const int64_t D = L > 0 ? L - 1 : 0;
    double bytes = (double)n_windows * (double)C * (double)(D + H) * sizeof(T);
    for_windows(n_windows, bytes, [&](int64_t w0, int64_t w1) {
        for (int64_t w = w0; w < w1; ++w) {
            const T *end = X + (first_end + w) * n_cols;
            for (int64_t j = 0; j < C; ++j) {
                int64_t r = w * C + j;
                const T *src = end - L * n_cols + fcol[j];
                T *xr = xt + r * D;
                for (int64_t k = 0; k < D; ++k) xr[k] = wrap_sub(src[(k + 1) * n_cols], src[k * n_cols]);
                T lv = src[(L - 1) * n_cols];
                last[r] = lv;
                T *yr = yt + r * H;
                const T *tsrc = end + tcol[j];
                for (int64_t k = 0; k < H; ++k) yr[k] = wrap_sub(tsrc[k * n_cols], lv);
            }
        }
    });
}

#define KVX_DIFF(T)                                                                           \
    template void difference_windows<T>(const T *, int64_t, int64_t, int64_t, const int64_t *, \
                                        const int64_t *, int64_t, int64_t, int64_t, T *, T *,  \
                                        T *);
KVX_DIFF(double)
KVX_DIFF(float)
KVX_DIFF(int64_t)
KVX_DIFF(int32_t)
KVX_DIFF(int16_t)
KVX_DIFF(int8_t)
KVX_DIFF(uint64_t)
KVX_DIFF(uint32_t)
KVX_DIFF(uint16_t)
KVX_DIFF(uint8_t)
#undef KVX_DIFF

void difference_normalized_windows(const double *X, int64_t n_cols, int64_t first_end,
                                   int64_t n_windows, const int64_t *fcol, const int64_t *tcol,
                                   int64_t C, int64_t L, int64_t H, double *xt, double *yt,
                                   double *last, double *mean, double *std) {
    // Staged per window as in normalized_windows: differences and their sums
    // first, then the statistics of all C rows, then the output rows.
    const int64_t D = L > 0 ? L - 1 : 0;
    const int64_t Db = std::max<int64_t>(D, 1);
    const int64_t Cb = std::max<int64_t>(C, 1);
    std::vector<double> buf((size_t)(C * Db));
    std::vector<double> sums((size_t)Cb), raw((size_t)Cb), inv((size_t)Cb);
    for (int64_t w = 0; w < n_windows; ++w) {
        const double *end = X + (first_end + w) * n_cols;
        double *m = mean + w * C;
        double *sd = std + w * C;
        double *lastw = last + w * C;
        for (int64_t j = 0; j < C; ++j) {
            const double *src = end - L * n_cols + fcol[j];
            double *d = buf.data() + j * Db;
            double raw_abs = 0.0;
            for (int64_t k = 0; k < D; ++k) {
                d[k] = src[(k + 1) * n_cols] - src[k * n_cols];
                raw_abs += std::fabs(src[k * n_cols]);
            }
            const double lv = src[(L - 1) * n_cols];
            lastw[j] = lv;
            raw[j] = L > 0 ? (raw_abs + std::fabs(lv)) / (double)L : 0.0;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            int64_t k = 0;
            for (; k + 4 <= D; k += 4) {
                s0 += d[k];
                s1 += d[k + 1];
                s2 += d[k + 2];
                s3 += d[k + 3];
            }
            for (; k < D; ++k) s0 += d[k];
            sums[j] = (s0 + s1) + (s2 + s3);
        }
        if (D <= 0) {
            // No differences: the statistics are undefined.
            for (int64_t j = 0; j < C; ++j) {
                m[j] = sd[j] = NAN;
                double *yr = yt + (w * C + j) * H;
                for (int64_t k = 0; k < H; ++k) yr[k] = NAN;
            }
            continue;
        }
        for (int64_t j = 0; j < C; ++j) m[j] = sums[j] / (double)D;
        for (int64_t j = 0; j < C; ++j) sums[j] = mean_square_deviation(buf.data() + j * Db, D, m[j]);
        for (int64_t j = 0; j < C; ++j) {
            const double dev = std::sqrt(sums[j]);
            // The reference magnitude is the larger of the mean magnitude of
            // the differences and of the raw values (mean_dev's rule).
            if (clearly_usable(dev, m[j]) && dev > 1e-12 * raw[j]) {
                sd[j] = dev;
            } else {
                const double *d = buf.data() + j * Db;
                sd[j] = usable_deviation(dev, std::max(mean_abs_of(d, D), raw[j]));
            }
        }
        for (int64_t j = 0; j < C; ++j) inv[j] = 1.0 / sd[j];
        for (int64_t j = 0; j < C; ++j) {
            const int64_t r = w * C + j;
            const double *d = buf.data() + j * Db;
            const double mj = m[j], ij = inv[j], lv = lastw[j];
            double *xr = xt + r * D;
            for (int64_t k = 0; k < D; ++k) xr[k] = (d[k] - mj) * ij;
            double *yr = yt + r * H;
            const double *tsrc = end + tcol[j];
            for (int64_t k = 0; k < H; ++k) yr[k] = ((tsrc[k * n_cols] - lv) - mj) * ij;
        }
    }
}

}  // namespace kvx::kernels
