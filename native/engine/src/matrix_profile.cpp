/*
 * Computes z-normalised matrix profiles, the distance from each length-m window of a series to its
 * nearest non-trivial neighbour, and derives discords, motifs and a segmentation curve from them.
 * Every profile routine follows one path. It checks the inputs, then builds Windows: the series
 * centred on its mean, per-window means and inverse deviations, and the list of constant windows.
 * It ranks candidate pairs by Pearson correlation, using FFT or recurrence dot products, into Best
 * records. Finally it merges the per-thread records, patches constant windows with fix_constant,
 * and lets finish measure each chosen pair exactly. STOMP splits the upper triangle into row
 * blocks of equal work, STAMP visits sampled rows, the join scans the second series' windows
 * against the first, and SCRIMP++ refines an approximate profile until its time budget runs out.
 */
#include <kvx/ml/matrix_profile.hpp>

#include <kvx/core/errors.hpp>
#include <kvx/core/fft.hpp>

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <complex>
#include <exception>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvx::ml {
namespace {

// A double as people write it (%g): "0.5", "nan", "1e+20".
std::string num(double v) {
    // %g prints at most six significant digits plus sign and exponent, so 32 bytes hold any
    // double, inf and nan included.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// kNegInf seeds every correlation slot so any finite correlation replaces it; kInf marks positions
// without a neighbour in the final profile.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Argument checks

void check_finite(const char *call, std::span<const double> t) {
    // NaNs and infinities are counted separately so each error reports how many values need
    // filling; when both occur only the NaN error is thrown.
    std::size_t nan = 0, inf = 0;
    for (double v : t) {
        if (std::isnan(v)) ++nan;
        else if (std::isinf(v)) ++inf;
    }
    if (nan)
        throw ArgumentError(std::string(call) + ": series holds " + std::to_string(nan) +
                            (nan == 1 ? " NaN value" : " NaN values") + "; fill them first");
    if (inf)
        throw ArgumentError(std::string(call) + ": series holds " + std::to_string(inf) +
                            (inf == 1 ? " infinite value" : " infinite values") + "; fill them first");
}

std::size_t check_m(const char *call, std::size_t n, std::int64_t m) {
    // Because the m < 4 test comes first, a negative m is rejected before the cast to unsigned. A
    // series of 100 values allows m = 4..50; a series shorter than 8 values allows no m at all.
    if (m < 4 || static_cast<std::uint64_t>(m) > n / 2)
        throw ArgumentError(std::string(call) + ": m = " + std::to_string(m) + " must lie in 4.." +
                            std::to_string(n / 2) + " for a series of " + std::to_string(n) + " values");
    return static_cast<std::size_t>(m);
}

// Zero or negative requests mean one thread, and the count never exceeds the number of jobs nor
// drops below one: 8 threads for 3 jobs gives 3, and any request for 0 jobs gives 1.
std::size_t threads_of(int num_threads, std::size_t jobs) {
    std::size_t t = num_threads <= 0 ? 1 : static_cast<std::size_t>(num_threads);
    return std::max<std::size_t>(1, std::min(t, jobs));
}

// Runs body(t) for t = 0 .. count-1, on threads when count > 1; rethrows the first error.
template <class F>
void run_parallel(std::size_t count, F body) {
    // A single job runs on the calling thread, so its exception propagates directly and no thread
    // is started.
    if (count <= 1) {
        body(std::size_t{0});
        return;
    }
    // Each thread writes only its own slot, so no locking is needed; errors are rethrown in slot
    // order, so the lowest failing index wins.
    std::vector<std::exception_ptr> errors(count);
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (std::size_t t = 0; t < count; ++t)
        pool.emplace_back([&, t] {
            try {
                body(t);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    // Every thread is joined before any rethrow; destroying a still-joinable std::thread would
    // call std::terminate.
    for (auto &th : pool) th.join();
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}

void shuffle(std::vector<std::size_t> &v, std::mt19937_64 &rng) {
    // Fisher-Yates from the back, drawing only from rng, so one seed gives one permutation.
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng() % i]);
}

// ---------------------------------------------------------------------------------------
// Window statistics of a series centred on its own mean (z-normalised distances do not
// change under a shift, and centring keeps the dot products small).

struct Windows {
    std::vector<double> x;       // centred series
    // m is the window length and l = n - m + 1 the number of windows.
    std::size_t m = 0, l = 0;
    std::vector<double> mu;      // window means
    std::vector<double> isig;    // 1 / population standard deviation; 0 for constant windows
    std::vector<std::size_t> constant;  // starts of constant windows, ascending
};

// Callers pass m between 1 and n. Shifting every value by the overall mean c leaves each window's
// z-normalised shape unchanged.
Windows make_windows(std::span<const double> t, std::size_t m) {
    Windows w;
    const std::size_t n = t.size();
    w.m = m;
    w.l = n - m + 1;
    double c = 0.0;
    for (double v : t) c += v;
    c /= static_cast<double>(n);
    w.x.resize(n);
    for (std::size_t i = 0; i < n; ++i) w.x[i] = t[i] - c;
    // run[i]: length of the run of equal values starting at i (from the raw values, so
    // that "constant" means exactly equal).
    std::vector<std::size_t> run(n, 1);
    // Filled from the back, so run[n-1] = 1: values 5,5,5,2 give runs 3,2,1,1, and with m = 3 only
    // window 0 counts as constant.
    for (std::size_t i = n - 1; i-- > 0;) run[i] = t[i] == t[i + 1] ? run[i + 1] + 1 : 1;
    w.mu.resize(w.l);
    w.isig.resize(w.l);
    const double md = static_cast<double>(m);
    const double *x = w.x.data();
    // s1 and s2 are the running sum and sum of squares of the current window, each updated in
    // constant time per step.
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < w.l; ++i) {
        if (i % 128 == 0) {  // fresh sums now and then keep the rolling error small
            s1 = s2 = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                s1 += x[i + k];
                s2 += x[i + k] * x[i + k];
            }
        } else {
            // Slide by one: drop the value that left (x[i-1]) and add the one that entered
            // (x[i+m-1]).
            const double out = x[i - 1], in = x[i + m - 1];
            s1 += in - out;
            s2 += in * in - out * out;
        }
        const double mu = s1 / md;
        double var = s2 / md - mu * mu;
        // The negated test also catches a negative or NaN variance from rounding; the threshold is
        // a millionth of the window's mean square.
        if (!(var > 1e-6 * (s2 / md))) {  // cancellation: recompute in two passes
            double e = 0.0;
            for (std::size_t k = 0; k < m; ++k) e += (x[i + k] - mu) * (x[i + k] - mu);
            var = e / md;
        }
        w.mu[i] = mu;
        // isig = 0 makes corr return 0 for every pair involving this window, and fix_constant
        // later replaces those values. constant stays ascending because i only grows, which the
        // binary search in fix_constant needs.
        if (run[i] >= m || !(var > 0.0)) {
            w.isig[i] = 0.0;
            w.constant.push_back(i);
        } else {
            w.isig[i] = 1.0 / std::sqrt(var);
        }
    }
    return w;
}

// Correlation (Pearson) of windows i and j from their dot product q.
inline double corr(const Windows &w, std::size_t i, std::size_t j, double q) {
    // With isig = 1/sigma this is (q/m - mu_i mu_j)/(sigma_i sigma_j), the covariance over the
    // product of deviations; it is 0 whenever either window is constant.
    return w.isig[i] * w.isig[j] * (q / static_cast<double>(w.m) - w.mu[i] * w.mu[j]);
}

// Best correlation seen per position (higher is nearer) with the neighbour's index.
// Ties go to the smaller index, so merging partial results in any order gives one answer.
struct Best {
    std::vector<double> rho;
    std::vector<std::int64_t> idx;
    // idx = -1 marks an empty slot; rho = -inf lets any finite correlation win.
    explicit Best(std::size_t l) : rho(l, kNegInf), idx(l, -1) {}
    void offer(std::size_t i, double r, std::int64_t j) {
        // A tie on rho goes to the smaller index, or to any index if the slot is empty, so
        // offering the same candidates in any order ends in the same pair.
        if (r > rho[i] || (r == rho[i] && (idx[i] < 0 || j < idx[i]))) {
            rho[i] = r;
            idx[i] = j;
        }
    }
    // Only filled slots of o are offered, so an empty slot never overwrites a found neighbour.
    void merge(const Best &o) {
        for (std::size_t i = 0; i < rho.size(); ++i)
            if (o.idx[i] >= 0) offer(i, o.rho[i], o.idx[i]);
    }
};

// Constant windows: correlation 1 to another constant window, 0.5 (distance sqrt(m)) to
// any other. The main loops see correlation 0 for such pairs; this pass puts in the true
// values. `other` is the joined series' windows (the same for a self-join, with `zone`
// the trivial-match zone; zone < 0 for a join, which has none).
void fix_constant(const Windows &self, const Windows &other, long long zone, Best &best) {
    const auto &cs = other.constant;
    // In a self-join a constant window c lies outside the zone of i when c < i - zone or c > i +
    // zone. If the smallest constant start lies below i - zone it is the answer; otherwise the
    // answer is the first start above i + zone. Example: constants {2, 10}, zone 3, i = 4: 2 is
    // not below 1, and upper_bound of 7 gives 10.
    auto first_outside = [&](std::size_t i) -> std::int64_t {
        // smallest constant window of `other` not within the zone of i
        if (cs.empty()) return -1;
        if (zone < 0) return static_cast<std::int64_t>(cs.front());
        const long long lo = static_cast<long long>(i) - zone;
        if (static_cast<long long>(cs.front()) < lo) return static_cast<std::int64_t>(cs.front());
        auto it = std::upper_bound(cs.begin(), cs.end(), static_cast<std::size_t>(static_cast<long long>(i) + zone));
        return it == cs.end() ? -1 : static_cast<std::int64_t>(*it);
    };
    for (std::size_t i = 0; i < self.l; ++i) {
        const std::int64_t c = first_outside(i);
        // A constant window's best neighbour is another constant window at distance 0 (rho 1), the
        // smallest one outside the zone; this overrides whatever the main loops recorded.
        if (self.isig[i] == 0.0) {
            if (c >= 0) {
                best.rho[i] = 1.0;
                best.idx[i] = c;
            } else {
                // every neighbour is non-constant: distance sqrt(m) to all of them
                const std::int64_t j = zone < 0 ? 0 : (static_cast<long long>(i) > zone ? 0 : static_cast<std::int64_t>(i) + zone + 1);
                if (j >= 0 && static_cast<std::size_t>(j) < other.l) {
                    best.rho[i] = 0.5;
                    best.idx[i] = j;
                }
            }
        } else if (c >= 0 && !(best.rho[i] >= 0.5)) {
            best.rho[i] = 0.5;
            best.idx[i] = c;
        }
    }
}

// z-normalised distance of two windows straight from the definition. The profile loops
// rank neighbours by correlation, whose distance sqrt(2m(1 - rho)) loses precision near 0
// (rounding of rho by 1e-16 shows as 1e-7); the chosen pairs are measured again here.
double exact_distance(const double *a, const double *b, std::size_t m) {
    double ma = 0.0, mb = 0.0;
    bool fa = true, fb = true;
    for (std::size_t k = 0; k < m; ++k) {
        ma += a[k];
        mb += b[k];
        // Windows whose values all equal their first value count as constant here.
        fa = fa && a[k] == a[0];
        fb = fb && b[k] == b[0];
    }
    // Two constant windows are at distance 0; a constant and a varying window are at sqrt(m), the
    // same values fix_constant assumes.
    if (fa || fb) return (fa && fb) ? 0.0 : std::sqrt(static_cast<double>(m));
    ma /= static_cast<double>(m);
    mb /= static_cast<double>(m);
    double va = 0.0, vb = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        va += (a[k] - ma) * (a[k] - ma);
        vb += (b[k] - mb) * (b[k] - mb);
    }
    // A zero or NaN variance here is handled by the same constant-window rule.
    if (!(va > 0.0) || !(vb > 0.0)) return (va > 0.0 || vb > 0.0) ? std::sqrt(static_cast<double>(m)) : 0.0;
    // sa and sb are inverse population deviations, so each term is the difference of the two
    // z-normalised values.
    const double sa = 1.0 / std::sqrt(va / static_cast<double>(m)), sb = 1.0 / std::sqrt(vb / static_cast<double>(m));
    double d = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double e = (a[k] - ma) * sa - (b[k] - mb) * sb;
        d += e * e;
    }
    return std::sqrt(d);
}

