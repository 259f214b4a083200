#include "standins/worldview/object_text.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

namespace zep::worldview {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u >= 0x7F) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Reads the line token by token.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool AtEnd() {
    SkipBlanks();
    return pos_ >= line_.size();
  }
  // A run of name characters.
  std::string_view Name() {
    std::size_t start = pos_;
    while (pos_ < line_.size() && IsNameChar(line_[pos_])) ++pos_;
    return line_.substr(start, pos_ - start);
  }
  // Up to the next blank.
  std::string_view Word() {
    std::size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t') ++pos_;
    return line_.substr(start, pos_ - start);
  }
  bool Peek(char c) const { return pos_ < line_.size() && line_[pos_] == c; }
  bool Take(char c) {
    if (pos_ < line_.size() && line_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool TakePrefix(std::string_view prefix) {
    if (line_.substr(pos_, prefix.size()) != prefix) return false;
    pos_ += prefix.size();
    return true;
  }
  bool NeedBlank() {
    if (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t') return false;
    SkipBlanks();
    return true;
  }
  std::optional<std::string> QuotedText(std::string* error) {
    if (!Take('"')) {
      *error = "expected a quoted text";
      return std::nullopt;
    }
    std::string out;
    while (pos_ < line_.size()) {
      char c = line_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= line_.size()) break;
      char e = line_[pos_++];
      switch (e) {
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'x': {
          int hi = pos_ < line_.size() ? HexValue(line_[pos_]) : -1;
          int lo = pos_ + 1 < line_.size() ? HexValue(line_[pos_ + 1]) : -1;
          if (hi < 0 || lo < 0 || hi * 16 + lo == 0) {
            *error = "bad \\x escape (two hex digits, not 00)";
            return std::nullopt;
          }
          out += static_cast<char>(hi * 16 + lo);
          pos_ += 2;
          break;
        }
        default:
          *error = std::string("unknown escape \\") + e;
          return std::nullopt;
      }
    }
    *error = "unterminated text";
    return std::nullopt;
  }

 private:
  static bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == '-';
  }
  void SkipBlanks() {
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
  }
  std::string_view line_;
  std::size_t pos_ = 0;
};

std::optional<Value> ReadValue(LineReader& in, std::string* error) {
  if (in.TakePrefix("int:")) {
    std::string_view digits = in.Word();
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      *error = "bad integer \"" + std::string(digits) + "\" (32-bit decimal expected)";
      return std::nullopt;
    }
    return Value::Integer(v);
  }
  if (in.TakePrefix("uuid:")) {
    std::string_view text = in.Word();
    auto uuid = UuidFromText(text);
    if (!uuid) {
      *error = "bad uuid \"" + std::string(text) + "\"";
      return std::nullopt;
    }
    return Value::FromUuid(*uuid);
  }
  if (!in.Peek('"')) {
    // The usual slip is a bare number: say how it is written.
    std::string_view word = in.Word();
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (!word.empty() && ec == std::errc() && end == word.data() + word.size())
      *error = "bad value " + std::string(word) +
               " (an integer is written int:" + std::string(word) + ")";
    else
      *error = "bad value \"" + std::string(word) +
               "\" (expected \"text\", int:<decimal> or uuid:{...})";
    return std::nullopt;
  }
  auto text = in.QuotedText(error);
  if (!text) return std::nullopt;
  return Value::Text(*text);
}

// name=value; the name checked against the ones the line already has.
bool ReadProperty(LineReader& in, std::set<std::string>* seen, std::string* name, Value* value,
                  std::string* error) {
  std::string_view n = in.Name();
  if (!IsValidName(n) || !in.Take('=')) {
    *error = "expected name=value";
    return false;
  }
  *name = std::string(n);
  if (!seen->insert(Fold(n)).second) {
    *error = "property " + *name + " given twice";
    return false;
  }
  auto v = ReadValue(in, error);
  if (!v) {
    *error = *name + ": " + *error;
    return false;
  }
  *value = std::move(*v);
  if (!in.NeedBlank()) {
    *error = "expected a blank after the value of " + *name;
    return false;
  }
  return true;
}

