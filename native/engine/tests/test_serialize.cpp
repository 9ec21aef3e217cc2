#include "check.hpp"

#include <kvx/core/serialize.hpp>

#include <cstring>
#include <string>
#include <vector>

using namespace kvx;

namespace {

std::vector<std::uint8_t> sample_blob() {
    Writer w;
    w.i64(1, -7);
    w.f64(2, 2.5);
    w.boolean(3, true);
    w.f64s(5, std::vector<double>{1.0, 2.0, 3.0});
    w.str(9, "abc");
    return w.finish(ModelKind::HoltWinters, 0);
}

bool message_has(const std::vector<std::uint8_t> &blob, const std::string &text) {
    try {
        Reader r(blob);
        r.i64(1, "a");
        r.f64(2, "b");
        r.boolean(3, "c");
        r.f64s(5, "seasonal");
        r.str(9, "e");
    } catch (const FormatError &e) {
        return std::string(e.what()).find(text) != std::string::npos;
    }
    return false;
}

}  // namespace

int main() {
    const auto blob = sample_blob();
    {
        Reader r(blob);
        CHECK(r.kind() == ModelKind::HoltWinters);
        CHECK(r.version() == kBlobVersion);
        CHECK(r.i64(1, "a") == -7);
        // Tag 2 skipped: an unknown field is passed over.
        CHECK(r.boolean(3, "c"));
        CHECK(r.f64_or(4, "absent", 9.0) == 9.0);  // optional and absent
        CHECK(r.f64s(5, "seasonal") == (std::vector<double>{1.0, 2.0, 3.0}));
        CHECK(r.str(9, "e") == "abc");
    }
    {
        // A required field that is absent, and one of the wrong type.
        Reader r(blob);
        CHECK_THROWS(FormatError, r.f64(4, "missing"));
        Reader r2(blob);
        CHECK_THROWS(FormatError, r2.f64(1, "a as f64"));
    }
    // Every proper prefix is refused.
    for (std::size_t n = 0; n < blob.size(); ++n) {
        std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(n));
        CHECK(message_has(cut, "model blob"));
    }
    // A newer version names both versions.
    {
        auto b = blob;
        b[4] = static_cast<std::uint8_t>(kBlobVersion + 1);
        CHECK(message_has(b, "version " + std::to_string(kBlobVersion + 1)));
        CHECK(message_has(b, "(" + std::to_string(kBlobVersion) + ")"));
    }
    // A field whose length runs past the payload names the field and the bytes, even with a
    // valid checksum (a writer fault, not a transport one).
    {
        auto b = blob;
        // Field "seasonal" (tag 5) header: find it and inflate its length.
        std::size_t p = kBlobHeaderSize;
        for (int i = 0; i < 3; ++i) {
            std::uint32_t len;
            std::memcpy(&len, b.data() + p + 3, 4);
            p += kFieldHeaderSize + len;
        }
        const std::uint32_t huge = 0xFFFFFFF0u;
        std::memcpy(b.data() + p + 3, &huge, 4);
        const std::uint32_t crc = crc32(b.data(), b.size() - 4);
        std::memcpy(b.data() + b.size() - 4, &crc, 4);
        CHECK(message_has(b, "truncated at byte"));
        CHECK(message_has(b, "(field seasonal)"));
    }
    // Bad magic, stray trailing bytes.
    {
        auto b = blob;
        b[0] = 'X';
        CHECK(message_has(b, "KVXM"));
        auto c = blob;
        c.push_back(0);
        CHECK(message_has(c, "stray"));
    }
    // The checksum of a known string (IEEE CRC-32 of "123456789").
    const char *digits = "123456789";
    CHECK(crc32(reinterpret_cast<const std::uint8_t *>(digits), 9) == 0xCBF43926u);
    CHECK_MAIN_END();
}
