/*
 * Clusters equal-length numeric series by shape with the k-shape method. prepare_data z-normalises
 * each series once and caches its zero-padded FFT spectrum and norm. KShape then alternates refine
 * (a new centroid from each cluster's shift-aligned members) and assign (each series to the
 * centroid with the smallest shape-based distance, 1 minus the peak normalised cross-correlation
 * over all shifts) until the labels stop changing. best_of_runs keeps the lowest-inertia run out
 * of several seeded runs, and kshape_explore repeats that over a range of k and returns the model
 * with the highest mean silhouette. sbd, sbd_align and predict apply the same distance to single
 * series.
 */
#include <kvx/ml/kshape.hpp>

#include <kvx/core/errors.hpp>
#include <kvx/core/fft.hpp>

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>

namespace kvx::ml {
namespace {

using cplx = std::complex<double>;

// Uses the population variance. Example {1,2,3}: mu = 2, var = 2/3, scale 1.2247, giving {-1.2247,
// 0, 1.2247}. The sum of squares of a non-constant result is n, so its norm is sqrt(n).
std::vector<double> znormalise(std::span<const double> x) {
    const std::size_t n = x.size();
    std::vector<double> z(n, 0.0);
    if (n == 0) return z;
    double mu = 0.0;
    for (double v : x) mu += v;
    mu /= static_cast<double>(n);
    double var = 0.0;
    for (double v : x) var += (v - mu) * (v - mu);
    var /= static_cast<double>(n);
    // The negated test also catches a NaN variance. A constant series becomes all zeros, which
    // Correlator::best treats as a zero-norm series.
    if (!(var > 0.0)) return z;
    const double is = 1.0 / std::sqrt(var);
    for (std::size_t i = 0; i < n; ++i) z[i] = (x[i] - mu) * is;
    return z;
}

double norm2(const double *x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
    return std::sqrt(s);
}

// Cross-correlations of series of one length through FFTs of size >= 2L - 1.
class Correlator {
public:
    // A transform size of at least 2L - 1 keeps the positive and negative lags of the circular
    // correlation from overlapping. len must be nonzero, because 2 * len - 1 would wrap; every
    // caller rejects empty series before building one.
    explicit Correlator(std::size_t len)
        : len_(len), nfft_(std::max<std::size_t>(4, next_pow2(2 * len - 1))), buf_(nfft_), prod_(nfft_ / 2 + 1) {
        // With half-spectrum output a real input yields nfft/2 + 1 bins, which is the size of
        // prod_ and the value bins() reports.
        fft_.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    }
    std::size_t bins() const { return nfft_ / 2 + 1; }

    // Zero-pads the len_ values at x into buf_ and writes bins() values to out. It overwrites
    // buf_, so a Correlator is scratch space for one caller at a time.
    void spectrum(const double *x, cplx *out) {
        std::fill(buf_.begin(), buf_.end(), 0.0);
        std::copy(x, x + len_, buf_.begin());
        fft_.fwd(out, buf_.data(), static_cast<Eigen::Index>(nfft_));
    }

