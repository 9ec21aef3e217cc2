#include "kvx/kernels/mmd.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

// The block routine is compiled for AVX-512 and for AVX2 with FMA (dot
// products of four rows by eight columns in registers) and for the baseline
// (dot products accumulated in a row of the block); the best form the
// processor runs is chosen once per process, so every call sums in the same
// way.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KVX_MMD_X86 1
#endif

namespace kvx::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kRows = 4;     // rows of a set per pass of the dot products
constexpr std::size_t kLanes = 8;    // columns per step of the dot products
constexpr std::size_t kBlock = 256;  // columns of the stacked sets per block

// kLanes columns of the dot products as one value (one AVX-512 register), or
// half of them (one AVX2 register).
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef double Half __attribute__((vector_size(kLanes / 2 * sizeof(double))));

// How the dot products of a block are formed: in registers of eight or four
// lanes, or accumulated in a row of the block (any instruction set).
enum class Form { lanes8, lanes4, rows };

// Runs body(item) for item = 0 .. n - 1 on up to n_threads threads, handing
// items out one at a time (sets differ in size, so static blocks would idle).
template <typename Body> void parallel_items(std::size_t n, std::size_t n_threads, Body &&body) {
    n_threads = std::max<std::size_t>(1, std::min(n_threads, n));
    if (n_threads == 1) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors(n_threads);
    auto worker = [&](std::size_t t) {
        try {
            for (std::size_t i = next++; i < n; i = next++) body(i);
        } catch (...) {
            errors[t] = std::current_exception();
            next = n;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(n_threads - 1);
    for (std::size_t t = 1; t < n_threads; ++t) pool.emplace_back(worker, t);
    worker(0);
    for (auto &th : pool) th.join();
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}

// exp(x) for x <= 0, within a few units in the last place: x = n ln2 + r with
// |r| <= ln2 / 2, the Taylor polynomial of degree 13 in r (error below 5e-18),
// times 2^n made from its bits. Below -708 it gives exp(-708) (~3e-308), which
// moves no kernel mean by more than that. NaN gives NaN. Plain arithmetic, so
// that loops over it vectorise.
inline double exp_nonpositive(double x) {
    constexpr double shifter = 0x1.8p52;  // x + shifter rounds x to a whole number
    constexpr double log2e = 1.4426950408889634074;
    constexpr double ln2_hi = 6.93147180369123816490e-01;  // low 32 bits zero
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    x = x < -708.0 ? -708.0 : x;
    double s = x * log2e + shifter;
    double n = s - shifter;
    double r = (x - n * ln2_hi) - n * ln2_lo;
    double p = 1.0 / 6227020800.0;  // 1/13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // s holds shifter + n in its low bits; n + 1023 in the exponent field is 2^n.
    std::uint64_t bits = (std::bit_cast<std::uint64_t>(s) - std::bit_cast<std::uint64_t>(shifter) +
                          1023u)
                         << 52;
    return p * std::bit_cast<double>(bits);
}

// The sets of one list stacked as columns: t[k * stride + c] is component k
// of row c (rows of set s from offset[s]), norm[c] its squared norm; kLanes
// zero columns at the end let the dot products read whole steps.
struct Stacked {
    std::size_t dim = 0, cols = 0, stride = 0;
    std::vector<double> t, norm;
    std::vector<std::size_t> offset;  // per set, and the end
    std::vector<char> finite;         // per set: every value and squared norm finite
};

double squared_norm(const double *row, std::size_t dim) {
    double s = 0.0;
    for (std::size_t k = 0; k < dim; ++k) s += row[k] * row[k];
    return s;
}

Stacked stack(const SampleSet *sets, std::size_t n, std::size_t dim) {
    Stacked p;
    p.dim = dim;
    p.offset.resize(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s) p.offset[s + 1] = p.offset[s] + sets[s].rows;
    p.cols = p.offset[n];
    p.stride = p.cols + kLanes;
    p.t.assign(dim * p.stride, 0.0);
    p.norm.assign(p.stride, 0.0);
    p.finite.assign(n, 1);
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t i = 0; i < sets[s].rows; ++i) {
            const double *row = sets[s].data + i * dim;
            std::size_t c = p.offset[s] + i;
            for (std::size_t k = 0; k < dim; ++k) p.t[k * p.stride + c] = row[k];
            p.norm[c] = squared_norm(row, dim);
            if (!std::isfinite(p.norm[c])) p.finite[s] = 0;
        }
    }
    return p;
}