// Profile of `self` against `other` (the same windows for a self-join).
MatrixProfile finish(const Best &best, const Windows &self, const Windows &other) {
    MatrixProfile mp;
    const std::size_t l = best.rho.size(), m = self.m;
    mp.profile.resize(l);
    // Indices pass through unchanged; -1 becomes an infinite distance, and every other distance is
    // recomputed from the two centred windows.
    mp.index = best.idx;
    for (std::size_t i = 0; i < l; ++i) {
        const std::int64_t j = best.idx[i];
        mp.profile[i] = j < 0 ? kInf : exact_distance(self.x.data() + i, other.x.data() + j, m);
    }
    return mp;
}

// ---------------------------------------------------------------------------------------
// Sliding dot products through the FFT of the series, kept for many queries.

class SlidingDot {
public:
    // The transform length comes from next_pow2(n) and is at least 4. The series spectrum is
    // computed once into tf_, so each later dots call costs one forward and one inverse transform.
    SlidingDot(const double *t, std::size_t n) : n_(n), nfft_(std::max<std::size_t>(4, next_pow2(n))) {
        // HalfSpectrum keeps only the nfft/2 + 1 non-redundant bins of a real signal's transform,
        // which is the size of tf_ and spec_.
        fft_.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        buf_.assign(nfft_, 0.0);
        std::copy(t, t + n, buf_.begin());
        tf_.resize(nfft_ / 2 + 1);
        fft_.fwd(tf_.data(), buf_.data(), static_cast<Eigen::Index>(nfft_));
        spec_.resize(nfft_ / 2 + 1);
    }
    // out[j] = sum_k q[k] t[j + k] for j = 0 .. n - m.
    void dots(const double *q, std::size_t m, double *out) {
        // buf_ and spec_ are scratch reused by every call, so one SlidingDot must not serve two
        // threads at once; every thread in this file builds its own.
        std::fill(buf_.begin(), buf_.end(), 0.0);
        // Reversing the query turns convolution into correlation: entry m-1+j of q_rev * t is
        // sum_k q[k] t[j+k].
        for (std::size_t k = 0; k < m; ++k) buf_[k] = q[m - 1 - k];
        fft_.fwd(spec_.data(), buf_.data(), static_cast<Eigen::Index>(nfft_));
        for (std::size_t k = 0; k < spec_.size(); ++k) spec_[k] *= tf_[k];
        fft_.inv(buf_.data(), spec_.data(), static_cast<Eigen::Index>(nfft_));
        // Entries m-1 .. n-1 are the full overlaps. Such an entry reads t only at indices j-k >= 0
        // for k <= m-1, so no wrapped term enters while the transform length covers n.
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(m - 1), buf_.begin() + static_cast<std::ptrdiff_t>(n_),
                  out);
    }

