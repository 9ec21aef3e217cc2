/*
 * Cuts supervised windows out of a row-major table, each identified by its end row first_end + w:
 * look-back rows lie before it and target rows start at it. Generic windows copy raw bytes through
 * runs built by make_runs. The per-column kernels give each window and column one output row r =
 * w*C + j, with L look-back values from column fcol[j] and H targets from tcol[j], differenced
 * and/or normalized with statistics of the look-back part only. A deviation rule keeps flat
 * windows from being divided by a tiny value, and inverse_rows maps normalized rows back.
 */
#include "kvx/kernels/windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "require.hpp"

namespace kvx::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the runs of windows [0, n_windows) with a fixed element size N, so
// that a one-element run is a single move.
template <size_t N>
void gather_fixed(const char *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                  std::span<const Run> runs, char *out) {
    // Output is packed: one window's runs follow each other, then the next window's.
    for (int64_t w = 0; w < n_windows; ++w) {
        // Run sources are element offsets from the start of the end row and may be negative,
        // reaching into earlier rows.
        const char *base = X + (first_end + w) * n_cols * (int64_t)N;
        for (const Run &r : runs) {
            const char *src = base + r.src * (int64_t)N;
            if (r.len == 1) {
                std::memcpy(out, src, N);
                out += N;
            } else {
                const size_t bytes = (size_t)r.len * N;
                std::memcpy(out, src, bytes);
                out += bytes;
            }
        }
    }
}

void gather_any(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end,
                int64_t n_windows, std::span<const Run> runs, char *out) {
    switch (itemsize) {
    // Common element sizes use fixed-size copies; any other size copies run by run with the
    // runtime size.
    case 8: return gather_fixed<8>(X, n_cols, first_end, n_windows, runs, out);
    case 4: return gather_fixed<4>(X, n_cols, first_end, n_windows, runs, out);
    case 2: return gather_fixed<2>(X, n_cols, first_end, n_windows, runs, out);
    case 1: return gather_fixed<1>(X, n_cols, first_end, n_windows, runs, out);
    case 16: return gather_fixed<16>(X, n_cols, first_end, n_windows, runs, out);
    default:
        for (int64_t w = 0; w < n_windows; ++w) {
            const char *base = X + (first_end + w) * n_cols * (int64_t)itemsize;
            for (const Run &r : runs) {
                const size_t bytes = (size_t)r.len * itemsize;
                std::memcpy(out, base + r.src * (int64_t)itemsize, bytes);
                out += bytes;
            }
        }
    }
}

// Sum of term(0) .. term(n - 1) in four running sums combined as
// (s0 + s1) + (s2 + s3), so that the additions of neighbouring terms do not
// wait on each other. Every window statistic here is summed this way.
template <typename Term> inline double sum4(int64_t n, Term &&term) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += term(k);
        s1 += term(k + 1);
        s2 += term(k + 2);
        s3 += term(k + 3);
    }
    // Terms left over when n is not a multiple of 4 go into s0.
    for (; k < n; ++k) s0 += term(k);
    return (s0 + s1) + (s2 + s3);
}

// Mean of (v[k] - mean)^2 over n > 0 values.
inline double mean_square_deviation(const double *v, int64_t n, double mean) {
    // Divides by n, not n - 1.
    return sum4(n, [&](int64_t k) {
               const double d = v[k] - mean;
               return d * d;
           }) /
           (double)n;
}

// n must be positive.
inline double mean_abs_of(const double *v, int64_t n) {
    double a = 0.0;
    for (int64_t k = 0; k < n; ++k) a += std::fabs(v[k]);
    return a / (double)n;
}

// The zero rule needs the mean magnitude of the values only when the
// deviation is tiny: that magnitude is at most |m| + sd, so a deviation above
// 1e-12 times this bound (with room for rounding) is usable as it is.
inline bool clearly_usable(double sd, double m) {
    // E.g. m 5 and sd 2 pass easily, so the mean magnitude is never computed for them.
    return sd > 1e-12 * (1.0 + 1e-9) * (std::fabs(m) + sd);
}