// Scratch of one block: the dot products of kRows rows, the kernel sums per
// gamma.
struct Scratch {
    std::vector<double> dot, sums;
};

// Dot products of rows r0 .. r0 + kRows of `a` (past the last row: the last
// row again, its results dropped) with the `width` columns of p from column
// c: dot[q * width + c'] = a_(r0 + q) . t_(c + c'). Each is the sum over the
// components in order, whatever its place in the block.
template <Form F>
[[gnu::always_inline]] inline void dot_products(const double *a, std::size_t n, std::size_t r0,
                                                const Stacked &p, std::size_t c,
                                                std::size_t width, Scratch &scratch) {
    const std::size_t dim = p.dim, stride = p.stride;
    if constexpr (F == Form::lanes8) {
        const double *rows[kRows];
        for (std::size_t q = 0; q < kRows; ++q) rows[q] = a + std::min(r0 + q, n - 1) * dim;
        for (std::size_t step = 0; step < width; step += kLanes) {
            Lanes acc[kRows] = {};
            const double *col = p.t.data() + c + step;
            for (std::size_t k = 0; k < dim; ++k) {
                Lanes tk;
                std::memcpy(&tk, col + k * stride, sizeof tk);
                for (std::size_t q = 0; q < kRows; ++q) acc[q] += rows[q][k] * tk;
            }
            for (std::size_t q = 0; q < kRows; ++q)
                std::memcpy(scratch.dot.data() + q * width + step, &acc[q], sizeof acc[q]);
        }
    } else if constexpr (F == Form::lanes4) {
        // Eight accumulators named one by one, so that they stay in registers.
        static_assert(kRows == 4 && kLanes == 8);
        const double *r[kRows];
        for (std::size_t q = 0; q < kRows; ++q) r[q] = a + std::min(r0 + q, n - 1) * dim;
        const double *r0p = r[0], *r1p = r[1], *r2p = r[2], *r3p = r[3];
        for (std::size_t step = 0; step < width; step += kLanes) {
            Half a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};
            const double *col = p.t.data() + c + step;
            for (std::size_t k = 0; k < dim; ++k) {
                Half t0, t1;
                std::memcpy(&t0, col + k * stride, sizeof t0);
                std::memcpy(&t1, col + k * stride + kLanes / 2, sizeof t1);
                const double v0 = r0p[k], v1 = r1p[k], v2 = r2p[k], v3 = r3p[k];
                a00 += v0 * t0;
                a01 += v0 * t1;
                a10 += v1 * t0;
                a11 += v1 * t1;
                a20 += v2 * t0;
                a21 += v2 * t1;
                a30 += v3 * t0;
                a31 += v3 * t1;
            }
            const Half out[kRows][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};
            for (std::size_t q = 0; q < kRows; ++q)
                std::memcpy(scratch.dot.data() + q * width + step, out[q], sizeof out[q]);
        }
    } else {
        for (std::size_t q = 0; q < kRows && r0 + q < n; ++q) {
            const double *row = a + (r0 + q) * dim;
            double *dot = scratch.dot.data() + q * width;
            std::fill(dot, dot + width, 0.0);
            for (std::size_t k = 0; k < dim; ++k) {
                const double av = row[k];
                const double *tk = p.t.data() + k * stride + c;
                for (std::size_t u = 0; u < width; ++u) dot[u] += av * tk[u];
            }
        }
    }
}