    // Best shift tau of x against c (x moved right by tau) and its normalised
    // cross-correlation, from the spectra and norms of both. Ties go to the smallest |tau|,
    // then to the positive one.
    void best(const cplx *cf, double cnorm, const cplx *xf, double xnorm, double &ncc, int &shift) {
        // Two flat series count as identical (distance 0). A flat series against a varying one
        // gets distance 1.
        if (!(cnorm > 0.0) || !(xnorm > 0.0)) {
            ncc = (cnorm > 0.0 || xnorm > 0.0) ? 0.0 : 1.0;
            shift = 0;
            return;
        }
        // After the inverse transform, buf_[t] = sum_m c[m+t] x[m], the correlation with x moved
        // right by t. Negative lag -t wraps to buf_[nfft - t].
        for (std::size_t k = 0; k < prod_.size(); ++k) prod_[k] = cf[k] * std::conj(xf[k]);
        fft_.inv(buf_.data(), prod_.data(), static_cast<Eigen::Index>(nfft_));
        // Starting at lag 0 and replacing only on a strictly larger value, with +t checked before
        // -t, gives the stated tie rule. Example: buf_[0] = 3 and lags 2 and -2 both equal 5 gives
        // shift 2.
        double top = buf_[0];
        int arg = 0;
        for (std::size_t t = 1; t < len_; ++t) {
            if (buf_[t] > top) {
                top = buf_[t];
                arg = static_cast<int>(t);
            }
            const double neg = buf_[nfft_ - t];
            if (neg > top) {
                top = neg;
                arg = -static_cast<int>(t);
            }
        }
        // Dividing by both norms bounds ncc to [-1, 1] up to rounding, so distances lie in [0, 2].
        // A series against itself peaks at lag 0 with top = norm², giving ncc = 1.
        ncc = top / (cnorm * xnorm);
        shift = arg;
    }

private:
    std::size_t len_, nfft_;
    Eigen::FFT<double> fft_;
    std::vector<double> buf_;
    std::vector<cplx> prod_;
};

// Computes out[t] = x[t - tau]: values moved past either end are dropped and vacated places are
// zero. Example with {a,b,c,d}: tau = 1 gives {0,a,b,c} and tau = -1 gives {b,c,d,0}.
void shift_into(const double *x, std::size_t len, int tau, double *out) {
    for (std::size_t t = 0; t < len; ++t) {
        const long long src = static_cast<long long>(t) - tau;
        out[t] = (src >= 0 && src < static_cast<long long>(len)) ? x[src] : 0.0;
    }
}

// The z-normalised input with the spectra and norms every run shares.
struct Data {
    std::size_t n = 0, len = 0;
    std::vector<double> z;     // n x len, row-major
    std::vector<cplx> spec;    // n x bins
    std::vector<double> norm;  // n
    // Row s of the z-normalised matrix.
    const double *row(std::size_t s) const { return z.data() + s * len; }
    // Data stores no bin count, so callers pass Correlator(len).bins(), the stride the spectra
    // were written with.
    const cplx *sp(std::size_t s, std::size_t bins) const { return spec.data() + s * bins; }
};

Data prepare_data(std::span<const std::vector<double>> series) {
    // The checks run in this order: no series, unequal lengths, non-finite values, then zero
    // length. So all-empty input fails only at the last check.
    if (series.empty()) throw ArgumentError("k-shape: no series to cluster");
    const std::size_t len = series[0].size();
    for (std::size_t s = 0; s < series.size(); ++s) {
        if (series[s].size() != len)
            throw ArgumentError("k-shape: series " + std::to_string(s) + " holds " + std::to_string(series[s].size()) +
                                " values but series 0 holds " + std::to_string(len) + "; lengths must be equal");
        std::size_t bad = 0;
        for (double v : series[s]) bad += std::isfinite(v) ? 0 : 1;
        if (bad)
            throw ArgumentError("k-shape: series " + std::to_string(s) + " holds " + std::to_string(bad) +
                                (bad == 1 ? " NaN value" : " NaN values") + "; fill them first");
    }
    if (len == 0) throw ArgumentError("k-shape: the series are empty");
    Data d;
    d.n = series.size();
    d.len = len;
    d.z.resize(d.n * len);
    d.norm.resize(d.n);
    Correlator cor(len);
    const std::size_t bins = cor.bins();
    d.spec.resize(d.n * bins);
    for (std::size_t s = 0; s < d.n; ++s) {
        // The norm and spectrum are taken from the z-normalised values, so every norm is
        // sqrt(len), or 0 for a constant series.
        const auto z = znormalise(series[s]);
        std::copy(z.begin(), z.end(), d.z.begin() + static_cast<std::ptrdiff_t>(s * len));
        d.norm[s] = norm2(z.data(), len);
        cor.spectrum(z.data(), d.spec.data() + s * bins);
    }
    return d;
}

// Spreads consecutive seeds such as seed and seed+1 into unrelated 64-bit values, so the
// mt19937_64 of each run starts from a distinct state.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The top 53 bits scaled by 2^-53 give a double in [0, 1) with every step exactly representable.
double uniform01(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

struct RunResult {
    std::vector<int> labels;
    Eigen::MatrixXd centroids;
    // Starts at infinity so that any finished run beats a default-constructed result in
    // best_of_runs.
    double inertia = std::numeric_limits<double>::infinity();
};

// Leading eigenvector of Q^T (A^T A) Q, Q the centring matrix, by power iteration started
// from `start`; A holds the aligned members as rows.
Eigen::VectorXd leading_vector(const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> &A,
                               Eigen::VectorXd v) {
    // The sought vector lies in the range of the centring matrix, so v is centred first. A start
    // that centres to nothing falls back to the first member row, then to a ramp.
    const Eigen::Index L = A.cols();
    auto centre = [](Eigen::VectorXd &x) { x.array() -= x.mean(); };
    centre(v);
    if (!(v.norm() > 1e-12)) {
        v = A.row(0).transpose();
        centre(v);
    }
    if (!(v.norm() > 1e-12)) v = Eigen::VectorXd::LinSpaced(L, -1.0, 1.0);
    v.normalize();
    Eigen::VectorXd w(A.rows()), u(L);
    // v is already centred, so A^T A v only needs centring afterwards to apply Q^T A^T A Q. The
    // loop stops after 1000 steps, when the unit vector moves by less than 1e-10, or when the
    // product vanishes, which keeps the last v.
    for (int it = 0; it < 1000; ++it) {
        w.noalias() = A * v;
        u.noalias() = A.transpose() * w;
        centre(u);
        const double nu = u.norm();
        if (!(nu > 0.0)) break;
        u /= nu;
        const double change = (u - v).norm();
        v.swap(u);
        if (change < 1e-10) break;
    }
    return v;
}

class KShape {
public:
    // Holds a reference to d, which must outlive this object. One Correlator serves every distance
    // this object computes.
    KShape(const Data &d, int k, bool use_eigen) : d_(d), k_(k), use_eigen_(use_eigen), cor_(d.len) {}

    // Resets all per-run state, so best_of_runs can reuse one KShape for several runs.
    RunResult run(InitStrategy init, std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        const std::size_t n = d_.n, L = d_.len, bins = cor_.bins();
        labels_.assign(n, 0);
        shifts_.assign(n, 0);
        dist_.assign(n, 0.0);
        cent_ = Eigen::MatrixXd::Zero(k_, static_cast<Eigen::Index>(L));
        cspec_.assign(static_cast<std::size_t>(k_) * bins, cplx(0.0, 0.0));
        cnorm_.assign(static_cast<std::size_t>(k_), 0.0);

        if (init == InitStrategy::PlusPlus) {
            plus_plus(rng);
            assign();
        } else {
            std::vector<std::size_t> order(n);
            for (std::size_t i = 0; i < n; ++i) order[i] = i;
            // Shuffles the series indices in place, drawing a swap partner for each position from
            // the seeded generator.
            for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng() % i]);
            // The first k shuffled series take labels 0..k-1, so each cluster starts with at least
            // one member. The rest get random labels.
            for (std::size_t i = 0; i < n; ++i)
                labels_[order[i]] = i < static_cast<std::size_t>(k_) ? static_cast<int>(i)
                                                                     : static_cast<int>(rng() % static_cast<std::uint64_t>(k_));
            // Only Random seeds centroids here. Any other strategy leaves them zero, so
            // align_to_own gives every series shift 0 and distance 1, and refine starts from the
            // plain member mean.
            if (init == InitStrategy::Random)
                for (int j = 0; j < k_; ++j) set_centroid(j, d_.row(order[static_cast<std::size_t>(j)]));
            align_to_own();
        }
        // At most 100 rounds. assign runs after each refine, so the dist_ values used for inertia
        // belong to the final centroids.
        for (int round = 0; round < 100; ++round) {
            refine();
            const std::vector<int> before = labels_;
            assign();
            if (labels_ == before) break;
        }
        RunResult r;
        r.labels = labels_;
        r.centroids = cent_;
        r.inertia = 0.0;
        for (double v : dist_) r.inertia += v * v;
        return r;
    }

private:
    // Every centroid change goes through here, which keeps cent_, cspec_ and cnorm_ in step.
    void set_centroid(int j, const double *c) {
        const std::size_t L = d_.len, bins = cor_.bins();
        for (std::size_t t = 0; t < L; ++t) cent_(j, static_cast<Eigen::Index>(t)) = c[t];
        std::vector<double> tmp(c, c + L);
        cor_.spectrum(tmp.data(), cspec_.data() + static_cast<std::size_t>(j) * bins);
        cnorm_[static_cast<std::size_t>(j)] = norm2(tmp.data(), L);
    }

