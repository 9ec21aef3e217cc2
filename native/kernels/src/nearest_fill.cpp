#include <kvx/kernels/nearest_fill.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kvx::kernels {

namespace {

// Relative size of a tie between squared distances (thousands of roundings).
constexpr double kTieTolerance = 1e-12;
// Largest distance matrix (entries) kept when the rows are their own donors.
constexpr size_t kMatrixCap = size_t{1} << 22;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Widest row (columns) the kernel takes, in 64-bit words of presence bits.
constexpr size_t kMaxWords = 64;

// Donors column by column (x[c * nf + j]), missing cells as 0, plus a 0/1
// presence table: the distance loops run over donors without branches.
struct Donors {
    size_t nf = 0, d = 0;
    std::vector<double> x, p;
    size_t words = 0;             // 64-bit words of a row's presence bits
    std::vector<uint64_t> known;  // presence bits, row by row (nf x words)
    double largest_norm = 0.0;    // largest squared norm of a donor row
};

// Presence bits of a row (pq: 0/1 per column) into words.
void presence_bits(const double *pq, size_t d, uint64_t *bits) {
    std::fill(bits, bits + (d + 63) / 64, uint64_t{0});
    for (size_t c = 0; c < d; ++c)
        if (pq[c] != 0.0) bits[c / 64] |= uint64_t{1} << (c % 64);
}

// Squared partial distances of one row (xq, pq: values with 0 at missing
// cells, presence) to donors j = from .. nf - 1, into dist[j - from]: d /
// present * sum over the common known cells; NaN without one. The sums run
// over the columns in order whichever row is the donor, so a distance
// computed from either side has the same bits. The common cells are counted
// from the presence bits. acc: scratch of nf.
void distances(const Donors &D, const double *xq, const double *pq, size_t from, double *dist, double *acc) {
    const size_t nf = D.nf, d = D.d, count = nf - from, words = D.words;
    std::fill(acc, acc + count, 0.0);
    for (size_t c = 0; c < d; ++c) {
        if (pq[c] == 0.0) continue;  // a missing cell of the row adds nothing
        const double v = xq[c];
        const double *__restrict a = D.x.data() + c * nf + from;
        const double *__restrict p = D.p.data() + c * nf + from;
        double *__restrict s = acc;
        for (size_t j = 0; j < count; ++j) {
            const double e = v - a[j];
            s[j] += p[j] * e * e;
        }
    }
    uint64_t mine[kMaxWords];
    presence_bits(pq, d, mine);
    const uint64_t *theirs = D.known.data() + from * words;
    for (size_t j = 0; j < count; ++j, theirs += words) {
        int present = 0;
        for (size_t w = 0; w < words; ++w) present += std::popcount(mine[w] & theirs[w]);
        dist[j] = present > 0 ? double(d) / double(present) * acc[j] : kNaN;
    }
}

// Row values with 0 at missing cells, and their presence.
bool split_row(const double *row, size_t d, double *x, double *p) {
    bool any_missing = false;
    for (size_t c = 0; c < d; ++c) {
        const bool known = !std::isnan(row[c]);
        any_missing |= !known;
        x[c] = known ? row[c] : 0.0;
        p[c] = known ? 1.0 : 0.0;
    }
    return any_missing;
}

bool same_table(const double *a, const double *b, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
}

}  // namespace