// sums[g * len + c] = sum over the rows r of `a` (in order) of
//     exp(-gammas[g] * (a2[r] + norm[c0 + c] - 2 a_r . t_(c0 + c)))
// for the columns c0 .. c0 + len of `p`; a is [n, dim] row-major.
template <Form F>
[[gnu::always_inline]] inline void column_sums_in(const double *a, const double *a2,
                                                  std::size_t n, const Stacked &p,
                                                  std::size_t c0, std::size_t len,
                                                  const double *gammas, std::size_t n_gammas,
                                                  Scratch &scratch) {
    scratch.sums.assign(n_gammas * len, 0.0);
    scratch.dot.resize(kRows * (kBlock + kLanes));
    double *sums = scratch.sums.data();
    for (std::size_t b0 = 0; b0 < len; b0 += kBlock) {
        const std::size_t bl = std::min(kBlock, len - b0);
        const std::size_t width = (bl + kLanes - 1) / kLanes * kLanes;
        for (std::size_t r0 = 0; r0 < n; r0 += kRows) {
            dot_products<F>(a, n, r0, p, c0 + b0, width, scratch);
            const double *norm = p.norm.data() + c0 + b0;
            for (std::size_t q = 0; q < kRows && r0 + q < n; ++q) {
                double *d2 = scratch.dot.data() + q * width;
                const double ar = a2[r0 + q];
                for (std::size_t c = 0; c < bl; ++c) {
                    double v = ar + norm[c] - 2.0 * d2[c];
                    d2[c] = v < 0.0 ? 0.0 : v;
                }
                for (std::size_t g = 0; g < n_gammas; ++g) {
                    const double ng = -gammas[g];
                    double *out = sums + g * len + b0;
                    for (std::size_t c = 0; c < bl; ++c) out[c] += exp_nonpositive(ng * d2[c]);
                }
            }
        }
    }
}

#ifdef KVX_MMD_X86
__attribute__((target("arch=x86-64-v4"))) void column_sums_avx512(
    const double *a, const double *a2, std::size_t n, const Stacked &p, std::size_t c0,
    std::size_t len, const double *gammas, std::size_t n_gammas, Scratch &scratch) {
    column_sums_in<Form::lanes8>(a, a2, n, p, c0, len, gammas, n_gammas, scratch);
}

__attribute__((target("arch=x86-64-v3"))) void column_sums_avx2(
    const double *a, const double *a2, std::size_t n, const Stacked &p, std::size_t c0,
    std::size_t len, const double *gammas, std::size_t n_gammas, Scratch &scratch) {
    column_sums_in<Form::lanes4>(a, a2, n, p, c0, len, gammas, n_gammas, scratch);
}

void column_sums_rows(const double *a, const double *a2, std::size_t n, const Stacked &p,
                      std::size_t c0, std::size_t len, const double *gammas,
                      std::size_t n_gammas, Scratch &scratch) {
    column_sums_in<Form::rows>(a, a2, n, p, c0, len, gammas, n_gammas, scratch);
}

void column_sums(const double *a, const double *a2, std::size_t n, const Stacked &p,
                 std::size_t c0, std::size_t len, const double *gammas, std::size_t n_gammas,
                 Scratch &scratch) {
    static const int level = __builtin_cpu_supports("x86-64-v4")   ? 4
                             : __builtin_cpu_supports("x86-64-v3") ? 3
                                                                   : 0;
    if (level == 4)
        column_sums_avx512(a, a2, n, p, c0, len, gammas, n_gammas, scratch);
    else if (level == 3)
        column_sums_avx2(a, a2, n, p, c0, len, gammas, n_gammas, scratch);
    else
        column_sums_rows(a, a2, n, p, c0, len, gammas, n_gammas, scratch);
}
#else
void column_sums(const double *a, const double *a2, std::size_t n, const Stacked &p,
                 std::size_t c0, std::size_t len, const double *gammas, std::size_t n_gammas,
                 Scratch &scratch) {
    column_sums_in<Form::rows>(a, a2, n, p, c0, len, gammas, n_gammas, scratch);
}
#endif

// One run of the sets of a list whose rows are blocked together.
struct Group {
    std::size_t first, end;  // sets
};

// Consecutive sets in runs of about kBlock rows (a larger set is a run alone).
std::vector<Group> groups_of(const Stacked &p, std::size_t n) {
    std::vector<Group> out;
    for (std::size_t s = 0; s < n;) {
        std::size_t e = s + 1;
        while (e < n && p.offset[e + 1] - p.offset[s] <= kBlock) ++e;
        out.push_back({s, e});
        s = e;
    }
    return out;
}