private:
    // n_ is the series length and nfft_ the transform length.
    std::size_t n_, nfft_;
    Eigen::FFT<double> fft_;
    std::vector<double> buf_;
    std::vector<std::complex<double>> tf_, spec_;
};

// ---------------------------------------------------------------------------------------
// One STOMP row i over columns j0 .. l-1: with Step, the dot products move one row down
// (q[j] = q_prev[j-1] - x[i-1] x[j-1] + x[i+m-1] x[j+m-1], written to qn; without, qo is
// already this row's); then each correlation updates its column's best, and the row's best
// (first position on ties) is returned. SSE2 does two columns per step.

struct RowBest {
    double rho;
    std::size_t arg;
};

// Row i's correlation with column j is isig_j (a q - b mu_j) with a = isig_i/m and b = mu_i
// isig_i, which expands to corr(w, i, j, q). cb and ci are the column bests, replaced only on a
// strictly greater r, so a column keeps the earlier row when rows arrive in ascending order.
template <bool Step>
RowBest stomp_row(std::size_t j0, std::size_t l, std::size_t m, const double *__restrict x, const double *__restrict qo,
                  double *__restrict qn, const double *__restrict isig, const double *__restrict mu,
                  double *__restrict cb, std::int64_t *__restrict ci, double out, double in, double a, double b,
                  std::int64_t row) {
    double top = kNegInf;
    // arg = l means no column beat -inf, which callers test before offering.
    std::size_t arg = l;
    std::size_t j = j0;
#if defined(__SSE2__)
    // The vector path handles columns in pairs and needs at least four; leftover columns fall to
    // the scalar loop below, which continues from the lanes' combined top and arg.
    if (l - j0 >= 4) {
        const __m128d vout = _mm_set1_pd(out), vin = _mm_set1_pd(in), va = _mm_set1_pd(a), vb = _mm_set1_pd(b);
        const __m128i vrow = _mm_set1_epi64x(row);
        __m128d vtop = _mm_set1_pd(kNegInf), varg = _mm_set1_pd(-1.0);
        // _mm_set_pd takes the high lane first, so the low lane holds column j0 and the high lane
        // j0 + 1; column numbers travel as doubles, exact below 2^53.
        __m128d vj = _mm_set_pd(static_cast<double>(j0 + 1), static_cast<double>(j0));
        const __m128d two = _mm_set1_pd(2.0);
        for (; j + 2 <= l; j += 2) {
            __m128d q;
            if constexpr (Step) {
                // Both lanes apply q[j] = qo[j-1] - out x[j-1] + in x[j+m-1] and store it, so the
                // next row can step from it.
                q = _mm_add_pd(_mm_sub_pd(_mm_loadu_pd(qo + j - 1), _mm_mul_pd(vout, _mm_loadu_pd(x + j - 1))),
                               _mm_mul_pd(vin, _mm_loadu_pd(x + j + m - 1)));
                _mm_storeu_pd(qn + j, q);
            } else {
                q = _mm_loadu_pd(qo + j);
            }
            const __m128d r = _mm_mul_pd(_mm_loadu_pd(isig + j),
                                         _mm_sub_pd(_mm_mul_pd(va, q), _mm_mul_pd(vb, _mm_loadu_pd(mu + j))));
            const __m128d c = _mm_loadu_pd(cb + j);
            // Compare masks are all-ones or all-zeros per 64-bit lane, so the and/andnot/or
            // sequence is a branchless select: r where it beats the column best, the old value
            // elsewhere.
            const __m128d up = _mm_cmpgt_pd(r, c);
            _mm_storeu_pd(cb + j, _mm_or_pd(_mm_and_pd(up, r), _mm_andnot_pd(up, c)));
            const __m128i upi = _mm_castpd_si128(up);
            // The same 64-bit mask, read as integers, selects the row number for the column index.
            const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ci + j));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ci + j),
                             _mm_or_si128(_mm_and_si128(upi, vrow), _mm_andnot_si128(upi, old)));
            const __m128d better = _mm_cmpgt_pd(r, vtop);
            vtop = _mm_or_pd(_mm_and_pd(better, r), _mm_andnot_pd(better, vtop));
            // Each lane keeps its own best and column; strict > keeps the earlier column within a
            // lane.
            varg = _mm_or_pd(_mm_and_pd(better, vj), _mm_andnot_pd(better, varg));
            vj = _mm_add_pd(vj, two);
        }
        alignas(16) double t[2], g[2];
        _mm_store_pd(t, vtop);
        _mm_store_pd(g, varg);
        for (int k = 0; k < 2; ++k) {
            // A lane never updated keeps -1 and is skipped. Between lanes, equal correlations go
            // to the smaller column, and the scalar tail replaces top only on strictly greater
            // values, so ties end on the first position.
            if (g[k] < 0.0) continue;
            const auto gk = static_cast<std::size_t>(g[k]);
            if (t[k] > top || (t[k] == top && gk < arg)) {
                top = t[k];
                arg = gk;
            }
        }
    }
