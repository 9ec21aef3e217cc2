// Window rows of a multi-series table and their per-series standardisation.
//
// Tables are row-major: X[t * m + s] is the value of series s at time t.
// A window row has m blocks of L values, series by series in table column
// order, each block oldest first; the window that ends at time e holds
// X[e - L + 1 .. e, s] in block s. Times before 0 repeat row 0 (edge padding).
//
// Standardising a window row treats each block of width L on its own:
// z = (x - mean) / scale with the block's population mean and deviation; a
// block of zero deviation is first given `noise` (when the caller passes it),
// and a deviation that is still zero becomes 1, so a flat block is only
// centred.
#pragma once

#include <cstdint>

namespace kvx::kernels {

// out[j, s * L + i] = X[max(0, e - L + 1 + i), s], e = first_end + j, for
// j < count. Every e must lie in [0, n).
void mts_windows(const double *X, int64_t n, int64_t m, int64_t L, int64_t first_end,
                 int64_t count, double *out);

// out[j, s * h + i] = Y[e + 1 + i, s], e = first_end + j, for j < count and
// i < h: the next h values of every series, series by series. Every e + h must
// lie in [0, n).
void mts_targets(const double *Y, int64_t n, int64_t k, int64_t h, int64_t first_end,
                 int64_t count, double *out);

// Per row r and block b (rows x blocks blocks of width L): mean[r * blocks + b]
// and scale[r * blocks + b] as described above; `noise` is null or holds
// rows x blocks x L values laid out like X. out receives the standardised rows
// (noise included where it was used).
void standardise_blocks(const double *X, int64_t rows, int64_t blocks, int64_t L,
                        const double *noise, double *mean, double *scale, double *out);

// out[r, b * w + i] = (Y[r, b * w + i] - mean[r, b]) / scale[r, b] when
// `forward`, else Y[r, b * w + i] * scale[r, b] + mean[r, b]: w values per
// block, each block mapped with the statistics of its series.
void map_blocks(const double *Y, int64_t rows, int64_t blocks, int64_t w, const double *mean,
                const double *scale, bool forward, double *out);

}  // namespace kvx::kernels