// Signed integers subtract in the unsigned type so overflow wraps instead of being undefined: for
// int8_t, -128 - 1 gives 127.
template <typename T> inline T wrap_sub(T a, T b) {
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        return (T)(U)((U)a - (U)b);
    } else {
        // Narrow unsigned operands are promoted and cast back, so they wrap too: uint8_t 1 - 2
        // gives 255.
        return (T)(a - b);
    }
}

template <typename T> bool finite_all(const T *v, int64_t n) {
    // v - v is 0 for finite values and NaN otherwise; no early exit keeps the loop vectorised.
    T acc = 0;
    for (int64_t k = 0; k < n; ++k) acc += v[k] - v[k];
    return acc == 0;
}

// Preconditions of the per-column kernels.
void require_per_column(int64_t n_cols, int64_t first_end, int64_t n_windows, const int64_t *fcol,
                        const int64_t *tcol, int64_t C, int64_t L, int64_t H) {
    require(n_windows >= 0 && C >= 0 && H >= 0, "per-column windows: a size is negative");
    require(L >= 1, "per-column windows: the look-back length must be at least 1");
    // With no windows the row and column checks are skipped.
    if (n_windows == 0) return;
    // The first look-back starts at row first_end - L, so this keeps it at row 0 or later; later
    // windows start further down.
    require(first_end >= L, "per-column windows: the first look-back starts before row 0");
    for (int64_t j = 0; j < C; ++j)
        require(fcol[j] >= 0 && fcol[j] < n_cols && tcol[j] >= 0 && tcol[j] < n_cols,
                "per-column windows: a column index lies outside the table");
}

}  // namespace

// Turns (row offset, column) slots into runs of consecutive flat positions relative to the end
// row; e.g. n_cols 3, offsets {-2, -2, -1} and columns {1, 2, 0} give -5, -4, -3, one run {-5, 3}
// across a row boundary. Only neighbours in the given order merge.
std::vector<Run> make_runs(std::span<const int64_t> row_off, std::span<const int64_t> col,
                           int64_t n_cols) {
    require(row_off.size() == col.size(), "make_runs: row offsets and columns differ in length");
    std::vector<Run> runs;
    for (size_t k = 0; k < row_off.size(); ++k) {
        require(col[k] >= 0 && col[k] < n_cols, "make_runs: a column lies outside the table");
        const int64_t src = row_off[k] * n_cols + col[k];
        if (!runs.empty() && runs.back().src + runs.back().len == src)
            ++runs.back().len;
        else
            runs.push_back({src, 1});
    }
    return runs;
}

void gather_windows(const char *X, int64_t n_cols, size_t itemsize, int64_t first_end,
                    int64_t n_windows, std::span<const Run> runs, char *out) {
    require(itemsize > 0 && n_cols >= 0 && n_windows >= 0,
            "gather_windows: a size is negative or the element size is 0");
    if (n_windows == 0) return;
    for (const Run &r : runs)
        require(r.len >= 0 && first_end * n_cols + r.src >= 0,
                "gather_windows: a slot lies before row 0");
    gather_any(X, n_cols, itemsize, first_end, n_windows, runs, out);
}

// Output row w*repeats + k is left row w*repeats + k followed by right row w; e.g. repeats 3 pairs
// right row 1 with left rows 3, 4 and 5.
void join_repeated_rows(const char *left, int64_t left_row, const char *right, int64_t right_row,
                        int64_t n_right, int64_t repeats, char *out) {
    require(left_row >= 0 && right_row >= 0 && n_right >= 0 && repeats >= 0,
            "join_repeated_rows: a size is negative");
    const int64_t out_row = left_row + right_row;
    for (int64_t w = 0; w < n_right; ++w) {
        const char *r = right + w * right_row;
        for (int64_t k = 0; k < repeats; ++k) {
            const int64_t row = w * repeats + k;
            char *o = out + row * out_row;
            if (left_row) std::memcpy(o, left + row * left_row, (size_t)left_row);
            if (right_row) std::memcpy(o + left_row, r, (size_t)right_row);
        }
    }
}

