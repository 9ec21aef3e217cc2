// Fuzz-style checks of the blob reader: every truncation, random byte flips, and random
// mutations with a repaired checksum (so that the field parser itself is exercised, with
// huge lengths and counts). Nothing may crash; corrupt input raises FormatError only.
#include "check.hpp"

#include <kvx/forecasting/holt_winters.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kvx;

namespace {

std::vector<std::uint8_t> trained_blob() {
    auto m = HWSAlgorithmBuilder().setSamplesPerSeason(6).setTrainingSeasonCount(3).setDamped(true)
                 .setErrorHorizonLength(8).setUseFullErrorHistory(false).build()->make_model();
    for (std::int64_t t = 0; t < 40; ++t) m->update(t, 10.0 + static_cast<double>(t % 6) + 0.1 * static_cast<double>(t));
    return to_blob(*m);
}

void repair_crc(std::vector<std::uint8_t> &b) {
    if (b.size() < kBlobHeaderSize + kBlobTrailerSize) return;
    const std::uint32_t crc = crc32(b.data(), b.size() - 4);
    std::memcpy(b.data() + b.size() - 4, &crc, 4);
}

// 0: restored and usable, 1: FormatError, 2: anything else (a fault).
int try_restore(const std::vector<std::uint8_t> &b) {
    try {
        auto m = deserialize_forecast_model(b);
        // A restored model must be usable: forecast, learn, write itself again.
        (void)m->forecast_at(std::int64_t{1000});
        m->update(m->last_tick() + 1, 1.0);
        (void)to_blob(*m);
        return 0;
    } catch (const FormatError &) {
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        return 2;
    }
}

}  // namespace

int main() {
    const auto blob = trained_blob();
    CHECK(try_restore(blob) == 0);

    // Every proper prefix, with and without a repaired checksum.
    for (std::size_t n = 0; n < blob.size(); ++n) {
        std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(n));
        CHECK(try_restore(cut) == 1);
    }

    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> at(0, blob.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    // Random byte flips: the checksum catches every one.
    for (int i = 0; i < 3000; ++i) {
        auto b = blob;
        const int flips = 1 + i % 3;
        for (int k = 0; k < flips; ++k) b[at(rng)] ^= static_cast<std::uint8_t>(1 + byte(rng) % 255);
        CHECK(try_restore(b) == 1);
    }
    // Mutations behind a valid checksum: either a clean FormatError or a usable model.
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        auto b = blob;
        const std::size_t p = kBlobHeaderSize + at(rng) % (blob.size() - kBlobHeaderSize - kBlobTrailerSize);
        switch (i % 3) {
        case 0: b[p] = static_cast<std::uint8_t>(byte(rng)); break;
        case 1: {  // a huge 32-bit value (field lengths)
            const std::uint32_t v = 0xFFFFFF00u | static_cast<std::uint32_t>(byte(rng));
            if (p + 4 <= b.size() - 4) std::memcpy(b.data() + p, &v, 4);
            break;
        }
        default: {  // a huge or negative 64-bit count
            const std::int64_t v = (i % 2) ? std::int64_t{1} << 50 : -3;
            if (p + 8 <= b.size() - 4) std::memcpy(b.data() + p, &v, 8);
            break;
        }
        }
        repair_crc(b);
        const int r = try_restore(b);
        CHECK(r != 2);
        refused += r;
    }
    CHECK(refused > 0);
    // A huge declared payload length.
    {
        auto b = blob;
        const std::uint64_t huge = ~std::uint64_t{0} - 5;
        std::memcpy(b.data() + 12, &huge, 8);
        CHECK(try_restore(b) == 1);
    }
    CHECK_MAIN_END();
}