#endif
    for (; j < l; ++j) {
        double q;
        if constexpr (Step) {
            q = qo[j - 1] - out * x[j - 1] + in * x[j + m - 1];
            qn[j] = q;
        } else {
            q = qo[j];
        }
        const double r = isig[j] * (a * q - b * mu[j]);
        if (r > cb[j]) {
            cb[j] = r;
            ci[j] = row;
        }
        if (r > top) {
            top = r;
            arg = j;
        }
    }
    return {top, arg};
}

// Dot products one row down for columns 1 .. l-1 (column 0 is filled by the caller).
void step_row(std::size_t l, std::size_t m, const double *__restrict x, const double *__restrict qo,
              double *__restrict qn, double out, double in) {
    // Column 0 has no left neighbour in the recurrence; stamp fills it from the first row by
    // symmetry, QT(r, 0) = QT(0, r).
    for (std::size_t j = 1; j < l; ++j) qn[j] = qo[j - 1] - out * x[j - 1] + in * x[j + m - 1];
}

// STOMP rows r0 .. r1-1 of a self-join: the upper triangle j > i + zone. Row results go
// to `row`, column results to `col`.
void stomp_rows(const Windows &w, std::size_t zone, std::size_t r0, std::size_t r1, Best &row, Best &col) {
    const std::size_t l = w.l, m = w.m;
    const double *x = w.x.data();
    std::vector<double> qa(l), qb(l);
    {
        // Only the block's first row needs an FFT; the scope frees the transform buffers before
        // the row loop.
        SlidingDot sd(x, w.x.size());
        sd.dots(x + r0, m, qa.data());
    }
    double *qo = qa.data(), *qn = qb.data();
    const double invm = 1.0 / static_cast<double>(m);
    for (std::size_t i = r0; i < r1; ++i) {
        // Row i starts at column i + zone + 1, one past the previous row's start. The Step
        // recurrence therefore reads qo[j0 - 1], exactly the first entry the previous row wrote.
        // Once j0 reaches l every later row is empty too, hence the break.
        const std::size_t j0 = i + zone + 1;
        if (j0 >= l) break;
        // a and b fold row i's statistics into the per-column formula used by stomp_row.
        const double a = w.isig[i] * invm, b = w.mu[i] * w.isig[i];
        const auto ii = static_cast<std::int64_t>(i);
        RowBest rb;
        // The block's first row uses the FFT dot products as they are; later rows step from qo
        // into qn and swap, so qo always holds the latest row.
        if (i == r0) {
            rb = stomp_row<false>(j0, l, m, x, qo, qn, w.isig.data(), w.mu.data(), col.rho.data(), col.idx.data(), 0.0,
                                  0.0, a, b, ii);
        } else {
            rb = stomp_row<true>(j0, l, m, x, qo, qn, w.isig.data(), w.mu.data(), col.rho.data(), col.idx.data(),
                                 x[i - 1], x[i + m - 1], a, b, ii);
            std::swap(qo, qn);
        }
        // Row results give row i its best column j > i + zone; the column updates inside stomp_row
        // give each column j its best row, which covers the lower triangle by symmetry.
        if (rb.arg < l) row.offer(i, rb.rho, static_cast<std::int64_t>(rb.arg));
    }
}

// Row blocks of about equal work (row i costs l - i - zone - 1 cells).
std::vector<std::size_t> row_blocks(std::size_t l, std::size_t zone, std::size_t parts) {
    std::vector<std::size_t> cut{0};
    // rows counts the rows with any cells; row i costs rows - i cells, so the total is rows(rows +
    // 1)/2.
    const std::size_t rows = l > zone + 1 ? l - zone - 1 : 0;
    const double total = 0.5 * static_cast<double>(rows) * static_cast<double>(rows + 1);
    double acc = 0.0;
    std::size_t p = 1;
    for (std::size_t i = 0; i < rows && p < parts; ++i) {
        acc += static_cast<double>(rows - i);
        // A cut goes after the row where accumulated work first reaches p/parts of the total.
        // Example l = 10, zone = 1, parts = 2: rows = 8, total = 36, acc runs 8, 15, 21, and 21 >=
        // 18 cuts at 3, giving {0, 3, 10}.
        if (acc >= total * static_cast<double>(p) / static_cast<double>(parts)) {
            cut.push_back(i + 1);
            ++p;
        }
    }
    // The last cut is l, so rows past `rows` join the final block, where stomp_rows stops at once.
    // When the loop ends before p reaches parts, fewer blocks come back.
    cut.push_back(l);
    return cut;
}

// ceil(m/4): m = 10 gives 3, so pairs with |i - j| <= 3 are trivial matches.
std::size_t trivial_zone(std::size_t m) { return (m + 3) / 4; }

void check_sampling(const char *call, double sampling) {
    // The negated test rejects NaN too; values above 1 are accepted, and sample_positions treats
    // them as 1.
    if (!(sampling > 0.0))
        throw ArgumentError(std::string(call) + ": sampling = " + num(sampling) +
                            " must be a fraction above 0 (1.0: every query)");
}

