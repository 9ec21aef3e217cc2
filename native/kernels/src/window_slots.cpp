/*
 * Builds padded sliding-window index tables and uses them to gather rows and filter windows:
 * window_index marks padding slots with -1, gather_rows copies the pad row for those, and the keep
 * functions flag windows by their -1 slots.
 */
#include <kvx/kernels/window_slots.hpp>

#include <cstring>

namespace kvx::kernels {

int64_t window_count(int64_t length, int64_t wlen, int64_t step) {
    if (wlen < 1 || step < 1 || length < wlen) return 0;
    // Length 10, wlen 4 and step 3 give 6/3 + 1 = 3 windows, starting at 0, 3 and 6.
    return (length - wlen) / step + 1;
}

void window_index(int64_t n, int64_t head, int64_t tail, int64_t wlen, int64_t step, int64_t *out) {
    const int64_t nw = window_count(head + n + tail, wlen, step);
    for (int64_t w = 0; w < nw; ++w) {
        for (int64_t s = 0; s < wlen; ++s) {
            // With head 2, wlen 3, step 2 and n 5, window 0 covers slots -2, -1, 0 and is written
            // as -1, -1, 0.
            int64_t slot = w * step + s - head;  // sample index, if in range
            out[w * wlen + s] = (slot >= 0 && slot < n) ? slot : -1;
        }
    }
}

bool gather_rows(const char *src, int64_t nrows, size_t row_bytes, const char *pad,
                 const int64_t *idx, size_t n, char *dst) {
    for (size_t i = 0; i < n; ++i) {
        int64_t k = idx[i];
        const char *from;
        if (k == -1)
            from = pad;
        else if (k >= 0 && k < nrows)
            from = src + static_cast<size_t>(k) * row_bytes;
        else
            return false;
        if (row_bytes) std::memcpy(dst + i * row_bytes, from, row_bytes);
    }
    return true;
}

void keep_not_all_pad(const int64_t *idx, size_t nw, size_t wlen, uint8_t *keep) {
    for (size_t w = 0; w < nw; ++w) {
        uint8_t k = 0;
        // Stops at the first real slot; a window is flagged 0 only when every slot is -1.
        for (size_t s = 0; s < wlen && !k; ++s) k = idx[w * wlen + s] != -1;
        keep[w] = k;
    }
}

void keep_slot_not_pad(const int64_t *idx, size_t nw, size_t wlen, size_t slot, uint8_t *keep) {
    for (size_t w = 0; w < nw; ++w) keep[w] = idx[w * wlen + slot] != -1;
}

}  // namespace kvx::kernels