    // SBD and shift of series s against centroid j.
    void against(std::size_t s, int j, double &dist, int &shift) {
        const std::size_t bins = cor_.bins();
        double ncc;
        cor_.best(cspec_.data() + static_cast<std::size_t>(j) * bins, cnorm_[static_cast<std::size_t>(j)], d_.sp(s, bins),
                  d_.norm[s], ncc, shift);
        dist = 1.0 - ncc;
    }

    // Fills shifts and distances for the current labels without relabelling, so refine can align
    // members after a shuffled start.
    void align_to_own() {
        for (std::size_t s = 0; s < d_.n; ++s) against(s, labels_[s], dist_[s], shifts_[s]);
    }

    void assign() {
        for (std::size_t s = 0; s < d_.n; ++s) {
            double best = std::numeric_limits<double>::infinity();
            int arg = 0, sh = 0;
            for (int j = 0; j < k_; ++j) {
                double dist;
                int shift;
                against(s, j, dist, shift);
                // The strict comparison sends ties to the lowest cluster index.
                if (dist < best) {
                    best = dist;
                    arg = j;
                    sh = shift;
                }
            }
            labels_[s] = arg;
            shifts_[s] = sh;
            dist_[s] = best;
        }
        fill_empty();
    }

    // A cluster left empty takes the series farthest from its own centroid among clusters
    // with more than one member.
    void fill_empty() {
        // Counts are updated as series move, so a donor cluster cut to one member is not drawn
        // from again. worst starts at -1 so a series at distance 0 can still be taken. The moved
        // series becomes the new centroid exactly, with shift 0 and distance 0.
        std::vector<std::size_t> count(static_cast<std::size_t>(k_), 0);
        for (int l : labels_) ++count[static_cast<std::size_t>(l)];
        for (int j = 0; j < k_; ++j) {
            if (count[static_cast<std::size_t>(j)] > 0) continue;
            std::size_t far = d_.n;
            double worst = -1.0;
            for (std::size_t s = 0; s < d_.n; ++s)
                if (count[static_cast<std::size_t>(labels_[s])] > 1 && dist_[s] > worst) {
                    worst = dist_[s];
                    far = s;
                }
            if (far == d_.n) continue;
            --count[static_cast<std::size_t>(labels_[far])];
            labels_[far] = j;
            ++count[static_cast<std::size_t>(j)];
            set_centroid(j, d_.row(far));
            shifts_[far] = 0;
            dist_[far] = 0.0;
        }
    }