std::vector<std::size_t> sample_positions(std::size_t l, double sampling, std::uint64_t seed) {
    std::vector<std::size_t> pos(l);
    std::iota(pos.begin(), pos.end(), std::size_t{0});
    // sampling >= 1 keeps every position in ascending order without touching the generator.
    if (sampling >= 1.0) return pos;
    std::mt19937_64 rng(seed);
    shuffle(pos, rng);
    // ceil(sampling l), kept within 1..l: l = 1000 and sampling 0.01 give 10 positions, a prefix
    // of the shuffled list and so all distinct.
    const auto count = static_cast<std::size_t>(std::ceil(sampling * static_cast<double>(l)));
    pos.resize(std::max<std::size_t>(1, std::min(count, l)));
    return pos;
}

}  // namespace

// -----------------------------------------------------------------------------------------

std::vector<double> sliding_dot_product(std::span<const double> query, std::span<const double> t) {
    // An empty query, or one longer than the series, has no full overlap.
    if (query.empty() || query.size() > t.size())
        throw ArgumentError("sliding_dot_product: query of " + std::to_string(query.size()) +
                            " values needs a series at least as long (got " + std::to_string(t.size()) + ")");
    // One value per overlap, so a query of 3 against 10 values gives 8; raw values are used, with
    // no centring or normalisation.
    std::vector<double> out(t.size() - query.size() + 1);
    SlidingDot sd(t.data(), t.size());
    sd.dots(query.data(), query.size(), out.data());
    return out;
}

std::vector<double> mass(std::span<const double> query, std::span<const double> t) {
    if (query.empty() || query.size() > t.size())
        throw ArgumentError("mass: query of " + std::to_string(query.size()) +
                            " values needs a series at least as long (got " + std::to_string(t.size()) + ")");
    check_finite("mass", query);
    check_finite("mass", t);
    const std::size_t m = query.size();
    // The query forms a single window (l = 1), and each side is centred on its own overall mean,
    // which leaves z-normalised distances unchanged.
    const Windows wq = make_windows(query, m);
    const Windows wt = make_windows(t, m);
    std::vector<double> d(wt.l);
    SlidingDot sd(wt.x.data(), wt.x.size());
    sd.dots(wq.x.data(), m, d.data());
    const double md = static_cast<double>(m);
    // qc and tc reuse the constant rule of make_windows: a constant query matches a constant
    // window at 0 and anything else at sqrt(m).
    const bool qc = wq.isig[0] == 0.0;
    // r is clamped at 1 so rounding cannot push 1 - r below 0; below 0.99 the distance is
    // sqrt(2m(1 - r)), e.g. m = 16 and r = 0.5 give 4.
    for (std::size_t j = 0; j < wt.l; ++j) {
        double r;
        const bool tc = wt.isig[j] == 0.0;
        if (qc || tc) r = (qc && tc) ? 1.0 : 0.5;
        else r = std::min(1.0, wq.isig[0] * wt.isig[j] * (d[j] / md - wq.mu[0] * wt.mu[j]));
        // near matches are measured directly (see exact_distance)
        d[j] = r > 0.99 ? exact_distance(wq.x.data(), wt.x.data() + j, m)
                        : std::sqrt(std::max(0.0, 2.0 * md * (1.0 - r)));
    }
    return d;
}

MatrixProfile stomp(std::span<const double> t, std::int64_t m_in, int num_threads) {
    check_finite("stomp", t);
    const std::size_t m = check_m("stomp", t.size(), m_in);
    const Windows w = make_windows(t, m);
    const std::size_t zone = trivial_zone(m);
    // At most one block per 256 windows: l = 1000 with 8 threads gives min(8, 3) = 3 blocks.
    const std::size_t parts = threads_of(num_threads, std::max<std::size_t>(1, w.l / 256));
    const auto cut = row_blocks(w.l, zone, parts);
    const std::size_t blocks = cut.size() - 1;
    // Each block writes only its own row and column records, so threads share nothing but the
    // read-only windows.
    std::vector<Best> rows(blocks, Best(w.l)), cols(blocks, Best(w.l));
    run_parallel(blocks, [&](std::size_t b) { stomp_rows(w, zone, cut[b], cut[b + 1], rows[b], cols[b]); });
    Best best(w.l);
    // Best's tie rule makes the merged result independent of the merge order.
    for (std::size_t b = 0; b < blocks; ++b) {
        best.merge(rows[b]);
        best.merge(cols[b]);
    }
    // Constant windows are patched after merging and before finish measures the distances.
    if (!w.constant.empty()) fix_constant(w, w, static_cast<long long>(zone), best);
    return finish(best, w, w);
}

