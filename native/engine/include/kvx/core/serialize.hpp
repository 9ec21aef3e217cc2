// Model blobs: one self-checking byte string per model.
//
//   "KVXM" | version u16 | kind u16 | flags u32 | payload length u64 | payload | CRC-32 u32
//
// The payload is a run of tagged fields (tag u16, type u8, length u32, value bytes), all
// little-endian, doubles as IEEE-754 bits. Writers emit tags in ascending order; readers ask
// for them in ascending order, skip tags they do not know and fail on missing required ones.
// The reader checks the checksum and every length against the bytes that remain before it
// reads a value, so a corrupt blob raises FormatError and never allocates from a bad count.
#pragma once

#include <kvx/core/errors.hpp>
#include <kvx/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace kvx {

inline constexpr std::uint16_t kBlobVersion = 1;
inline constexpr std::size_t kBlobHeaderSize = 20;
inline constexpr std::size_t kBlobTrailerSize = 4;
inline constexpr std::size_t kFieldHeaderSize = 7;

enum class FieldType : std::uint8_t { U64 = 1, I64 = 2, F64 = 3, Bool = 4, F64Array = 5, I64Array = 6, Bytes = 7, String = 8 };

std::uint32_t crc32(const std::uint8_t *data, std::size_t n, std::uint32_t crc = 0);

class Writer {
public:
    void u64(std::uint16_t tag, std::uint64_t v);
    void i64(std::uint16_t tag, std::int64_t v);
    void f64(std::uint16_t tag, double v);
    void boolean(std::uint16_t tag, bool v);
    void f64s(std::uint16_t tag, const double *v, std::size_t n);
    void f64s(std::uint16_t tag, const std::vector<double> &v) { f64s(tag, v.data(), v.size()); }
    void i64s(std::uint16_t tag, const std::int64_t *v, std::size_t n);
    void i64s(std::uint16_t tag, const std::vector<std::int64_t> &v) { i64s(tag, v.data(), v.size()); }
    void bytes(std::uint16_t tag, std::span<const std::uint8_t> v);
    void str(std::uint16_t tag, const std::string &v);

    // The whole blob: header, the fields written so far, checksum.
    std::vector<std::uint8_t> finish(ModelKind kind, std::uint32_t flags = 0) const;
    const std::vector<std::uint8_t> &payload() const { return buf_; }

private:
    void field(std::uint16_t tag, FieldType type, std::size_t len);
    void raw(const void *p, std::size_t n);
    std::vector<std::uint8_t> buf_;
    int last_tag_ = -1;
};

class Reader {
public:
    // Checks magic, version, declared length and checksum of the whole blob.
    explicit Reader(std::span<const std::uint8_t> blob);

    ModelKind kind() const { return kind_; }
    std::uint16_t raw_kind() const { return static_cast<std::uint16_t>(kind_); }
    std::uint16_t version() const { return version_; }
    std::uint32_t flags() const { return flags_; }

    std::uint64_t u64(std::uint16_t tag, const char *name);
    std::int64_t i64(std::uint16_t tag, const char *name);
    double f64(std::uint16_t tag, const char *name);
    bool boolean(std::uint16_t tag, const char *name);
    std::vector<double> f64s(std::uint16_t tag, const char *name);
    std::vector<std::int64_t> i64s(std::uint16_t tag, const char *name);
    std::span<const std::uint8_t> bytes(std::uint16_t tag, const char *name);
    std::string str(std::uint16_t tag, const char *name);

    // Optional fields: the default when the tag is absent.
    std::int64_t i64_or(std::uint16_t tag, const char *name, std::int64_t def);
    double f64_or(std::uint16_t tag, const char *name, double def);
    bool boolean_or(std::uint16_t tag, const char *name, bool def);
    bool has(std::uint16_t tag);

    // Reads an array of exactly n doubles into out.
    void f64s_into(std::uint16_t tag, const char *name, double *out, std::size_t n);

    // A FormatError for a value that parsed but makes no sense (negative size, ...).
    [[noreturn]] void fail(const std::string &what) const;
    // Checks a count read from the blob against a limit; returns it as size_t.
    std::size_t count(std::int64_t v, std::size_t limit, const char *name) const;

private:
    bool seek(std::uint16_t tag, const char *name, FieldType type, bool required);
    void expect_len(const char *name, std::size_t want) const;

    std::span<const std::uint8_t> blob_;
    std::size_t pos_ = kBlobHeaderSize;  // next field header
    std::size_t end_ = 0;                // end of payload
    std::size_t val_ = 0;                // value start of the field found by seek
    std::size_t len_ = 0;                // its length
    ModelKind kind_{};
    std::uint16_t version_ = 0;
    std::uint32_t flags_ = 0;
};

// Header fields of a blob, checked as Reader does.
ModelKind blob_kind(std::span<const std::uint8_t> blob);

}  // namespace kvx
