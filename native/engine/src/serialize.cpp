/*
 * Writes and reads tagged binary model blobs. Writer appends fields as a 2-byte tag, 1-byte type
 * and 4-byte length followed by the value, and requires the tags to rise strictly. finish then
 * prefixes a header (magic, version, kind, flags and an 8-byte payload length) and appends a crc32
 * of all the bytes before it. Reader's constructor checks the header, the size and the checksum at
 * once, and its getters must be called in rising tag order because seek only moves forward. Values
 * are copied in native byte order, which the static_assert limits to little-endian. Bad blobs
 * throw FormatError and writer misuse throws InvariantError.
 */
#include <kvx/core/serialize.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace kvx {

namespace {

// Entry i is byte i run through eight reflected shift-and-xor steps, so crc32 can process a whole
// byte with one lookup.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

template <class T> T load(const std::uint8_t *p) {
    T v;
    // memcpy also reads from any alignment, which blob offsets do not guarantee.
    std::memcpy(&v, p, sizeof(T));  // the engine targets little-endian machines only
    return v;
}

// Readable type names for error messages; "unknown" is returned for a value that no case names.
const char *type_name(FieldType t) {
    switch (t) {
    case FieldType::U64: return "u64";
    case FieldType::I64: return "i64";
    case FieldType::F64: return "f64";
    case FieldType::Bool: return "bool";
    case FieldType::F64Array: return "f64 array";
    case FieldType::I64Array: return "i64 array";
    case FieldType::Bytes: return "bytes";
    case FieldType::String: return "string";
    }
    return "unknown";
}

// at is the number of bytes present and of is the number the field needed.
[[noreturn]] void truncated(std::size_t at, std::size_t of, const char *name) {
    throw FormatError("model blob truncated at byte " + std::to_string(at) + " of " + std::to_string(of) +
                      " (field " + name + ")");
}

static_assert(std::endian::native == std::endian::little, "model blobs are little-endian");

}  // namespace

// The input crc and the result are both inverted, so passing an earlier result as crc continues
// that checksum over more bytes.
std::uint32_t crc32(const std::uint8_t *data, std::size_t n, std::uint32_t crc) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

// ---- Writer ----

void Writer::raw(const void *p, std::size_t n) {
    // Nothing is copied for n == 0, so memcpy never runs when p may be null for an empty value.
    if (n == 0) return;
    const std::size_t old = buf_.size();
    buf_.resize(old + n);
    std::memcpy(buf_.data() + old, p, n);
}

void Writer::field(std::uint16_t tag, FieldType type, std::size_t len) {
    // Strictly rising tags let Reader::seek stop at the first larger tag; a repeated or smaller
    // tag throws.
    if (static_cast<int>(tag) <= last_tag_)
        throw InvariantError("model writer: tag " + std::to_string(tag) + " after tag " + std::to_string(last_tag_));
    // The length must fit the field's 4-byte length slot.
    if (len > std::numeric_limits<std::uint32_t>::max())
        throw InvariantError("model writer: field " + std::to_string(tag) + " too long");
    last_tag_ = tag;
    const auto t = static_cast<std::uint8_t>(type);
    const auto l = static_cast<std::uint32_t>(len);
    raw(&tag, 2);
    raw(&t, 1);
    raw(&l, 4);
}

void Writer::u64(std::uint16_t tag, std::uint64_t v) { field(tag, FieldType::U64, 8); raw(&v, 8); }
void Writer::i64(std::uint16_t tag, std::int64_t v) { field(tag, FieldType::I64, 8); raw(&v, 8); }
void Writer::f64(std::uint16_t tag, double v) { field(tag, FieldType::F64, 8); raw(&v, 8); }
void Writer::boolean(std::uint16_t tag, bool v) {
    field(tag, FieldType::Bool, 1);
    const std::uint8_t b = v ? 1 : 0;
    raw(&b, 1);
}
void Writer::f64s(std::uint16_t tag, const double *v, std::size_t n) {
    // The length is given in bytes, 8 per element.
    field(tag, FieldType::F64Array, 8 * n);
    if (n) raw(v, 8 * n);
}
void Writer::i64s(std::uint16_t tag, const std::int64_t *v, std::size_t n) {
    field(tag, FieldType::I64Array, 8 * n);
    if (n) raw(v, 8 * n);
}
void Writer::bytes(std::uint16_t tag, std::span<const std::uint8_t> v) {
    field(tag, FieldType::Bytes, v.size());
    if (!v.empty()) raw(v.data(), v.size());
}
void Writer::str(std::uint16_t tag, const std::string &v) {
    field(tag, FieldType::String, v.size());
    if (!v.empty()) raw(v.data(), v.size());
}