MatrixProfile stamp(std::span<const double> t, std::int64_t m_in, double sampling, int num_threads,
                    std::uint64_t seed) {
    check_finite("stamp", t);
    const std::size_t m = check_m("stamp", t.size(), m_in);
    check_sampling("stamp", sampling);
    const Windows w = make_windows(t, m);
    const std::size_t l = w.l, zone = trivial_zone(m);
    // Sorting lets nearby sampled rows be reached by stepping forward from the previous one.
    auto queries = sample_positions(l, sampling, seed);
    std::sort(queries.begin(), queries.end());
    // The sampled rows in ascending order, in blocks of kBlock: a block starts with a MASS
    // row, and so does a query more than kMaxSteps rows past the previous one; nearer ones
    // are reached by the dot-product recurrence, far cheaper than two FFTs. Blocks are dealt
    // to the threads round-robin, so every row is computed the same way whatever the thread
    // count, and the result does not depend on it.
    constexpr std::size_t kBlock = 64, kMaxSteps = 48;
    // Example: 130 sampled rows make 3 blocks of at most 64.
    const std::size_t blocks = (queries.size() + kBlock - 1) / kBlock;
    const std::size_t parts = threads_of(num_threads, blocks);
    const double *x = w.x.data();
    std::vector<double> first(l);  // QT(0, r) = QT(r, 0): column 0 of every row
    {
        // This SlidingDot is local to the scope; each thread builds its own below, since dots
        // writes into its buffers.
        SlidingDot sd(x, w.x.size());
        sd.dots(x, m, first.data());
    }
    std::vector<Best> rows(parts, Best(l)), cols(parts, Best(l));
    const double invm = 1.0 / static_cast<double>(m);
    run_parallel(parts, [&](std::size_t p) {
        SlidingDot sd(x, w.x.size());
        std::vector<double> qa(l), qb(l);
        // Thread p takes blocks p, p + parts, and so on. Rows go in ascending order within a
        // block, and so do the blocks, so the strict > in the column updates keeps the smaller row
        // on ties.
        for (std::size_t blk = p; blk < blocks; blk += parts) {
            std::size_t prev = l;
            const std::size_t stop = std::min(queries.size(), (blk + 1) * kBlock);
            for (std::size_t s = blk * kBlock; s < stop; ++s) {
                const std::size_t i = queries[s];
                // prev = l marks a block's first row. Example: after row 10, row 40 is reached by
                // 30 recurrence steps, while row 70 gets a fresh FFT.
                if (prev == l || i - prev > kMaxSteps) {
                    sd.dots(x + i, m, qa.data());
                } else {
                    // Each step makes one pass over l columns and leaves row r in qa, so after the
                    // loop qa holds row i.
                    for (std::size_t r = prev + 1; r <= i; ++r) {
                        step_row(l, m, x, qa.data(), qb.data(), x[r - 1], x[r + m - 1]);
                        qb[0] = first[r];
                        qa.swap(qb);
                    }
                }
                prev = i;
                const double a = w.isig[i] * invm, b = w.mu[i] * w.isig[i];
                const auto ii = static_cast<std::int64_t>(i);
                // lo covers columns 0 .. i-zone-1 and hi columns i+zone+1 .. l-1; both also update
                // this thread's column records with row i. qb is passed but not written, since
                // Step is false.
                RowBest lo{kNegInf, l}, hi{kNegInf, l};
                if (i > zone)
                    lo = stomp_row<false>(0, i - zone, m, x, qa.data(), qb.data(), w.isig.data(), w.mu.data(),
                                          cols[p].rho.data(), cols[p].idx.data(), 0.0, 0.0, a, b, ii);
                if (i + zone + 1 < l)
                    hi = stomp_row<false>(i + zone + 1, l, m, x, qa.data(), qb.data(), w.isig.data(), w.mu.data(),
                                          cols[p].rho.data(), cols[p].idx.data(), 0.0, 0.0, a, b, ii);
                // lo holds the smaller positions, so it wins ties
                if (i > zone && lo.arg < i - zone && !(hi.rho > lo.rho)) rows[p].offer(i, lo.rho, static_cast<std::int64_t>(lo.arg));
                else if (hi.arg < l) rows[p].offer(i, hi.rho, static_cast<std::int64_t>(hi.arg));
            }
        }
    });
    Best best(l);
    for (std::size_t p = 0; p < parts; ++p) {
        best.merge(rows[p]);
        best.merge(cols[p]);
    }
    if (!w.constant.empty()) fix_constant(w, w, static_cast<long long>(zone), best);
    return finish(best, w, w);
}

MatrixProfile stamp_join(std::span<const double> a, std::span<const double> b, std::int64_t m_in,
                         double sampling, int num_threads, std::uint64_t seed) {
    check_finite("stamp", a);
    check_finite("stamp", b);
    const std::size_t m = check_m("stamp", a.size(), m_in);
    // check_m bounds m by the first series only, so the second is checked here: it must hold at
    // least one window.
    if (m > b.size())
        throw ArgumentError("stamp: m = " + std::to_string(m) + " is longer than the second series (" +
                            std::to_string(b.size()) + " values)");
    check_sampling("stamp", sampling);
    const Windows wa = make_windows(a, m), wb = make_windows(b, m);
    // Queries are b's windows: each one's distance profile over a updates every position of a.
    const auto queries = sample_positions(wb.l, sampling, seed);
    // Queries are dealt round-robin with one Best per thread; offer's tie rule makes the merge
    // order irrelevant.
    const std::size_t parts = threads_of(num_threads, queries.size());
    std::vector<Best> part(parts, Best(wa.l));
    const double invm = 1.0 / static_cast<double>(m);
    run_parallel(parts, [&](std::size_t p) {
        SlidingDot sd(wa.x.data(), wa.x.size());
        std::vector<double> q(wa.l);
        Best &best = part[p];
        for (std::size_t s = p; s < queries.size(); s += parts) {
            const std::size_t j = queries[s];
            sd.dots(wb.x.data() + j, m, q.data());
            for (std::size_t i = 0; i < wa.l; ++i) {
                // corr written out with b's window j as the second operand; r is 0 when either
                // window is constant, and fix_constant patches that later.
                const double r = wa.isig[i] * wb.isig[j] * (q[i] * invm - wa.mu[i] * wb.mu[j]);
                best.offer(i, r, static_cast<std::int64_t>(j));
            }
        }
    });
    Best best(wa.l);
    for (const auto &pb : part) best.merge(pb);
    // zone = -1 because a join has no trivial matches; the patch is needed whenever either side
    // holds constant windows.
    if (!wa.constant.empty() || !wb.constant.empty()) fix_constant(wa, wb, -1, best);
    // The profile and index run over a's windows, and the index points into b.
    return finish(best, wa, wb);
}