    void refine() {
        const std::size_t L = d_.len;
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> A;
        std::vector<double> c(L);
        for (int j = 0; j < k_; ++j) {
            std::vector<std::size_t> mem;
            for (std::size_t s = 0; s < d_.n; ++s)
                if (labels_[s] == j) mem.push_back(s);
            // A cluster with no members keeps its previous centroid.
            if (mem.empty()) continue;
            A.resize(static_cast<Eigen::Index>(mem.size()), static_cast<Eigen::Index>(L));
            for (std::size_t r = 0; r < mem.size(); ++r)
                shift_into(d_.row(mem[r]), L, shifts_[mem[r]], A.row(static_cast<Eigen::Index>(r)).data());
            Eigen::VectorXd v;
            if (use_eigen_) {
                // Starting from the previous centroid usually shortens the power iteration. A zero
                // centroid (first round without seeding) falls back to the mean.
                Eigen::VectorXd start = cent_.row(j).transpose();
                if (!(start.norm() > 0.0)) start = A.colwise().mean().transpose();
                v = leading_vector(A, start);
                // the eigenvector's sign is arbitrary: take the one the members agree with
                if ((A * v).sum() < 0.0) v = -v;
            } else {
                v = A.colwise().mean().transpose();
            }
            for (std::size_t t = 0; t < L; ++t) c[t] = v(static_cast<Eigen::Index>(t));
            // Re-normalising keeps centroids on the same scale as the data rows. A flat result
            // becomes zeros.
            const auto z = znormalise(c);
            set_centroid(j, z.data());
        }
    }

