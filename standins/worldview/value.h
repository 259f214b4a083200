// Values of the embedded repository: typed property values, the case folding of its
// text comparisons, and the checks on names that come from outside.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "repository/wv_library.h"

namespace zep::worldview {

using Uuid = std::array<std::uint8_t, 16>;

// A value as the library's callers give it: the type code and the value's bytes
// (text without terminator, 4 bytes little-endian, or 16 bytes).
struct Value {
  std::int32_t type = wv::kTypeText;
  std::string bytes;

  static Value Text(std::string_view text) { return {wv::kTypeText, std::string(text)}; }
  static Value Integer(std::int32_t v);
  static Value FromUuid(const Uuid& uuid);

  std::int32_t AsInteger() const;  // requires type integer
  Uuid AsUuid() const;             // requires type uuid
  bool operator==(const Value& other) const = default;
};

// Builds a value from the (type, length, pointer) triple of the table's list calls.
// A text length below 0 means "up to the terminator". Fails (nullopt) on an unknown
// type, a length that does not fit the type, a null pointer or a text with a NUL.
std::optional<Value> ValueFromCaller(std::int32_t type, std::int32_t length, const void* data);

// Case folding of the repository's text comparisons: ASCII and the Latin-1 letters, as
// a case-insensitive collation of the 8-bit code page does.
char FoldChar(char c);
std::string Fold(std::string_view text);
bool EqualNoCase(std::string_view a, std::string_view b);

// Names seen so far, compared without regard to case: pairwise for the usual handful,
// a set of folded names beyond that (so a line or record of many names stays linear).
// The names must outlive the set.
class FoldedNameSet {
 public:
  // False when the name, in any case, is in the set already.
  bool Insert(std::string_view name);
  void Clear() {
    count_ = 0;
    many_.clear();
  }

 private:
  static constexpr std::size_t kPairwise = 16;
  std::array<std::string_view, kPairwise> few_;
  std::size_t count_ = 0;
  std::unordered_set<std::string> many_;
};

// The key of a value in a hash index and in equality tests: texts folded, the rest
// by their bytes; different types never share a key.
std::string IndexKey(const Value& value);

// Property and class names: 1 to 255 characters of letters, digits and "_.$-".
// Everything the object text format, the property lists ("a,b,c") and the file
// format rely on follows from that.
bool IsValidName(std::string_view name);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", with the first three groups read
// little-endian as a GUID is laid out in memory; parsing accepts either case and
// requires the braces.
std::string UuidToText(const Uuid& uuid);
void AppendUuidText(std::string& out, const Uuid& uuid);
std::optional<Uuid> UuidFromText(std::string_view text);
// The bytes in the order their text shows them: two uuids compare as their texts do.
Uuid UuidTextOrder(const Uuid& uuid);

// A stored value's bytes read as its type, as Value::AsInteger and AsUuid read them
// (short bytes read as zeros).
std::int32_t IntegerOfBytes(std::string_view bytes);
Uuid UuidOfBytes(std::string_view bytes);

}  // namespace zep::worldview
