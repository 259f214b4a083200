/*
 * Turns lists of changes into bytes and back, and wraps each encoded list in a checksummed record.
 * Writing runs EncodeChanges and then Frame; reading runs ValidHeader, ParseFrames and then
 * DecodeChanges on each payload. The encoder and the decoder must stay mirror images, field by
 * field, or existing files stop being readable. The code works on buffers in memory, does no file
 * access and keeps no state but the checksum table.
 */
#include "standins/worldview/journal.h"

#include <array>
#include <cstring>

namespace zep::worldview {

namespace {

// Entry i holds the effect of shifting byte i through the reflected CRC-32 polynomial, so Crc32
// can take a byte per step instead of a bit.
std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Least significant byte first whatever the machine's own order: 258 becomes 02 01 00 00.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// Does not check bounds: the caller must know that four bytes follow at. The inner cast to an
// unsigned byte keeps 0xFF from widening to 0xFFFFFFFF and overwriting the higher bytes.
std::uint32_t GetU32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
  return v;
}

void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void PutValue(std::string& out, const Value& value) {
  PutU32(out, static_cast<std::uint32_t>(value.type));
  PutText(out, value.bytes);
}

// A cursor over one payload whose reads return false rather than pass the end. A failed read may
// already have consumed a length or a type, so the caller must give up after the first failure.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(std::uint8_t* v) {
    if (pos_ + 1 > in_.size()) return false;
    *v = static_cast<std::uint8_t>(in_[pos_++]);
    return true;
  }
  bool U32(std::uint32_t* v) {
    if (pos_ + 4 > in_.size()) return false;
    *v = GetU32(in_, pos_);
    pos_ += 4;
    return true;
  }
  bool Text(std::string* out) {
    std::uint32_t n = 0;
    // U32 has moved pos_ past the length and never beyond the end, so the subtraction cannot wrap.
    if (!U32(&n) || n > in_.size() - pos_) return false;
    out->assign(in_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool Val(Value* value) {
    std::uint32_t type = 0;
    if (!U32(&type) || !Text(&value->bytes)) return false;
    value->type = static_cast<std::int32_t>(type);
    // Only the verdict is used: the value keeps the bytes as read, and a type and length that
    // ValueFromCaller refuses make the whole payload undecodable.
    auto checked = ValueFromCaller(value->type, static_cast<std::int32_t>(value->bytes.size()),
                                   value->bytes.data());
    return checked.has_value();
  }
  bool Bytes(std::uint8_t* out, std::size_t n) {
    if (pos_ + n > in_.size()) return false;
    std::memcpy(out, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

// The standard CRC-32 with inverted start and end: "123456789" gives 0xCBF43926 and empty data
// gives 0. The table is built on the first call, which the language makes safe between threads.
std::uint32_t Crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Eight bytes of magic, four of version and four zero bytes make up the 16 of kHeaderSize.
std::string FileHeader() {
  std::string out(kFileMagic, sizeof kFileMagic);
  PutU32(out, kFileVersion);
  PutU32(out, 0);
  return out;
}

// The size test must come first, as the other two read up to byte 12 unchecked. The last four
// bytes are not looked at.
bool ValidHeader(std::string_view bytes) {
  return bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kFileMagic, 8) == 0 &&
         GetU32(bytes, 8) == kFileVersion;
}

// A count, then for each change a kind byte and the fields of that kind. Deleting class "Host"
// takes 4 + 1 + 4 + 4 = 13 bytes. A new kind needs a case here and in DecodeChanges.
std::string EncodeChanges(const std::vector<Change>& changes) {
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(changes.size()));
  for (const Change& c : changes) {
    out += static_cast<char>(c.kind);
    switch (c.kind) {
      case Change::Kind::kName:
      case Change::Kind::kDeleteClass:
        PutText(out, c.text);
        break;
      case Change::Kind::kPut:
        PutU32(out, static_cast<std::uint32_t>(c.props.size()));
        for (const auto& [name, value] : c.props) {
          PutText(out, name);
          PutValue(out, value);
        }
        break;
      case Change::Kind::kDelete:
        out.append(reinterpret_cast<const char*>(c.uuid.data()), c.uuid.size());
        break;
      case Change::Kind::kClassProps:
        PutText(out, c.text);
        PutU32(out, static_cast<std::uint32_t>(c.class_props.size()));
        for (const ClassProperty& p : c.class_props) {
          PutText(out, p.name);
          PutValue(out, p.value);
          PutText(out, p.owner);
        }
        break;
    }
  }
  return out;
}

// All or nothing: one bad field rejects the whole payload, so a change set is never returned in
// part.
std::optional<std::vector<Change>> DecodeChanges(std::string_view payload) {
  Reader r(payload);
  std::uint32_t count = 0;
  if (!r.U32(&count)) return std::nullopt;
  std::vector<Change> changes;
  // The count is not used to reserve memory; one that is too large just ends in a failed read.
  for (std::uint32_t i = 0; i < count; ++i) {
    Change c;
    std::uint8_t kind = 0;
    if (!r.U8(&kind)) return std::nullopt;
    c.kind = static_cast<Change::Kind>(kind);
    switch (c.kind) {
      case Change::Kind::kName:
      case Change::Kind::kDeleteClass:
        if (!r.Text(&c.text)) return std::nullopt;
        break;
      case Change::Kind::kPut: {
        std::uint32_t n = 0;
        if (!r.U32(&n)) return std::nullopt;
        for (std::uint32_t k = 0; k < n; ++k) {
          std::string name;
          Value value;
          if (!r.Text(&name) || !r.Val(&value)) return std::nullopt;
          c.props.emplace_back(std::move(name), std::move(value));
        }
        break;
      }
      case Change::Kind::kDelete:
        if (!r.Bytes(c.uuid.data(), c.uuid.size())) return std::nullopt;
        break;
      case Change::Kind::kClassProps: {
        std::uint32_t n = 0;
        if (!r.Text(&c.text) || !r.U32(&n)) return std::nullopt;
        for (std::uint32_t k = 0; k < n; ++k) {
          ClassProperty p;
          if (!r.Text(&p.name) || !r.Val(&p.value) || !r.Text(&p.owner)) return std::nullopt;
          c.class_props.push_back(std::move(p));
        }
        break;
      }
      // An unknown kind cannot be skipped, because a change does not store its own length.
      default:
        return std::nullopt;
    }
    changes.push_back(std::move(c));
  }
  // Bytes left over mean that the count and the content disagree.
  if (!r.AtEnd()) return std::nullopt;
  return changes;
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  PutU32(out, Crc32(payload));
  out.append(payload);
  return out;
}

// The payloads are views into bytes, so that buffer must outlive the result. Parsing ends at the
// first bad record even if good ones follow, since a damaged length leaves no way to find the next
// start.
ParsedFrames ParseFrames(std::string_view bytes) {
  ParsedFrames parsed;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 8) break;
    std::uint32_t length = GetU32(bytes, pos);
    std::uint32_t crc = GetU32(bytes, pos + 4);
    // At least 8 bytes remain here, so the subtraction cannot wrap; adding length to pos instead
    // could overflow where size_t has 32 bits.
    if (length > kMaxRecordSize || length > bytes.size() - pos - 8) break;
    std::string_view payload = bytes.substr(pos + 8, length);
    if (Crc32(payload) != crc) break;
    parsed.payloads.push_back(payload);
    pos += 8 + length;
  }
  // Counted from the start of bytes. A record with a 5-byte payload followed by 3 stray bytes
  // gives good_end 13 and torn true; empty input gives 0 and false.
  parsed.good_end = pos;
  parsed.torn = pos < bytes.size();
  return parsed;
}

}  // namespace zep::worldview