    void plus_plus(std::mt19937_64 &rng) {
        const std::size_t n = d_.n, bins = cor_.bins();
        // near[s] holds the smallest distance from series s to any centroid chosen so far, clipped
        // at 0 to absorb rounding where ncc slightly exceeds 1.
        std::vector<double> near(n, std::numeric_limits<double>::infinity());
        std::size_t pick = rng() % n;
        for (int j = 0; j < k_; ++j) {
            set_centroid(j, d_.row(pick));
            if (j + 1 == k_) break;
            double total = 0.0;
            for (std::size_t s = 0; s < n; ++s) {
                double ncc;
                int shift;
                // The picked series' own cached spectrum and norm stand in for the centroid just
                // set from it.
                cor_.best(d_.sp(pick, bins), d_.norm[pick], d_.sp(s, bins), d_.norm[s], ncc, shift);
                near[s] = std::min(near[s], std::max(0.0, 1.0 - ncc));
                total += near[s] * near[s];
            }
            // If every series matches the chosen ones exactly, the next pick is uniform instead.
            if (!(total > 0.0)) {
                pick = rng() % n;
                continue;
            }
            // Picks a series with probability proportional to near². Example: near² = {0, 1, 3},
            // total 4, u = 2: after s = 1, u = 1; after s = 2, u = -2, so series 2 is picked.
            double u = uniform01(rng) * total;
            // n - 1 covers rounding that leaves u non-negative after the loop. The near[s] > 0
            // test avoids re-picking a series at distance 0.
            pick = n - 1;
            for (std::size_t s = 0; s < n; ++s) {
                u -= near[s] * near[s];
                if (u < 0.0 && near[s] > 0.0) {
                    pick = s;
                    break;
                }
            }
        }
    }