// K_g of the rows `a` against the columns [from, to) of the sums of a block
// that starts at column c0: the sum along the columns in order, over the pairs.
void kernel_means(const Scratch &scratch, std::size_t len, std::size_t c0, std::size_t from,
                  std::size_t to, std::size_t rows, std::size_t n_gammas, double *out,
                  std::size_t out_step) {
    const double pairs = static_cast<double>(rows) * static_cast<double>(to - from);
    for (std::size_t g = 0; g < n_gammas; ++g) {
        const double *s = scratch.sums.data() + g * len;
        double total = 0.0;
        for (std::size_t c = from; c < to; ++c) total += s[c - c0];
        out[g * out_step] = total / pairs;
    }
}

// K_g(set s, set s) into out[g * out_step] (NaN for a set that is not finite).
void within(const SampleSet *sets, const Stacked &p, std::size_t s, const double *gammas,
            std::size_t n_gammas, Scratch &scratch, double *out, std::size_t out_step) {
    if (!p.finite[s]) {
        for (std::size_t g = 0; g < n_gammas; ++g) out[g * out_step] = kNaN;
        return;
    }
    const std::size_t c0 = p.offset[s], len = p.offset[s + 1] - c0;
    column_sums(sets[s].data, p.norm.data() + c0, sets[s].rows, p, c0, len, gammas, n_gammas,
                scratch);
    kernel_means(scratch, len, c0, c0, c0 + len, sets[s].rows, n_gammas, out, out_step);
}

void kernel_means_as_given(const SampleSet &a, const SampleSet &b, std::size_t dim,
                           const double *gammas, std::size_t n_gammas, double *out) {
    Stacked pa = stack(&a, 1, dim), pb = stack(&b, 1, dim);
    if (!pa.finite[0] || !pb.finite[0]) {
        std::fill(out, out + n_gammas, kNaN);
        return;
    }
    Scratch scratch;
    column_sums(a.data, pa.norm.data(), a.rows, pb, 0, b.rows, gammas, n_gammas, scratch);
    kernel_means(scratch, b.rows, 0, 0, b.rows, a.rows, n_gammas, out, 1);
}

void mmd_as_given(const SampleSet *xs, std::size_t nx, const SampleSet *ys, std::size_t ny,
                  std::size_t dim, const double *gammas, std::size_t n_gammas, double *x_within,
                  bool have_x_within, std::size_t n_threads, double *out) {
    const std::size_t G = n_gammas;
    const Stacked px = stack(xs, nx, dim), py = stack(ys, ny, dim);
    const std::vector<Group> groups = groups_of(py, ny);
    std::vector<double> y_within(G * ny), cross(G * nx * ny, kNaN);
    // Work items: the within-set terms of xs (unless given) and of ys, then
    // every x set against every group of y sets.
    const std::size_t n_xw = have_x_within ? 0 : nx, n_within = n_xw + ny;
    parallel_items(n_within + nx * groups.size(), n_threads, [&](std::size_t item) {
        thread_local Scratch scratch;
        if (item < n_xw) {
            within(xs, px, item, gammas, G, scratch, x_within + item, nx);
            return;
        }
        if (item < n_within) {
            std::size_t j = item - n_xw;
            within(ys, py, j, gammas, G, scratch, y_within.data() + j, ny);
            return;
        }
        const std::size_t i = (item - n_within) / groups.size();
        const Group &grp = groups[(item - n_within) % groups.size()];
        if (!px.finite[i]) return;  // NaN already
        const std::size_t c0 = py.offset[grp.first], len = py.offset[grp.end] - c0;
        column_sums(xs[i].data, px.norm.data() + px.offset[i], xs[i].rows, py, c0, len, gammas,
                    G, scratch);
        for (std::size_t j = grp.first; j < grp.end; ++j)
            if (py.finite[j])
                kernel_means(scratch, len, c0, py.offset[j], py.offset[j + 1], xs[i].rows, G,
                             cross.data() + i * ny + j, nx * ny);
    });
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t i = 0; i < nx; ++i)
            for (std::size_t j = 0; j < ny; ++j) {
                std::size_t at = (g * nx + i) * ny + j;
                double v = x_within[g * nx + i] + y_within[g * ny + j] - 2.0 * cross[at];
                out[at] = v < 0.0 ? 0.0 : v;  // NaN stays NaN
            }
}