bool all_finite(const double *v, int64_t n) { return finite_all(v, n); }
bool all_finite(const float *v, int64_t n) { return finite_all(v, n); }

// Returns 1.0, leaving the values only centred, when sd is 0 or at most 1e-12 times the mean
// magnitude; e.g. mean_abs 1e6 and sd 1e-7 give 1.0.
double usable_deviation(double sd, double mean_abs) {
    if (sd == 0.0 || sd <= 1e-12 * mean_abs) return 1.0;
    return sd;
}

// Each value becomes y*scale[r] + shift[r] + shift2[r], skipping any null array; with scale = std,
// shift = mean and shift2 = last this reverses, up to rounding, the target rows of
// difference_normalized_windows.
void inverse_rows(const double *y, int64_t rows, int64_t cols, const double *scale,
                  const double *shift, const double *shift2, double *out) {
    require(rows >= 0 && cols >= 0, "inverse_rows: a size is negative");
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

void normalized_windows(const double *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        double *xt, double *yt, double *mean, double *std) {
    require_per_column(n_cols, first_end, n_windows, fcol, tcol, C, L, H);
    // One window at a time: its C columns are collected into a local buffer
    // while they are summed, then the statistics of all C rows are computed
    // stage by stage (so the divisions and square roots of different rows
    // overlap instead of waiting on each other), and finally the output rows
    // are written once, scaled by the reciprocal of their deviation.
    std::vector<double> buf((size_t)(C * L));
    std::vector<double> sums((size_t)C), inv((size_t)C);
    for (int64_t w = 0; w < n_windows; ++w) {
        const double *end = X + (first_end + w) * n_cols;
        double *m = mean + w * C;
        double *sd = std + w * C;
        for (int64_t j = 0; j < C; ++j) {
            const double *src = end - L * n_cols + fcol[j];
            double *v = buf.data() + j * L;
            // The term copies each look-back value into the buffer while summing, so the table
            // column is read only once.
            sums[j] = sum4(L, [&](int64_t k) { return v[k] = src[k * n_cols]; });
        }
        for (int64_t j = 0; j < C; ++j) m[j] = sums[j] / (double)L;
        for (int64_t j = 0; j < C; ++j) sums[j] = mean_square_deviation(buf.data() + j * L, L, m[j]);
        for (int64_t j = 0; j < C; ++j) {
            const double dev = std::sqrt(sums[j]);
            // The mean magnitude is computed only when the fast check fails.
            sd[j] = clearly_usable(dev, m[j])
                        ? dev
                        : usable_deviation(dev, mean_abs_of(buf.data() + j * L, L));
        }
        for (int64_t j = 0; j < C; ++j) inv[j] = 1.0 / sd[j];
        for (int64_t j = 0; j < C; ++j) {
            const int64_t r = w * C + j;
            const double *v = buf.data() + j * L;
            const double mj = m[j], ij = inv[j];
            double *xr = xt + r * L;
            for (int64_t k = 0; k < L; ++k) xr[k] = (v[k] - mj) * ij;
            double *yr = yt + r * H;
            const double *tsrc = end + tcol[j];
            // Targets are scaled with the look-back mean and deviation, not with their own.
            for (int64_t k = 0; k < H; ++k) yr[k] = (tsrc[k * n_cols] - mj) * ij;
        }
    }
}

template <typename T>
void difference_windows(const T *X, int64_t n_cols, int64_t first_end, int64_t n_windows,
                        const int64_t *fcol, const int64_t *tcol, int64_t C, int64_t L, int64_t H,
                        T *xt, T *yt, T *last) {
    require_per_column(n_cols, first_end, n_windows, fcol, tcol, C, L, H);
    // L look-back values give D = L - 1 differences; with L = 1 no xt values are written.
    const int64_t D = L - 1;
    for (int64_t w = 0; w < n_windows; ++w) {
        const T *end = X + (first_end + w) * n_cols;
        for (int64_t j = 0; j < C; ++j) {
            const int64_t r = w * C + j;
            const T *src = end - L * n_cols + fcol[j];
            T *xr = xt + r * D;
            for (int64_t k = 0; k < D; ++k) xr[k] = wrap_sub(src[(k + 1) * n_cols], src[k * n_cols]);
            const T lv = src[(L - 1) * n_cols];
            last[r] = lv;
            T *yr = yt + r * H;
            const T *tsrc = end + tcol[j];
            // Each target is taken relative to the last look-back value, not to its predecessor:
            // look-back 3, 5, 9 and targets 10, 12 give xt 2, 4, last 9 and yt 1, 3.
            for (int64_t k = 0; k < H; ++k) yr[k] = wrap_sub(tsrc[k * n_cols], lv);
        }
    }
}

// Explicit instantiations; difference_windows links only for these element types.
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
    require_per_column(n_cols, first_end, n_windows, fcol, tcol, C, L, H);
    // Staged per window as in normalized_windows: differences and their sums
    // first, then the statistics of all C rows, then the output rows.
    const int64_t D = L - 1;
    std::vector<double> buf((size_t)(C * D));
    std::vector<double> sums((size_t)C), raw((size_t)C), inv((size_t)C);
    for (int64_t w = 0; w < n_windows; ++w) {
        const double *end = X + (first_end + w) * n_cols;
        double *m = mean + w * C;
        double *sd = std + w * C;
        double *lastw = last + w * C;
        for (int64_t j = 0; j < C; ++j) {
            const double *src = end - L * n_cols + fcol[j];
            double *d = buf.data() + j * D;
            double raw_abs = 0.0;
            for (int64_t k = 0; k < D; ++k) {
                d[k] = src[(k + 1) * n_cols] - src[k * n_cols];
                // Sums the magnitudes of the first L - 1 raw values; the last is added below, so
                // raw is their mean over all L.
                raw_abs += std::fabs(src[k * n_cols]);
            }
            const double lv = src[(L - 1) * n_cols];
            lastw[j] = lv;
            raw[j] = (raw_abs + std::fabs(lv)) / (double)L;
            sums[j] = sum4(D, [&](int64_t k) { return d[k]; });
        }
        // L = 1 leaves no differences: last is still written and xt gets nothing, while mean,
        // deviation and targets become NaN.
        if (D == 0) {
            // No differences: the statistics are undefined.
            for (int64_t j = 0; j < C; ++j) {
                m[j] = sd[j] = kNaN;
                double *yr = yt + (w * C + j) * H;
                for (int64_t k = 0; k < H; ++k) yr[k] = kNaN;
            }
            continue;
        }
        for (int64_t j = 0; j < C; ++j) m[j] = sums[j] / (double)D;
        for (int64_t j = 0; j < C; ++j) sums[j] = mean_square_deviation(buf.data() + j * D, D, m[j]);
        for (int64_t j = 0; j < C; ++j) {
            const double dev = std::sqrt(sums[j]);
            // The reference magnitude is the larger of the mean magnitude of
            // the differences and of the raw values.
            if (clearly_usable(dev, m[j]) && dev > 1e-12 * raw[j]) {
                sd[j] = dev;
            } else {
                const double *d = buf.data() + j * D;
                // E.g. raw values 1000, 1000, 1000 give differences 0, 0 and deviation 0, so sd
                // becomes 1.
                sd[j] = usable_deviation(dev, std::max(mean_abs_of(d, D), raw[j]));
            }
        }
        for (int64_t j = 0; j < C; ++j) inv[j] = 1.0 / sd[j];
        for (int64_t j = 0; j < C; ++j) {
            const int64_t r = w * C + j;
            const double *d = buf.data() + j * D;
            const double mj = m[j], ij = inv[j], lv = lastw[j];
            double *xr = xt + r * D;
            for (int64_t k = 0; k < D; ++k) xr[k] = (d[k] - mj) * ij;
            double *yr = yt + r * H;
            const double *tsrc = end + tcol[j];
            // Targets are made relative to the last look-back value first, then normalized with
            // the difference statistics.
            for (int64_t k = 0; k < H; ++k) yr[k] = ((tsrc[k * n_cols] - lv) - mj) * ij;
        }
    }
}

}  // namespace kvx::kernels