    const Data &d_;
    int k_;
    bool use_eigen_;
    Correlator cor_;
    // Per series: cluster label, shift against its centroid, and SBD to it.
    std::vector<int> labels_, shifts_;
    std::vector<double> dist_;
    // Centroids as k rows of length L, with k x bins spectra and k norms kept alongside.
    Eigen::MatrixXd cent_;
    std::vector<cplx> cspec_;
    std::vector<double> cnorm_;
};

void check_counts(const char *call, std::size_t n, int k, int num_runs) {
    // k must lie between 1 and the number of series.
    if (k < 1 || static_cast<std::size_t>(k) > n)
        throw ArgumentError(std::string(call) + ": k = " + std::to_string(k) + " must lie in 1.." + std::to_string(n) +
                            " for " + std::to_string(n) + " series");
    if (num_runs < 1)
        throw ArgumentError(std::string(call) + ": num_runs = " + std::to_string(num_runs) + " must be 1 or more");
}

KShapeModel best_of_runs(const Data &d, int k, int num_runs, bool use_eigen, InitStrategy init, std::uint64_t seed) {
    KShape ks(d, k, use_eigen);
    RunResult best;
    for (int r = 0; r < num_runs; ++r) {
        // Run r is seeded from seed + r, so the same seed reproduces the same model.
        RunResult cur = ks.run(init, mix(seed + static_cast<std::uint64_t>(r)));
        // The strict comparison keeps the earliest of equally good runs.
        if (cur.inertia < best.inertia) best = std::move(cur);
    }
    KShapeModel m;
    m.k = k;
    m.labels = std::move(best.labels);
    m.centroids = std::move(best.centroids);
    m.inertia = best.inertia;
    return m;
}

}  // namespace

double sbd(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size())
        throw ArgumentError("sbd: series of " + std::to_string(x.size()) + " and " + std::to_string(y.size()) +
                            " values; lengths must be equal");
    // Empty series are at distance 0. Unlike clustering, the inputs are not z-normalised here, so
    // differing means affect the result.
    if (x.empty()) return 0.0;
    Correlator cor(x.size());
    std::vector<cplx> xf(cor.bins()), yf(cor.bins());
    cor.spectrum(x.data(), xf.data());
    cor.spectrum(y.data(), yf.data());
    double ncc;
    int shift;
    cor.best(xf.data(), norm2(x.data(), x.size()), yf.data(), norm2(y.data(), y.size()), ncc, shift);
    return 1.0 - ncc;
}

// Returns y moved by the shift that best matches it to x, with zeros filling the vacated places.
std::vector<double> sbd_align(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size())
        throw ArgumentError("sbd: series of " + std::to_string(x.size()) + " and " + std::to_string(y.size()) +
                            " values; lengths must be equal");
    std::vector<double> out(y.size());
    if (x.empty()) return out;
    Correlator cor(x.size());
    std::vector<cplx> xf(cor.bins()), yf(cor.bins());
    cor.spectrum(x.data(), xf.data());
    cor.spectrum(y.data(), yf.data());
    double ncc;
    int shift;
    cor.best(xf.data(), norm2(x.data(), x.size()), yf.data(), norm2(y.data(), y.size()), ncc, shift);
    shift_into(y.data(), y.size(), shift, out.data());
    return out;
}

int KShapeModel::predict(std::span<const double> series) const {
    if (static_cast<Eigen::Index>(series.size()) != centroids.cols())
        throw ArgumentError("predict: series of " + std::to_string(series.size()) + " values but the centroids hold " +
                            std::to_string(centroids.cols()));
    std::size_t bad = 0;
    for (double v : series) bad += std::isfinite(v) ? 0 : 1;
    if (bad)
        throw ArgumentError("predict: series holds " + std::to_string(bad) + (bad == 1 ? " NaN value" : " NaN values") +
                            "; fill them first");
    // Centroids come from z-normalised rows or refine, so the input is normalised the same way
    // before comparison. Ties go to the lowest centroid index.
    const auto z = znormalise(series);
    int arg = 0;
    double best = std::numeric_limits<double>::infinity();
    std::vector<double> c(series.size());
    for (Eigen::Index j = 0; j < centroids.rows(); ++j) {
        for (std::size_t t = 0; t < c.size(); ++t) c[t] = centroids(j, static_cast<Eigen::Index>(t));
        const double d = sbd(c, z);
        if (d < best) {
            best = d;
            arg = static_cast<int>(j);
        }
    }
    return arg;
}

KShapeModel kshape_run(std::span<const std::vector<double>> series, int k, int num_runs, bool use_eigen,
                       InitStrategy init, std::uint64_t seed) {
    const Data d = prepare_data(series);
    check_counts("k-shape run", d.n, k, num_runs);
    return best_of_runs(d, k, num_runs, use_eigen, init, seed);
}

