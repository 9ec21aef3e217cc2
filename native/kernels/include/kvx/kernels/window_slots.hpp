// Sliding windows over a sequence of n samples, with optional pad slots.
//
// The slot sequence is `head` pad slots, the samples 0 .. n - 1, then `tail`
// pad slots (length L = head + n + tail). Windows start at 0, step, 2 step, ...
// and hold wlen consecutive slots; a window is taken while it ends within the
// sequence. Pad slots carry the index -1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvx::kernels {

// Number of windows: floor((L - wlen) / step) + 1 when L >= wlen, else 0
// (wlen >= 1, step >= 1).
int64_t window_count(int64_t length, int64_t wlen, int64_t step);

// out[w * wlen + s] = sample index of slot s of window w, or -1 (window_count rows).
void window_index(int64_t n, int64_t head, int64_t tail, int64_t wlen, int64_t step, int64_t *out);

// dst row i = src row idx[i] (row_bytes each), or the pad row where idx[i] == -1.
// Every other idx[i] must lie in 0 .. nrows - 1; returns false (nothing
// defined written) when one does not.
bool gather_rows(const char *src, int64_t nrows, size_t row_bytes, const char *pad,
                 const int64_t *idx, size_t n, char *dst);

// keep[w] = 1 unless every slot of window w is -1 (nw windows of wlen slots).
void keep_not_all_pad(const int64_t *idx, size_t nw, size_t wlen, uint8_t *keep);
// keep[w] = 1 unless slot `slot` (0 .. wlen - 1) of window w is -1.
void keep_slot_not_pad(const int64_t *idx, size_t nw, size_t wlen, size_t slot, uint8_t *keep);

}  // namespace kvx::kernels