MatrixProfile scrimp_plus_plus(std::span<const double> t, std::int64_t m_in, double relative_step_size,
                               double runtime_seconds, std::uint64_t seed) {
    check_finite("scrimpPlusPlus", t);
    const std::size_t m = check_m("scrimpPlusPlus", t.size(), m_in);
    // The negated test rejects NaN and non-positive values; infinity is rejected separately.
    if (!(relative_step_size > 0.0) || !std::isfinite(relative_step_size))
        throw ArgumentError("scrimpPlusPlus: relative_step_size = " + num(relative_step_size) +
                            " must be above 0");
    // runtime_seconds < 0 means no limit; 0 stops after the first PreSCRIMP profile and skips
    // SCRIMP.
    if (std::isnan(runtime_seconds)) throw ArgumentError("scrimpPlusPlus: runtime is NaN");
    const auto start = std::chrono::steady_clock::now();
    auto out_of_time = [&] {
        if (runtime_seconds < 0.0) return false;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= runtime_seconds;
    };
    const Windows w = make_windows(t, m);
    const std::size_t l = w.l, zone = trivial_zone(m);
    const double *x = w.x.data();
    Best best(l);
    std::mt19937_64 rng(seed);
    SlidingDot sd(x, w.x.size());
    std::vector<double> q(l);

    // PreSCRIMP: exact distance profiles every `step` positions, each followed along the
    // diagonal of its nearest neighbour for step - 1 positions either way.
    const std::size_t step = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::floor(std::min(relative_step_size * static_cast<double>(m), 1e15))));
    std::vector<std::size_t> pre;
    for (std::size_t i = 0; i < l; i += step) pre.push_back(i);
    shuffle(pre, rng);
    // Pairs within the zone are skipped; each pair updates both of its windows, since the distance
    // is symmetric.
    auto visit = [&](std::size_t i, std::size_t j, double qij) {
        if ((j > i ? j - i : i - j) <= zone) return;
        const double r = corr(w, i, j, qij);
        best.offer(i, r, static_cast<std::int64_t>(j));
        best.offer(j, r, static_cast<std::int64_t>(i));
    };
    bool stopped = false;
    for (const std::size_t i : pre) {
        sd.dots(x + i, m, q.data());
        double top = kNegInf;
        std::size_t arg = l;
        // A full distance profile of i against every column, recording both ends of every pair and
        // the nearest column arg.
        for (std::size_t j = 0; j < l; ++j) {
            if ((j > i ? j - i : i - j) <= zone) continue;
            const double r = corr(w, i, j, q[j]);
            best.offer(i, r, static_cast<std::int64_t>(j));
            best.offer(j, r, static_cast<std::int64_t>(i));
            if (r > top) {
                top = r;
                arg = j;
            }
        }
        // arg = l means no column outside i's zone beat -inf, so there is no diagonal to follow.
        if (arg == l) continue;
        double qf = q[arg];
        for (std::size_t s = 1; s < step && i + s < l && arg + s < l; ++s) {
            const std::size_t a = i + s, b = arg + s;
            // One step down the diagonal: Q(a, b) = Q(a-1, b-1) + x[a+m-1] x[b+m-1] - x[a-1]
            // x[b-1].
            qf += x[a + m - 1] * x[b + m - 1] - x[a - 1] * x[b - 1];
            visit(a, b, qf);
        }
        double qb = q[arg];
        for (std::size_t s = 1; s < step && s <= i && s <= arg; ++s) {
            const std::size_t a = i - s, b = arg - s;
            // One step up: Q(a, b) = Q(a+1, b+1) + x[a] x[b] - x[a+m] x[b+m]; the loop bounds keep
            // a and b at 0 or above.
            qb += x[a] * x[b] - x[a + m] * x[b + m];
            visit(a, b, qb);
        }
        // Time is checked only after a whole profile and its diagonal walks, so at least one
        // profile completes.
        if (out_of_time()) {
            stopped = true;
            break;
        }
    }

    // SCRIMP: whole diagonals in random order.
    if (!stopped && runtime_seconds != 0.0) {
        // Row 0 holds Q(0, k), the first dot product of diagonal k.
        sd.dots(x, m, q.data());  // first row: the start of every diagonal
        std::vector<std::size_t> diag;
        // Only diagonals past the zone are walked; each pair (i, i + k) updates both ends, which
        // covers the lower triangle too.
        for (std::size_t k = zone + 1; k < l; ++k) diag.push_back(k);
        shuffle(diag, rng);
        const double invm = 1.0 / static_cast<double>(m);
        for (const std::size_t k : diag) {
            double qq = q[k];
            for (std::size_t i = 0; i + k < l; ++i) {
                const std::size_t j = i + k;
                // The same recurrence as the forward PreSCRIMP walk, with a = i and b = j.
                if (i > 0) qq += x[i + m - 1] * x[j + m - 1] - x[i - 1] * x[j - 1];
                const double r = w.isig[i] * w.isig[j] * (qq * invm - w.mu[i] * w.mu[j]);
                // Inline form of Best::offer for both ends: a higher correlation wins, and ties go
                // to the smaller index.
                if (r > best.rho[i] || (r == best.rho[i] && static_cast<std::int64_t>(j) < best.idx[i])) {
                    best.rho[i] = r;
                    best.idx[i] = static_cast<std::int64_t>(j);
                }
                if (r > best.rho[j] || (r == best.rho[j] && static_cast<std::int64_t>(i) < best.idx[j])) {
                    best.rho[j] = r;
                    best.idx[j] = static_cast<std::int64_t>(i);
                }
            }
            // Time is checked after whole diagonals only.
            if (out_of_time()) break;
        }
    }
    if (!w.constant.empty()) fix_constant(w, w, static_cast<long long>(zone), best);
    return finish(best, w, w);
}

// -----------------------------------------------------------------------------------------

namespace {

std::size_t zone_of(double exclusion_zone, std::size_t m) {
    // Negative requests use ceil(m/2), so m = 10 gives 5 and m = 11 gives 6. Huge values are
    // capped at 1e15 so the cast stays defined, and fractions are floored.
    if (exclusion_zone < 0.0) return (m + 1) / 2;
    if (exclusion_zone >= 1e15) return static_cast<std::size_t>(1e15);
    return static_cast<std::size_t>(std::floor(exclusion_zone));
}

void mark(std::vector<char> &excluded, std::size_t p, std::size_t zone) {
    // Marks p - zone .. p + zone, clipped to the vector: p = 3 and zone = 5 mark 0 .. 8.
    const std::size_t lo = p > zone ? p - zone : 0;
    const std::size_t hi = std::min(excluded.size(), p + zone + 1);
    for (std::size_t i = lo; i < hi; ++i) excluded[i] = 1;
}

}  // namespace

std::vector<Discord> discords(std::span<const double> mp, std::size_t n, double exclusion_zone, std::int64_t k) {
    if (k < 0) throw ArgumentError("discords: k = " + std::to_string(k) + " must be 0 or more");
    if (std::isnan(exclusion_zone)) throw ArgumentError("discords: exclusion_zone is NaN");
    if (mp.empty() || mp.size() > n)
        throw ArgumentError("discords: a profile of " + std::to_string(mp.size()) + " values does not fit a series of " +
                            std::to_string(n) + " values");
    // m follows from the profile length: 991 profile values for 1000 points give m = 10.
    const std::size_t m = n - mp.size() + 1;
    const std::size_t zone = zone_of(exclusion_zone, m);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < mp.size(); ++i)
        if (std::isfinite(mp[i])) order.push_back(i);
    // Descending distance; the stable sort keeps equal distances in ascending position.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return mp[a] > mp[b]; });
    std::vector<char> excluded(mp.size(), 0);
    std::vector<Discord> out;
    // Greedy: each accepted discord excludes its zone, so later discords lie more than zone
    // positions from it; k = 0 returns nothing.
    for (const std::size_t i : order) {
        if (static_cast<std::int64_t>(out.size()) >= k) break;
        if (excluded[i]) continue;
        out.push_back({i, mp[i]});
        mark(excluded, i, zone);
    }
    return out;
}