// The sets of one call scaled by 2^-k, so that no squared norm or squared
// distance can overflow, and the kernel parameters by 4^k (the same kernel
// values in exact arithmetic). k is the smallest whole number >= 0 that
// brings the largest finite absolute value m of the sets below
// 2^((1018 - ceil(log2 dim)) / 2), so every squared distance stays below
// 2^1020; sets of ordinary size get k = 0 and are used as given. Scaling by a
// power of two is exact, short of values that it moves into the subnormal
// range, so the results equal those at any other scale that does not
// overflow. A parameter scaled past the largest double is held there: the
// kernel of two rows at distance 0 stays 1, and the others stay below
// exp(-708) unless two rows lie closer than about 1e-300 m.
struct Rescaled {
    std::vector<double> values;      // the scaled rows of every set, one after another
    std::vector<SampleSet> sets;     // xs, then ys, over `values`
    std::vector<double> gammas;
};

int scale_exponent(const SampleSet *xs, std::size_t nx, const SampleSet *ys, std::size_t ny,
                   std::size_t dim) {
    double m = 0.0;
    for (const auto &[sets, n] : {std::pair{xs, nx}, std::pair{ys, ny}})
        for (std::size_t s = 0; s < n; ++s)
            for (std::size_t i = 0; i < sets[s].rows * dim; ++i) {
                const double a = std::fabs(sets[s].data[i]);
                if (a > m && a <= std::numeric_limits<double>::max()) m = a;  // NaN fails both
            }
    if (m == 0.0) return 0;
    int log2_dim = 0;
    while ((std::size_t{1} << log2_dim) < dim) ++log2_dim;
    int e;
    std::frexp(m, &e);  // m < 2^e
    return std::max(0, e - (1018 - log2_dim) / 2);
}

Rescaled rescale(const SampleSet *xs, std::size_t nx, const SampleSet *ys, std::size_t ny,
                 std::size_t dim, const double *gammas, std::size_t n_gammas, int k) {
    Rescaled r;
    std::size_t total = 0;
    for (const auto &[sets, n] : {std::pair{xs, nx}, std::pair{ys, ny}})
        for (std::size_t s = 0; s < n; ++s) total += sets[s].rows * dim;
    r.values.resize(total);
    std::size_t at = 0;
    for (const auto &[sets, n] : {std::pair{xs, nx}, std::pair{ys, ny}})
        for (std::size_t s = 0; s < n; ++s) {
            const std::size_t len = sets[s].rows * dim;
            for (std::size_t i = 0; i < len; ++i) r.values[at + i] = std::ldexp(sets[s].data[i], -k);
            r.sets.push_back({r.values.data() + at, sets[s].rows});
            at += len;
        }
    r.gammas.resize(n_gammas);
    for (std::size_t g = 0; g < n_gammas; ++g)
        r.gammas[g] = std::min(std::ldexp(gammas[g], 2 * k), std::numeric_limits<double>::max());
    return r;
}

}  // namespace

void rbf_kernel_means(const SampleSet &a, const SampleSet &b, std::size_t dim,
                      const double *gammas, std::size_t n_gammas, double *out) {
    const int k = scale_exponent(&a, 1, &b, 1, dim);
    if (k == 0) {
        kernel_means_as_given(a, b, dim, gammas, n_gammas, out);
        return;
    }
    const Rescaled r = rescale(&a, 1, &b, 1, dim, gammas, n_gammas, k);
    kernel_means_as_given(r.sets[0], r.sets[1], dim, r.gammas.data(), n_gammas, out);
}

void rbf_mmd(const SampleSet *xs, std::size_t nx, const SampleSet *ys, std::size_t ny,
             std::size_t dim, const double *gammas, std::size_t n_gammas, double *x_within,
             bool have_x_within, std::size_t n_threads, double *out) {
    const int k = scale_exponent(xs, nx, ys, ny, dim);
    if (k == 0) {
        mmd_as_given(xs, nx, ys, ny, dim, gammas, n_gammas, x_within, have_x_within, n_threads,
                     out);
        return;
    }
    const Rescaled r = rescale(xs, nx, ys, ny, dim, gammas, n_gammas, k);
    mmd_as_given(r.sets.data(), nx, r.sets.data() + nx, ny, dim, r.gammas.data(), n_gammas,
                 x_within, have_x_within, n_threads, out);
}

}  // namespace kvx::kernels
