/*
 * Builds wide rows from runs of consecutive rows of a row-major table of n rows by m columns, and
 * averages such wide rows back into one value per cell. row_windows pads runs that leave the table
 * with NaN and lag_matrix keeps only runs that fit. fold_mean averages the copies of each cell
 * that overlapping runs hold, and fold_nanmean does the same while skipping NaN.
 */
#include "kvx/kernels/lag_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace kvx::kernels {

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}

void row_windows(const double *X, size_t n, size_t m, int64_t first, size_t count, double *out) {
    const size_t width = count * m;
    for (size_t t = 0; t < n; ++t) {
        double *o = out + t * width;
        // Rows t + first .. t + first + count - 1, clipped to the table.
        int64_t lo = int64_t(t) + first, hi = lo + int64_t(count);
        // a and b bound the part of the run that lies inside the table; e.g. n = 5, first = -1,
        // count = 3, t = 0 gives lo = -1, a = 0, b = 2: one row of NaN, then rows 0 and 1.
        int64_t a = std::max<int64_t>(lo, 0), b = std::min<int64_t>(hi, int64_t(n));
        if (a >= b) {
            std::fill(o, o + width, NaN);
            continue;
        }
        std::fill(o, o + size_t(a - lo) * m, NaN);
        std::memcpy(o + size_t(a - lo) * m, X + size_t(a) * m, size_t(b - a) * m * sizeof(double));
        std::fill(o + size_t(b - lo) * m, o + width, NaN);
    }
}

void lag_matrix(const double *X, size_t n, size_t m, size_t k, double *out) {
    // With k of 0 or above n no run fits and out is left untouched; otherwise n - k + 1 rows are
    // written, each of which is one contiguous block of X.
    if (k == 0 || k > n) return;
    const size_t width = k * m;
    for (size_t r = 0; r + k <= n; ++r)
        std::memcpy(out + r * width, X + r * m, width * sizeof(double));
}

void fold_mean(const double *L, size_t width, size_t n, size_t m, size_t k, double *out) {
    const size_t last = n - k;  // highest lag row
    for (size_t j = 0; j < n; ++j) {
        // Row j is held by the lag rows r with r <= j <= r + k - 1, clipped to 0 .. n - k; e.g. n
        // = 4, k = 2 gives rows 0 and 1 for j = 1 (cnt 2), and only row 2 for j = 3.
        size_t hi = std::min(j, last), lo = j + 1 >= k ? j + 1 - k : 0;
        double *o = out + j * m;
        std::fill(o, o + m, 0.0);
        for (size_t r = hi + 1; r-- > lo;) {
            const double *src = L + r * width + (j - r) * m;
            for (size_t c = 0; c < m; ++c) o[c] += src[c];
        }
        const double cnt = double(hi - lo + 1);
        for (size_t c = 0; c < m; ++c) o[c] /= cnt;
    }
}

void fold_nanmean(const double *L, size_t rows, size_t width, size_t m, double *out) {
    // Row r of L starts m cells after row r - 1, so the rows overlap and cover (rows - 1) * m +
    // width cells; a cell with no finite value becomes NaN.
    const size_t cells = (rows - 1) * m + width;
    std::vector<double> sum(cells, 0.0);
    std::vector<size_t> cnt(cells, 0);
    for (size_t r = 0; r < rows; ++r)
        for (size_t q = 0; q < width; ++q) {
            double v = L[r * width + q];
            if (std::isnan(v)) continue;
            sum[r * m + q] += v;
            ++cnt[r * m + q];
        }
    for (size_t i = 0; i < cells; ++i) out[i] = cnt[i] ? sum[i] / double(cnt[i]) : NaN;
}

}  // namespace kvx::kernels