bool ParseLine(std::string_view line, ObjectText* out, int line_number, std::string* error) {
  LineReader in(line);
  if (in.AtEnd() || in.Take('#')) return true;
  bool class_line = in.Take('@');
  std::string class_name(in.Name());
  if (!IsValidName(class_name) || !in.NeedBlank()) {
    *error = "expected a class name";
    return false;
  }
  std::set<std::string> seen;
  if (class_line) {
    ClassProperty p;
    if (!ReadProperty(in, &seen, &p.name, &p.value, error)) return false;
    if (!in.TakePrefix("owner=")) {
      *error = "expected owner=\"...\"";
      return false;
    }
    auto owner = in.QuotedText(error);
    if (!owner) return false;
    if (!in.AtEnd()) {
      *error = "unexpected text after the owner";
      return false;
    }
    p.owner = *owner;
    // Class names compare without regard to case: the first spelling names the class.
    auto same =
        std::find_if(out->class_properties.begin(), out->class_properties.end(),
                     [&](const auto& entry) { return EqualNoCase(entry.first, class_name); });
    auto& props =
        same != out->class_properties.end() ? same->second : out->class_properties[class_name];
    for (const ClassProperty& q : props) {
      if (EqualNoCase(q.name, p.name)) {
        *error = "class property " + class_name + "." + p.name + " given twice";
        return false;
      }
    }
    props.push_back(std::move(p));
    return true;
  }
  auto uuid = UuidFromText(in.Word());
  if (!uuid || !in.NeedBlank()) {
    *error = "expected the object's uuid after the class";
    return false;
  }
  NewObject object;
  object.class_name = class_name;
  object.values.emplace_back("uuid", Value::FromUuid(*uuid));
  seen.insert("uuid");
  seen.insert("class_name");  // the first two columns give these
  while (!in.AtEnd()) {
    std::string name;
    Value value;
    if (!ReadProperty(in, &seen, &name, &value, error)) return false;
    object.values.emplace_back(std::move(name), std::move(value));
  }
  out->objects.push_back(std::move(object));
  out->object_lines.push_back(line_number);
  return true;
}

std::vector<const StoredProperty*> SortedProperties(const Object& object) {
  std::vector<const StoredProperty*> props;
  for (const StoredProperty& p : object.props)
    if (p.folded() != "uuid" && p.folded() != "class_name") props.push_back(&p);
  std::sort(props.begin(), props.end(), [](const StoredProperty* a, const StoredProperty* b) {
    return std::tie(a->folded(), a->name()) < std::tie(b->folded(), b->name());
  });
  return props;
}

}  // namespace

bool ParseObjectText(std::string_view text, ObjectText* out, std::string* error) {
  // Editors on Windows begin UTF-8 files with a byte-order mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  int line_number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string why;
    if (line.find('\0') != std::string_view::npos) {
      // No stored text can hold one: refused here rather than lost at the next open.
      *error = "line " + std::to_string(line_number) + ": a NUL byte (a text holds no NUL)";
      return false;
    }
    if (!ParseLine(line, out, line_number, &why)) {
      *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    }
  }
  return true;
}

std::string FormatValue(const Value& value) {
  switch (value.type) {
    case wv::kTypeInteger:
      return "int:" + std::to_string(value.AsInteger());
    case wv::kTypeUuid:
      return "uuid:" + UuidToText(value.AsUuid());
    default:
      return QuoteText(value.bytes);
  }
}

std::string FormatObjectLine(const Object& object) {
  std::string line = object.class_name() + " " + UuidToText(object.uuid());
  for (const StoredProperty* p : SortedProperties(object))
    line += " " + p->name() + "=" + FormatValue(p->ToValue());
  return line;
}

std::string FormatClassLine(const std::string& class_name, const ClassProperty& property) {
  return "@" + class_name + " " + property.name + "=" + FormatValue(property.value) +
         " owner=" + QuoteText(property.owner);
}

std::string DumpText(const std::vector<ObjectPtr>& objects,
                     const std::vector<ClassDefinition>& classes) {
  std::vector<std::tuple<std::string, std::string, std::string>> class_lines;
  for (const ClassDefinition& def : classes)
    for (const ClassProperty& p : def.properties)
      class_lines.emplace_back(Fold(def.name) + " " + Fold(p.name), def.name + " " + p.name,
                               FormatClassLine(def.name, p));
  std::sort(class_lines.begin(), class_lines.end());
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> object_lines;
  for (const ObjectPtr& o : objects) {
    std::string cls = o->class_name();
    object_lines.emplace_back(Fold(cls), cls, UuidToText(o->uuid()), FormatObjectLine(*o));
  }
  std::sort(object_lines.begin(), object_lines.end());
  std::string out;
  for (const auto& line : class_lines) out += std::get<2>(line) + "\n";
  for (const auto& line : object_lines) out += std::get<3>(line) + "\n";
  return out;
}

}  // namespace zep::worldview
