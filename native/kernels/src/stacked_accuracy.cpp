/*
 * Averages overlapping multi-step forecasts onto one time axis and cuts ground-truth windows out
 * of a row-major table. stacked_average places row i of a k-by-h forecast table at time i, so its
 * step j lands on time i+j, and averages every non-NaN value per time point. window_row_count
 * gives how many windows of h rows at stride s fit in n rows. ground_truth_windows uses that count
 * to copy each window back to back into out.
 */
#include "kvx/kernels/stacked_accuracy.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "require.hpp"

namespace kvx::kernels {

void stacked_average(const double *pred, int64_t k, int64_t h, double *out) {
    require(k >= 0 && h >= 0, "stacked_average: a size is negative");
    if (k == 0 || h == 0) return;
    // With k=3 and h=2 there are 4 time points, and time 1 is covered by row 0 step 1 and by row 1
    // step 0.
    const int64_t n_out = k + h - 1;
    // One pass over the forecasts in storage order, accumulating per time point.
    std::vector<int64_t> count(static_cast<size_t>(n_out), 0);
    for (int64_t t = 0; t < n_out; ++t) out[t] = 0.0;
    for (int64_t i = 0; i < k; ++i) {
        const double *row = pred + i * h;
        double *dst = out + i;
        int64_t *cnt = count.data() + i;
        for (int64_t step = 0; step < h; ++step) {
            const double v = row[step];
            if (std::isnan(v)) continue;
            dst[step] += v;
            ++cnt[step];
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A time point whose forecasts are all NaN becomes NaN instead of 0/0.
    for (int64_t t = 0; t < n_out; ++t)
        out[t] = count[t] ? out[t] / static_cast<double>(count[t]) : nan;
}

int64_t window_row_count(int64_t n, int64_t h, int64_t s) {
    if (h < 1 || h > n || s < 1) return 0;
    // Ceiling of (n-h+1)/s: n=10, h=4, s=3 gives (7+2)/3 = 3 windows, starting at rows 0, 3 and 6.
    return (n - h + 1 + s - 1) / s;
}

void ground_truth_windows(const char *a, int64_t n, int64_t d, size_t itemsize, int64_t h,
                          int64_t s, char *out) {
    require(n >= 0 && d >= 0 && itemsize > 0,
            "ground_truth_windows: a size is negative or the element size is 0");
    const int64_t r = window_row_count(n, h, s);
    // Rows j*s .. j*s+h-1 of a row-major table are contiguous: one copy per window.
    const size_t row_bytes = static_cast<size_t>(d) * itemsize;
    const size_t window_bytes = static_cast<size_t>(h) * row_bytes;
    // out must hold r*h*d elements of itemsize bytes each.
    for (int64_t j = 0; j < r; ++j)
        std::memcpy(out + static_cast<size_t>(j) * window_bytes,
                    a + static_cast<size_t>(j * s) * row_bytes, window_bytes);
}

}  // namespace kvx::kernels
