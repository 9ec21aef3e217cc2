// Corrupt blobs of the ARIMA, exogenous-input, BATS, dynamic-selection and VAR models:
// truncations and flips are refused; mutations behind a valid checksum give either a
// clean FormatError or a usable model, never a crash or another exception.
#include "check.hpp"

#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/arimax.hpp>
#include <kvx/forecasting/bats.hpp>
#include <kvx/forecasting/dynamic_selection.hpp>
#include <kvx/forecasting/var.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::forecasting;

namespace {

// Level 20 rising 0.05 per step, plus a period-7 sine of amplitude 3 and a cosine of t squared
// that changes irregularly, so each fitted model sees a trend, a season and a noise-like residue.
std::vector<double> series(int n) {
    std::vector<double> y(n);
    for (int t = 0; t < n; ++t) y[t] = 20.0 + 0.05 * t + 3.0 * std::sin(2 * M_PI * t / 7.0) + 0.3 * std::cos(1.3 * t * t);
    return y;
}

std::vector<std::int64_t> ticks(int n) {
    std::vector<std::int64_t> t(n);
    for (int i = 0; i < n; ++i) t[i] = i;
    return t;
}

// 0: restored and usable, 1: FormatError, 2: anything else (a fault).
int try_restore(const std::vector<std::uint8_t> &b) {
    try {
        auto m = deserialize_model(b);
        if (auto *f = dynamic_cast<ForecastModel *>(m.get())) {
            (void)f->forecast_at(f->last_tick() + 3);
            f->update(f->last_tick() + 1, 1.0);
        } else if (auto *x = dynamic_cast<ExogenousModel *>(m.get())) {
            (void)x->forecast_ahead(3, std::nullopt);
        } else if (auto *v = dynamic_cast<VarModel *>(m.get())) {
            (void)v->forecast_ahead(3);
        }
        (void)to_blob(*m);
        return 0;
    } catch (const FormatError &) {
        return 1;
    } catch (const ArgumentError &) {
        return 0;  // a restored model refusing a later call by its own rules is fine
    } catch (const std::exception &e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        return 2;
    }
}

// Recomputes the CRC-32 over everything but the last 4 bytes and writes it into them in native
// byte order, so a mutated blob passes the checksum and reaches field parsing; the blob needs at
// least 4 bytes.
void repair_crc(std::vector<std::uint8_t> &b) {
    const std::uint32_t crc = crc32(b.data(), b.size() - 4);
    std::memcpy(b.data() + b.size() - 4, &crc, 4);
}

void check_blob(const std::vector<std::uint8_t> &blob, unsigned seed) {
    CHECK(try_restore(blob) == 0);
    // The step 1 + n / 64 tries every length below 64, then grows: 64, 66, ... and from 128 every
    // third, keeping long blobs cheap while covering each short prefix.
    for (std::size_t n = 0; n < blob.size(); n += 1 + n / 64) {
        std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(n));
        CHECK(try_restore(cut) == 1);
    }
    std::mt19937 rng(seed);
    // Mutations land only between the header and the trailer, so each one reaches the field data
    // rather than the magic, version or checksum.
    std::uniform_int_distribution<std::size_t> at(kBlobHeaderSize, blob.size() - kBlobTrailerSize - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 600; ++i) {
        auto b = blob;
        const std::size_t p = at(rng);
        // Every third trial replaces one byte with a random value; the others write an 8-byte
        // int64, 2^40 on odd trials and -3 on even ones, as an oversized or negative number inside
        // a field.
        if (i % 3 == 0) {
            b[p] = static_cast<std::uint8_t>(byte(rng));
        } else {
            const std::int64_t v = (i % 2) ? std::int64_t{1} << 40 : -3;
            // If the 8 bytes would reach the checksum, the write is skipped and the trial restores
            // an unchanged blob.
            if (p + 8 <= b.size() - 4) std::memcpy(b.data() + p, &v, 8);
        }
        repair_crc(b);
        CHECK(try_restore(b) != 2);
    }
}

}  // namespace

int main() {
    const auto y = series(120);
    const auto t = ticks(120);
    // Each maker builds one model, feeds it the 120 ticks and returns its blob, so the faults are
    // tried on ARIMA, BATS, dynamic-selection, exogenous and VAR state.
    std::vector<std::function<std::vector<std::uint8_t>()>> makers{
        [&] {
            auto m = RegularARIMAAlgorithm(4, false, false, 80, 0, 2, 1, 0, 1).make_model();
            m->update_batch(t, y);
            return to_blob(*m);
        },
        [&] {
            auto m = RegularARMAAlgorithm(-1, 0, 2, 0, 2).make_model();
            // Ten values leave the model unfitted, so the blob holds pre-fit state.
            m->update_batch(std::span(t.data(), 10), std::span(y.data(), 10));  // still pending
            return to_blob(*m);
        },
        [&] {
            auto m = BATSAlgorithm(100, true).make_model();
            m->update_batch(t, y);
            return to_blob(*m);
        },
        [&] {
            auto m = RegularDynamicSelectionAlgorithm(5, 60).make_model();
            m->update_batch(t, y);
            return to_blob(*m);
        },
        [&] {
            std::vector<double> X(240);
            // Row-major 120 x 2 inputs: column 0 is the row index, column 1 its sine.
            for (int i = 0; i < 120; ++i) X[2 * i] = i, X[2 * i + 1] = std::sin(i);
            auto m = ArimaxAlgorithm(ArimaxVariant::Rar, true, true).make_model();
            m->update(y, X.data(), 120, 2);
            return to_blob(*m);
        },
        [&] {
            std::vector<double> X(120);
            for (int i = 0; i < 120; ++i) X[i] = std::cos(i);
            auto m = ArimaxAlgorithm(ArimaxVariant::Dmlr, false).make_model();
            m->update(y, X.data(), 120, 1);
            return to_blob(*m);
        },
        [&] {
            std::vector<double> Y(240);
            // The second series is y reordered by 7i mod 120; 7 and 120 share no factor, so each
            // value of y appears exactly once.
            for (int i = 0; i < 120; ++i) Y[2 * i] = y[i], Y[2 * i + 1] = y[(i * 7) % 120];
            VarModel m(100);
            m.update(t, Y.data(), 120, 2);
            return to_blob(m);
        },
    };
    // A distinct seed per blob changes the mutation positions across models while keeping every
    // run reproducible.
    unsigned seed = 1;
    for (auto &make : makers) check_blob(make(), seed++);
    CHECK_MAIN_END();
}
