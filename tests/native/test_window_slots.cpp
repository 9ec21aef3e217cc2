#include "check.hpp"

#include <kvx/kernels/window_slots.hpp>

#include <vector>

using namespace kvx::kernels;

int main() {
    // Counts: no window when the sequence is shorter than one window.
    CHECK(window_count(7, 3, 1) == 5);
    CHECK(window_count(9, 3, 2) == 4);
    CHECK(window_count(2, 3, 1) == 0);
    CHECK(window_count(5, 3, 0) == 0);

    // Tail padding, step 2: starts 0, 2, 4, 6.
    std::vector<int64_t> idx(4 * 3);
    window_index(7, 0, 2, 3, 2, idx.data());
    CHECK((idx == std::vector<int64_t>{0, 1, 2, 2, 3, 4, 4, 5, 6, 6, -1, -1}));
    // Head padding, fewer samples than a window.
    std::vector<int64_t> head(2 * 4);
    window_index(2, 3, 0, 4, 1, head.data());
    CHECK((head == std::vector<int64_t>{-1, -1, -1, 0, -1, -1, 0, 1}));

    // Gather: pad rows where the index is -1; an index out of range is refused.
    std::vector<double> src = {1, 2, 3, 4}, pad = {9, 9}, dst(6);
    std::vector<int64_t> rows = {1, -1, 0};
    CHECK(gather_rows(reinterpret_cast<const char *>(src.data()), 2, 16,
                      reinterpret_cast<const char *>(pad.data()), rows.data(), 3,
                      reinterpret_cast<char *>(dst.data())));
    CHECK((dst == std::vector<double>{3, 4, 9, 9, 1, 2}));
    std::vector<int64_t> bad = {2};
    CHECK(!gather_rows(reinterpret_cast<const char *>(src.data()), 2, 16,
                       reinterpret_cast<const char *>(pad.data()), bad.data(), 1,
                       reinterpret_cast<char *>(dst.data())));

    // Drop masks judge the index marker only.
    std::vector<int64_t> w = {-1, -1, -1, 3, 4, -1};
    std::vector<uint8_t> keep(3);
    keep_not_all_pad(w.data(), 3, 2, keep.data());
    CHECK((keep == std::vector<uint8_t>{0, 1, 1}));
    keep_slot_not_pad(w.data(), 3, 2, 1, keep.data());
    CHECK((keep == std::vector<uint8_t>{0, 1, 0}));
    return kvx_failures() == 0 ? 0 : 1;
}