KShapeModel kshape_explore(std::span<const std::vector<double>> series, int num_runs, int k_a, int k_b,
                           bool use_eigen, InitStrategy init, std::uint64_t seed) {
    const Data d = prepare_data(series);
    // The k range may be given in either order. Checking both ends covers every k between them.
    const int lo = std::min(k_a, k_b), hi = std::max(k_a, k_b);
    check_counts("k-shape explore", d.n, lo, num_runs);
    check_counts("k-shape explore", d.n, hi, num_runs);
    std::vector<KShapeModel> models;
    // Every k uses the same seed, so each model is reproducible on its own.
    for (int k = lo; k <= hi; ++k) models.push_back(best_of_runs(d, k, num_runs, use_eigen, init, seed));

    // Silhouettes of every k from one pass over the pairs: per series, the summed distance
    // to each cluster of each model.
    const std::size_t n = d.n, bins = Correlator(d.len).bins();
    // Prefix sums of the k values give each model a slice of each series' row. Example: k = 2..4
    // gives offsets {0, 2, 5, 9} and rows of 9 sums.
    std::vector<std::size_t> offset(models.size() + 1, 0);
    for (std::size_t m = 0; m < models.size(); ++m) offset[m + 1] = offset[m] + static_cast<std::size_t>(models[m].k);
    std::vector<double> sums(n * offset.back(), 0.0);
    if (n > 1) {
        Correlator cor(d.len);
        for (std::size_t s = 0; s < n; ++s)
            for (std::size_t t = s + 1; t < n; ++t) {
                double ncc;
                int shift;
                // The peak correlation over all lags is the same in either order, so each
                // unordered pair is computed once and added to both series' rows.
                cor.best(d.sp(s, bins), d.norm[s], d.sp(t, bins), d.norm[t], ncc, shift);
                const double dist = std::max(0.0, 1.0 - ncc);
                for (std::size_t m = 0; m < models.size(); ++m) {
                    sums[s * offset.back() + offset[m] + static_cast<std::size_t>(models[m].labels[t])] += dist;
                    sums[t * offset.back() + offset[m] + static_cast<std::size_t>(models[m].labels[s])] += dist;
                }
            }
    }
    std::vector<std::pair<int, double>> scores;
    for (std::size_t m = 0; m < models.size(); ++m) {
        const int k = models[m].k;
        double score = 0.0;
        if (k > 1) {
            std::vector<std::size_t> size(static_cast<std::size_t>(k), 0);
            for (int l : models[m].labels) ++size[static_cast<std::size_t>(l)];
            for (std::size_t s = 0; s < n; ++s) {
                const auto own = static_cast<std::size_t>(models[m].labels[s]);
                // A singleton still counts in the divide by n, so it pulls the mean towards 0.
                if (size[own] < 2) continue;  // a member alone in its cluster scores 0
                const double *row = sums.data() + s * offset.back() + offset[m];
                // The pair loop never adds a series' distance to itself, so the mean over its
                // cluster divides by size - 1.
                const double a = row[own] / static_cast<double>(size[own] - 1);
                double b = std::numeric_limits<double>::infinity();
                for (std::size_t j = 0; j < size.size(); ++j)
                    if (j != own && size[j] > 0) b = std::min(b, row[j] / static_cast<double>(size[j]));
                const double den = std::max(a, b);
                if (std::isfinite(b) && den > 0.0) score += (b - a) / den;
            }
            // k = 1 keeps a score of 0.
            score /= static_cast<double>(n);
        }
        scores.emplace_back(k, score);
    }
    std::size_t best = 0;
    for (std::size_t m = 1; m < models.size(); ++m)
        if (scores[m].second > scores[best].second) best = m;
    KShapeModel out = std::move(models[best]);
    out.scores = std::move(scores);
    return out;
}

}  // namespace kvx::ml