bool nearest_fill(const double *donors, size_t nf, double *q, size_t nq, size_t d, size_t n_neighbors) {
    Donors D;
    D.nf = nf;
    D.d = d;
    D.x.resize(nf * d);
    D.p.resize(nf * d);
    D.words = (d + 63) / 64;
    if (D.words > kMaxWords) return false;
    D.known.resize(nf * D.words);
    std::vector<double> col_mean(d, 0.0);
    std::vector<std::vector<size_t>> knows(d);  // donor rows that know each column
    for (size_t j = 0; j < nf; ++j) {
        double norm = 0.0;
        for (size_t c = 0; c < d; ++c) {
            const double v = donors[j * d + c];
            const bool known = !std::isnan(v);
            D.x[c * nf + j] = known ? v : 0.0;
            D.p[c * nf + j] = known ? 1.0 : 0.0;
            if (known) {
                col_mean[c] += v;
                knows[c].push_back(j);
                norm += v * v;
                D.known[j * D.words + c / 64] |= uint64_t{1} << (c % 64);
            }
        }
        D.largest_norm = std::max(D.largest_norm, norm);
    }
    for (size_t c = 0; c < d; ++c) {
        if (knows[c].empty()) return false;
        col_mean[c] /= double(knows[c].size());
    }

    // Rows that are their own donors (a table filled from itself): each
    // distance is computed once, for both rows.
    std::vector<double> matrix;
    const bool own = nq == nf && nq * nf <= kMatrixCap && same_table(donors, q, nq * d);
    std::vector<double> xq(d), pq(d), row_dist(nf), acc(nf);
    if (own) {
        matrix.resize(nq * nf);
        for (size_t r = 0; r < nq; ++r) {
            split_row(q + r * d, d, xq.data(), pq.data());
            distances(D, xq.data(), pq.data(), r, matrix.data() + r * nf + r, acc.data());
        }
        // Mirror the upper triangle, tile by tile.
        constexpr size_t T = 32;
        for (size_t i0 = 0; i0 < nq; i0 += T)
            for (size_t j0 = i0; j0 < nq; j0 += T)
                for (size_t i = i0; i < std::min(nq, i0 + T); ++i)
                    for (size_t j = std::max(j0, i + 1); j < std::min(nq, j0 + T); ++j)
                        matrix[j * nf + i] = matrix[i * nf + j];
    }

    const size_t head = std::min(nf, 2 * n_neighbors + 6);
    std::vector<std::pair<double, size_t>> cand, picked;
    std::vector<std::pair<double, size_t>> order(head);
    cand.reserve(nf);
    for (size_t r = 0; r < nq; ++r) {
        double *row = q + r * d;
        if (!split_row(row, d, xq.data(), pq.data())) continue;
        const double *dist = row_dist.data();
        if (own)
            dist = matrix.data() + r * nf;
        else
            distances(D, xq.data(), pq.data(), 0, row_dist.data(), acc.data());
        double query_norm = 0.0;
        for (size_t c = 0; c < d; ++c) query_norm += xq[c] * xq[c];
        // Squared distances closer than this count as equal.
        const double tie = kTieTolerance * double(d) * (query_norm + D.largest_norm);

        // The donors nearest to the row, in order of (distance, row), NaN
        // last, serve every missing cell of it: the nearest donors that know
        // column c are the first that know it in this order. A cell whose
        // donors run past them ranks its own. A row goes after those at an
        // equal distance, as the rows come in order.
        size_t held = 0;
        for (size_t j = 0; j < nf; ++j) {
            const double v = std::isnan(dist[j]) ? kInf : dist[j];
            if (held == head && !(v < order[head - 1].first)) continue;
            size_t at = held == head ? head - 1 : held++;
            for (; at > 0 && v < order[at - 1].first; --at) order[at] = order[at - 1];
            order[at] = {v, j};
        }
        for (size_t c = 0; c < d; ++c) {
            if (pq[c] != 0.0) continue;
            const size_t known = knows[c].size();
            const size_t k = std::min(n_neighbors, known);
            // The k nearest donors that know column c, and the next one.
            picked.clear();
            const double *p = D.p.data() + c * nf;
            for (size_t i = 0; i < held && picked.size() <= k; ++i)
                if (p[order[i].second] != 0.0) picked.push_back(order[i]);
            if (picked.size() <= k && picked.size() < known) {
                cand.clear();
                for (size_t j : knows[c]) cand.emplace_back(std::isnan(dist[j]) ? kInf : dist[j], j);
                const size_t upto = std::min(k + 1, cand.size());
                std::partial_sort(cand.begin(), cand.begin() + std::ptrdiff_t(upto), cand.end());
                picked.assign(cand.begin(), cand.begin() + std::ptrdiff_t(upto));
            }
            if (!std::isfinite(picked[0].first)) {
                // No donor that knows c shares a known cell with the row.
                row[c] = col_mean[c];
                continue;
            }
            if (picked.size() > k) {
                // The k-th nearest against the nearest left out.
                const double kth = picked[k - 1].first, next = picked[k].first;
                if (std::isfinite(kth) && std::isfinite(next) && next - kth <= tie) return false;
            }
            double sum = 0.0, count = 0.0;
            for (size_t i = 0; i < k; ++i) {
                if (!std::isfinite(picked[i].first)) continue;
                sum += donors[picked[i].second * d + c];
                count += 1.0;
            }
            row[c] = sum / count;
        }
    }
    return true;
}

}  // namespace kvx::kernels