Motifs motifs(std::span<const double> t, std::span<const double> mp, std::span<const std::int64_t> index,
              std::int64_t max_motifs, double radius, std::int64_t n_neighbors, double exclusion_zone) {
    check_finite("motifs", t);
    if (mp.size() != index.size())
        throw ArgumentError("motifs: profile of " + std::to_string(mp.size()) + " values but index of " +
                            std::to_string(index.size()));
    if (mp.empty() || mp.size() > t.size())
        throw ArgumentError("motifs: a profile of " + std::to_string(mp.size()) + " values does not fit a series of " +
                            std::to_string(t.size()) + " values");
    if (max_motifs < 0) throw ArgumentError("motifs: max_motifs = " + std::to_string(max_motifs) + " must be 0 or more");
    if (!(radius >= 0.0)) throw ArgumentError("motifs: radius = " + num(radius) + " must be 0 or more");
    if (std::isnan(exclusion_zone)) throw ArgumentError("motifs: exclusion_zone is NaN");
    // l windows of length m, derived as in discords.
    const std::size_t l = mp.size(), m = t.size() - l + 1;
    const std::size_t zone = zone_of(exclusion_zone, m);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < l; ++i)
        if (std::isfinite(mp[i])) order.push_back(i);
    // Ascending distance, so each motif's seed is the closest remaining pair.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return mp[a] < mp[b]; });
    std::vector<char> excluded(l, 0), taken(l, 0);
    Motifs out;
    for (const std::size_t seed : order) {
        if (static_cast<std::int64_t>(out.members.size()) >= max_motifs) break;
        if (excluded[seed]) continue;
        const double d = mp[seed];
        // A fresh distance profile of the seed window against the whole series.
        const std::vector<double> prof = mass(t.subspan(seed, m), t);
        // Candidates lie within radius times the seed's own distance: d = 1.2 and radius 2 allow
        // up to 2.4, and radius 0 allows only distance 0.
        const double limit = radius * d;
        std::vector<std::size_t> cand;
        for (std::size_t p = 0; p < l; ++p)
            if (p != seed && !excluded[p] && prof[p] <= limit) cand.push_back(p);
        std::stable_sort(cand.begin(), cand.end(), [&](std::size_t a, std::size_t b) { return prof[a] < prof[b]; });
        std::vector<std::int64_t> members{static_cast<std::int64_t>(seed)};
        // taken applies the zone within this motif only and is reset for every seed; excluded
        // carries across motifs.
        std::fill(taken.begin(), taken.end(), 0);
        mark(taken, seed, zone);
        // the seed's own nearest neighbour belongs to the motif whatever rounding says
        const std::int64_t pair = index[seed];
        // n_neighbors = 0 admits only the seed.
        if (pair >= 0 && static_cast<std::size_t>(pair) < l && n_neighbors != 0 &&
            !excluded[static_cast<std::size_t>(pair)] && !taken[static_cast<std::size_t>(pair)]) {
            members.push_back(pair);
            mark(taken, static_cast<std::size_t>(pair), zone);
        }
        for (const std::size_t p : cand) {
            // The seed counts toward members, so n_neighbors = 3 allows at most 4 members; a
            // negative n_neighbors means no cap.
            if (n_neighbors >= 0 && static_cast<std::int64_t>(members.size()) > n_neighbors) break;
            if (taken[p]) continue;
            members.push_back(static_cast<std::int64_t>(p));
            mark(taken, p, zone);
        }
        // Every member's zone is closed to later seeds and candidates.
        for (const auto p : members) mark(excluded, static_cast<std::size_t>(p), zone);
        out.members.push_back(std::move(members));
        // The motif's distance is the seed's profile value, not any candidate's distance.
        out.distances.push_back(d);
    }
    return out;
}

std::vector<double> fluss(std::span<const std::int64_t> index, std::int64_t m) {
    const std::size_t l = index.size();
    // arcs is a difference array, +1 at the smaller end of each arc and -1 at the larger, so its
    // running sum at i counts the arcs with a <= i < b.
    std::vector<double> arcs(l + 1, 0.0);
    for (std::size_t i = 0; i < l; ++i) {
        const std::int64_t j = index[i];
        // -1 marks a window without a neighbour and adds no arc.
        if (j == -1) continue;
        if (j < -1 || j >= static_cast<std::int64_t>(l))
            throw ArgumentError("fluss: index[" + std::to_string(i) + "] = " + std::to_string(j) + " lies outside -1.." +
                                std::to_string(static_cast<std::int64_t>(l) - 1));
        const std::size_t a = std::min(i, static_cast<std::size_t>(j)), b = std::max(i, static_cast<std::size_t>(j));
        arcs[a] += 1.0;
        arcs[b] -= 1.0;
    }
    std::vector<double> cac(l);
    double running = 0.0;
    const double L = static_cast<double>(l);
    for (std::size_t i = 0; i < l; ++i) {
        running += arcs[i];
        // The baseline 2i(L - i)/L peaks at L/2 in the middle: L = 100 and i = 50 give 50, and 10
        // arcs there give 0.2. It is 0 at i = 0, where the curve is set to 1, and ratios above 1
        // are clipped.
        const double ideal = 2.0 * static_cast<double>(i) * (L - static_cast<double>(i)) / L;
        cac[i] = ideal > 0.0 ? std::min(1.0, running / ideal) : 1.0;
    }
    if (m > 0) {
        // With m > 0 the first and last 5m positions are set to 1: l = 1000 and m = 10 cover 0 ..
        // 49 and 950 .. 999.
        const auto edge = static_cast<std::uint64_t>(m) * 5;
        for (std::size_t i = 0; i < l; ++i)
            if (i < edge || l - i <= edge) cac[i] = 1.0;
    }
    return cac;
}

}  // namespace kvx::ml