// const, so it can be called again; each call builds a new blob from the same fields.
std::vector<std::uint8_t> Writer::finish(ModelKind kind, std::uint32_t flags) const {
    std::vector<std::uint8_t> out;
    out.reserve(kBlobHeaderSize + buf_.size() + kBlobTrailerSize);
    auto put = [&out](const void *p, std::size_t n) {
        if (n == 0) return;
        const std::size_t old = out.size();
        out.resize(old + n);
        std::memcpy(out.data() + old, p, n);
    };
    const std::uint16_t version = kBlobVersion;
    const auto k = static_cast<std::uint16_t>(kind);
    const std::uint64_t len = buf_.size();
    // The reader loads these fields at offsets 0, 4, 6, 8 and 12.
    put("KVXM", 4);
    put(&version, 2);
    put(&k, 2);
    put(&flags, 4);
    put(&len, 8);
    put(buf_.data(), buf_.size());
    // The checksum covers the header and the payload but not itself.
    const std::uint32_t crc = crc32(out.data(), out.size());
    put(&crc, 4);
    return out;
}

// ---- Reader ----

Reader::Reader(std::span<const std::uint8_t> blob) : blob_(blob) {
    const std::size_t n = blob.size();
    // The blob must be at least as large as the header before any header field is read.
    if (n < kBlobHeaderSize) truncated(n, kBlobHeaderSize, "header");
    if (std::memcmp(blob.data(), "KVXM", 4) != 0) throw FormatError("model blob does not start with KVXM");
    version_ = load<std::uint16_t>(blob.data() + 4);
    if (version_ == 0) throw FormatError("model blob has format version 0");
    if (version_ > kBlobVersion)
        throw FormatError("model blob format version " + std::to_string(version_) +
                          " is newer than this engine reads (" + std::to_string(kBlobVersion) + ")");
    kind_ = static_cast<ModelKind>(load<std::uint16_t>(blob.data() + 6));
    flags_ = load<std::uint32_t>(blob.data() + 8);
    const std::uint64_t len = load<std::uint64_t>(blob.data() + 12);
    const std::size_t room = n - kBlobHeaderSize;
    // The test subtracts from room instead of adding to len, so a huge stored length cannot
    // overflow.
    if (room < kBlobTrailerSize || len > room - kBlobTrailerSize) {
        // The size the blob claims, saturated so that a huge length prints sensibly.
        const std::uint64_t want = len > (std::uint64_t{1} << 62) ? len : len + kBlobHeaderSize + kBlobTrailerSize;
        throw FormatError("model blob truncated at byte " + std::to_string(n) + " of " + std::to_string(want) +
                          " (field payload)");
    }
    end_ = kBlobHeaderSize + static_cast<std::size_t>(len);
    // The header, payload and trailer must fill the blob exactly.
    if (end_ + kBlobTrailerSize != n)
        throw FormatError("model blob has " + std::to_string(n - end_ - kBlobTrailerSize) +
                          " stray bytes after its checksum");
    const std::uint32_t stored = load<std::uint32_t>(blob.data() + end_);
    const std::uint32_t computed = crc32(blob.data(), end_);
    if (stored != computed) throw FormatError("model blob checksum mismatch: the blob is corrupt");
}

// Building a Reader checks the whole blob, checksum included, before its kind is returned.
ModelKind blob_kind(std::span<const std::uint8_t> blob) { return Reader(blob).kind(); }

void Reader::fail(const std::string &what) const { throw FormatError("model blob: " + what); }

// Converts a stored signed count to a size; for example v = -1, or any v above limit, fails.
std::size_t Reader::count(std::int64_t v, std::size_t limit, const char *name) const {
    if (v < 0 || static_cast<std::uint64_t>(v) > limit)
        fail(std::string("field ") + name + " holds " + std::to_string(v) + ", outside [0, " + std::to_string(limit) + "]");
    return static_cast<std::size_t>(v);
}

// pos_ moves past each field it examines; a field with a larger tag is left in place for a later
// call. Returns false for a missing optional field and throws for a missing required one.
bool Reader::seek(std::uint16_t tag, const char *name, FieldType type, bool required) {
    while (pos_ < end_) {
        // Fewer bytes remain than a field header needs.
        if (end_ - pos_ < kFieldHeaderSize) truncated(end_, pos_ + kFieldHeaderSize, name);
        const auto t = load<std::uint16_t>(blob_.data() + pos_);
        const auto ty = blob_[pos_ + 2];
        const auto len = load<std::uint32_t>(blob_.data() + pos_ + 3);
        const std::size_t vstart = pos_ + kFieldHeaderSize;
        // The value would run past the payload end.
        if (len > end_ - vstart) truncated(end_, vstart + len, name);
        if (t > tag) break;  // the wanted tag is absent
        pos_ = vstart + len;
        if (t < tag) continue;  // a field this reader does not ask for
        // The type is checked only after the field is consumed, so a mismatch throws rather than
        // being skipped.
        if (ty != static_cast<std::uint8_t>(type))
            fail(std::string("field ") + name + " at byte " + std::to_string(vstart - kFieldHeaderSize) +
                 " has type " + std::to_string(ty) + ", expected " + type_name(type));
        val_ = vstart;
        len_ = len;
        return true;
    }
    if (required) fail(std::string("required field ") + name + " (tag " + std::to_string(tag) + ") is missing");
    return false;
}

