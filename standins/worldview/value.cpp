#include "standins/worldview/value.h"

#include <cstring>

namespace zep::worldview {

Value Value::Integer(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  std::string bytes(4, '\0');
  // Lowest byte first, whatever the host's byte order: 258 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((u >> (8 * i)) & 0xFFu);
  return {wv::kTypeInteger, bytes};
}

Value Value::FromUuid(const Uuid& uuid) {
  return {wv::kTypeUuid, std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size())};
}

std::int32_t Value::AsInteger() const { return IntegerOfBytes(bytes); }

Uuid Value::AsUuid() const { return UuidOfBytes(bytes); }

std::int32_t IntegerOfBytes(std::string_view bytes) {
  std::uint32_t u = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
    u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << (8 * i);
  return static_cast<std::int32_t>(u);
}

Uuid UuidOfBytes(std::string_view bytes) {
  Uuid uuid{};
  if (!bytes.empty()) std::memcpy(uuid.data(), bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
  return uuid;
}

std::optional<Value> ValueFromCaller(std::int32_t type, std::int32_t length, const void* data) {
  if (data == nullptr) return std::nullopt;
  const char* p = static_cast<const char*>(data);
  switch (type) {
    case wv::kTypeText: {
      std::size_t n = length < 0 ? std::strlen(p) : static_cast<std::size_t>(length);
      // A search for a NUL inside the counted text, not a copy of it.
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
      if (std::memchr(p, '\0', n) != nullptr) return std::nullopt;
      return Value{type, std::string(p, n)};
    }
    case wv::kTypeInteger:
      if (length != 4) return std::nullopt;
      return Value{type, std::string(p, 4)};
    case wv::kTypeUuid:
      if (length != 16) return std::nullopt;
      return Value{type, std::string(p, 16)};
    default:
      return std::nullopt;
  }
}

char FoldChar(char c) {
  // Plain char may be signed, and the range tests for Latin-1 letters need values up to 255.
  auto u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<char>(u + 32);
  // Latin-1 capitals À..Þ except the multiplication sign.
  if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return static_cast<char>(u + 32);
  return c;
}

std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldChar(c);
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length can never be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

bool FoldedNameSet::Insert(std::string_view name) {
  if (many_.empty()) {
    for (std::size_t i = 0; i < count_; ++i)
      if (EqualNoCase(few_[i], name)) return false;
    if (count_ < kPairwise) {
      few_[count_++] = name;
      return true;
    }
    for (std::size_t i = 0; i < count_; ++i) many_.insert(Fold(few_[i]));
  }
  return many_.insert(Fold(name)).second;
}

std::string IndexKey(const Value& value) {
  // The leading type byte separates a text from an integer with the same four bytes.
  std::string key(1, static_cast<char>(value.type));
  key += value.type == wv::kTypeText ? Fold(value.bytes) : value.bytes;
  return key;
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '$' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Byte order of the text groups: Data1 (LE), Data2 (LE), Data3 (LE), then Data4.
constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// A table, not comparisons: the digits of random uuids defeat branch prediction, and a
// large load reads one uuid a line.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::int8_t>(10 + i);
    t['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return t;
}();

int HexDigit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

}  // namespace

std::string UuidToText(const Uuid& uuid) {
  std::string out;
  AppendUuidText(out, uuid);
  return out;
}

void AppendUuidText(std::string& out, const Uuid& uuid) {
  char text[38];
  char* at = text;
  *at++ = '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    std::uint8_t b = uuid[kOrder[i]];
    *at++ = kHex[b >> 4];
    *at++ = kHex[b & 0xF];
  }
  *at = '}';
  out.append(text, sizeof text);
}

Uuid UuidTextOrder(const Uuid& uuid) {
  Uuid ordered{};
  for (int i = 0; i < 16; ++i) ordered[i] = uuid[kOrder[i]];
  return ordered;
}

std::optional<Uuid> UuidFromText(std::string_view text) {
  // 38 is two braces, 32 digits and four hyphens. With the length fixed here, the reads below stay
  // inside the text and end at the closing brace.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  Uuid uuid{};
  std::size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexDigit(text[pos]);
    int lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Uses the same order table as UuidToText, so parsing its output restores the original bytes.
    uuid[kOrder[i]] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return uuid;
}

}  // namespace zep::worldview
