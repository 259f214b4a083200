#include "standins/worldview/object_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zep::worldview {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes both cases, though QuoteText writes capitals. The -1 also serves QuotedText as its mark
// for a digit missing at the line's end.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPlain(unsigned char u) { return u >= 0x20 && u < 0x7F && u != '"' && u != '\\'; }

// Runs of plain bytes are appended whole: most texts are nothing else.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    auto u = static_cast<unsigned char>(text[run]);
    switch (u) {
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
      default: {
        const char escape[4] = {'\\', 'x', kHex[u >> 4], kHex[u & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    i = run + 1;
  }
  out += '"';
}

void AppendValue(std::string& out, std::int32_t type, std::string_view bytes) {
  switch (type) {
    case wv::kTypeInteger: {
      char digits[16];
      auto end = std::to_chars(digits, digits + sizeof digits, IntegerOfBytes(bytes)).ptr;
      out += "int:";
      out.append(digits, static_cast<std::size_t>(end - digits));
      break;
    }
    case wv::kTypeUuid:
      out += "uuid:";
      AppendUuidText(out, UuidOfBytes(bytes));
      break;
    default:
      AppendQuoted(out, bytes);
  }
}

// Reads the line token by token.
class LineReader {
 public:
  // Only a view is kept, and Name and Word return views into it, so the line's characters must
  // outlive the reader and those results.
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
      // Plain characters are taken a run at a time.
      std::size_t special = line_.find_first_of("\"\\", pos_);
      if (special == std::string_view::npos) break;
      out.append(line_.substr(pos_, special - pos_));
      pos_ = special;
      char c = line_[pos_++];
      if (c == '"') return out;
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
bool ReadProperty(LineReader& in, FoldedNameSet* seen, std::string* name, Value* value,
                  std::string* error) {
  std::string_view n = in.Name();
  if (!IsValidName(n) || !in.Take('=')) {
    *error = "expected name=value";
    return false;
  }
  *name = std::string(n);
  if (!seen->Insert(n)) {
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
  FoldedNameSet seen;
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
  // Every property has its "=": room for them all at once.
  object.values.reserve(1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), '=')));
  object.values.emplace_back("uuid", Value::FromUuid(*uuid));
  seen.Insert("uuid");
  seen.Insert("class_name");  // the first two columns give these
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

bool PropertyBefore(const StoredProperty* a, const StoredProperty* b) {
  return std::tie(a->folded(), a->name()) < std::tie(b->folded(), b->name());
}

std::string_view ViewOf(const StoredProperty* p) {
  return p != nullptr ? p->view() : std::string_view();
}

// `props` is scratch space, kept by the caller so that a dump of many objects allocates
// it once.
void AppendObjectLine(std::string& out, const Object& object,
                      std::vector<const StoredProperty*>& props) {
  const StoredProperty* class_name = nullptr;
  const StoredProperty* uuid = nullptr;
  props.clear();
  for (const StoredProperty& p : object.props) {
    if (p.folded() == "class_name")
      class_name = &p;
    else if (p.folded() == "uuid")
      uuid = &p;
    else
      props.push_back(&p);
  }
  out += ViewOf(class_name);
  out += ' ';
  AppendUuidText(out, UuidOfBytes(ViewOf(uuid)));
  // Objects keep their properties in this order already; sorting is the fallback.
  if (!std::is_sorted(props.begin(), props.end(), PropertyBefore))
    std::sort(props.begin(), props.end(), PropertyBefore);
  for (const StoredProperty* p : props) {
    out += ' ';
    out += p->name();
    out += '=';
    AppendValue(out, p->type, p->view());
  }
}

void AppendClassLine(std::string& out, const std::string& class_name,
                     const ClassProperty& property) {
  out += '@';
  out += class_name;
  out += ' ';
  out += property.name;
  out += '=';
  AppendValue(out, property.value.type, property.value.bytes);
  out += " owner=";
  AppendQuoted(out, property.owner);
}

}  // namespace

bool ParseObjectText(std::string_view text, ObjectText* out, std::string* error) {
  // Editors on Windows begin UTF-8 files with a byte-order mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  // Nearly every line of a large file is an object.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  out->objects.reserve(out->objects.size() + lines);
  out->object_lines.reserve(out->object_lines.size() + lines);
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
  std::string out;
  AppendValue(out, value.type, value.bytes);
  return out;
}

std::string FormatObjectLine(const Object& object) {
  std::string line;
  std::vector<const StoredProperty*> props;
  AppendObjectLine(line, object, props);
  return line;
}

std::string FormatClassLine(const std::string& class_name, const ClassProperty& property) {
  std::string line;
  AppendClassLine(line, class_name, property);
  return line;
}

std::string DumpText(const std::vector<ObjectPtr>& objects,
                     const std::vector<ClassDefinition>& classes) {
  std::vector<std::tuple<std::string, std::string, std::string>> class_lines;
  for (const ClassDefinition& def : classes)
    for (const ClassProperty& p : def.properties)
      class_lines.emplace_back(Fold(def.name) + " " + Fold(p.name), def.name + " " + p.name,
                               FormatClassLine(def.name, p));
  std::sort(class_lines.begin(), class_lines.end());

  // Objects by class (folded, then as spelled) and uuid text. The spellings are few:
  // each gets its rank once. A uuid's text sorts as its bytes in text order do.
  std::unordered_map<std::string_view, std::uint32_t> rank_of;
  struct Entry {
    std::uint32_t rank;
    Uuid key;
    std::string_view class_name;
    const Object* object;
  };
  std::vector<Entry> entries;
  entries.reserve(objects.size());
  for (const ObjectPtr& o : objects) {
    std::string_view class_name = ViewOf(o->Find("class_name"));
    rank_of.try_emplace(class_name, 0);
    entries.push_back(
        {0, UuidTextOrder(UuidOfBytes(ViewOf(o->Find("uuid")))), class_name, o.get()});
  }
  std::vector<std::string_view> spellings;
  spellings.reserve(rank_of.size());
  for (const auto& [spelling, rank] : rank_of) spellings.push_back(spelling);
  std::sort(spellings.begin(), spellings.end(), [](std::string_view a, std::string_view b) {
    return std::make_pair(Fold(a), a) < std::make_pair(Fold(b), b);
  });
  for (std::size_t i = 0; i < spellings.size(); ++i)
    rank_of[spellings[i]] = static_cast<std::uint32_t>(i);
  for (Entry& e : entries) e.rank = rank_of[e.class_name];
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (int c = std::memcmp(a.key.data(), b.key.data(), a.key.size()); c != 0) return c < 0;
    // A store holds one object per uuid; a list from elsewhere may repeat one.
    return FormatObjectLine(*a.object) < FormatObjectLine(*b.object);
  });

  std::string out;
  std::size_t guess = 0;
  for (const auto& line : class_lines) guess += std::get<2>(line).size() + 1;
  // About what a host line takes; the string grows if the guess is short.
  out.reserve(guess + entries.size() * 144);
  for (const auto& line : class_lines) {
    out += std::get<2>(line);
    out += '\n';
  }
  std::vector<const StoredProperty*> props;
  // In uuid order the objects lie anywhere in memory: ask for the ones a few lines on
  // (the object with its property list, and its values) while this one is written, or
  // every line waits for memory.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) {
      const Entry& next = entries[i + kAhead];
      __builtin_prefetch(next.object);
      __builtin_prefetch(reinterpret_cast<const char*>(next.object) + 64);
      __builtin_prefetch(next.class_name.data());
    }
    AppendObjectLine(out, *entries[i].object, props);
    out += '\n';
  }
  return out;
}

}  // namespace zep::worldview