// Checks the length of the field most recently found by seek.
void Reader::expect_len(const char *name, std::size_t want) const {
    if (len_ != want)
        fail(std::string("field ") + name + " at byte " + std::to_string(val_) + " has length " +
             std::to_string(len_) + ", expected " + std::to_string(want));
}

std::uint64_t Reader::u64(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::U64, true);
    expect_len(name, 8);
    return load<std::uint64_t>(blob_.data() + val_);
}
std::int64_t Reader::i64(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::I64, true);
    expect_len(name, 8);
    return load<std::int64_t>(blob_.data() + val_);
}
double Reader::f64(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::F64, true);
    expect_len(name, 8);
    return load<double>(blob_.data() + val_);
}
bool Reader::boolean(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::Bool, true);
    expect_len(name, 1);
    const auto b = blob_[val_];
    // Only 0 and 1 are accepted as truth values.
    if (b > 1) fail(std::string("field ") + name + " holds " + std::to_string(b) + ", not a truth value");
    return b == 1;
}
std::vector<double> Reader::f64s(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::F64Array, true);
    if (len_ % 8) fail(std::string("field ") + name + " has length " + std::to_string(len_) + ", not a multiple of 8");
    std::vector<double> out(len_ / 8);  // len_ was checked against the bytes held
    if (len_) std::memcpy(out.data(), blob_.data() + val_, len_);
    return out;
}
std::vector<std::int64_t> Reader::i64s(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::I64Array, true);
    if (len_ % 8) fail(std::string("field ") + name + " has length " + std::to_string(len_) + ", not a multiple of 8");
    std::vector<std::int64_t> out(len_ / 8);
    if (len_) std::memcpy(out.data(), blob_.data() + val_, len_);
    return out;
}
// Copies into a buffer the caller sized for n doubles; the stored length must be exactly 8 * n
// bytes.
void Reader::f64s_into(std::uint16_t tag, const char *name, double *out, std::size_t n) {
    seek(tag, name, FieldType::F64Array, true);
    expect_len(name, 8 * n);
    if (n) std::memcpy(out, blob_.data() + val_, 8 * n);
}
std::span<const std::uint8_t> Reader::bytes(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::Bytes, true);
    // The span points into the blob and is valid only while the blob's memory is.
    return blob_.subspan(val_, len_);
}
std::string Reader::str(std::uint16_t tag, const char *name) {
    seek(tag, name, FieldType::String, true);
    // Copies the bytes; no terminator or encoding is checked.
    return std::string(reinterpret_cast<const char *>(blob_.data() + val_), len_);
}
std::int64_t Reader::i64_or(std::uint16_t tag, const char *name, std::int64_t def) {
    // A missing field gives def, but a field that is present with the wrong type or length still
    // throws.
    if (!seek(tag, name, FieldType::I64, false)) return def;
    expect_len(name, 8);
    return load<std::int64_t>(blob_.data() + val_);
}
double Reader::f64_or(std::uint16_t tag, const char *name, double def) {
    if (!seek(tag, name, FieldType::F64, false)) return def;
    expect_len(name, 8);
    return load<double>(blob_.data() + val_);
}
bool Reader::boolean_or(std::uint16_t tag, const char *name, bool def) {
    if (!seek(tag, name, FieldType::Bool, false)) return def;
    expect_len(name, 1);
    const auto b = blob_[val_];
    if (b > 1) fail(std::string("field ") + name + " holds " + std::to_string(b) + ", not a truth value");
    return b == 1;
}
// Unlike seek, it does not move pos_ and returns false instead of throwing when a field is
// truncated.
bool Reader::has(std::uint16_t tag) {
    // Peek without consuming: the next field at or after pos_ with this tag.
    std::size_t p = pos_;
    while (p + kFieldHeaderSize <= end_) {
        const auto t = load<std::uint16_t>(blob_.data() + p);
        const auto len = load<std::uint32_t>(blob_.data() + p + 3);
        // Tags rise, so the first tag at or past the wanted one decides the answer.
        if (t >= tag) return t == tag;
        if (len > end_ - p - kFieldHeaderSize) return false;
        p += kFieldHeaderSize + len;
    }
    return false;
}

}  // namespace kvx
