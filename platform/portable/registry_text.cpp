#include "platform/portable/registry_text.h"

#include <algorithm>
#include <cstdio>

#include "platform/kernel.h"
#include "platform/portable/latin1.h"
#include "platform/registry.h"

namespace zep::platform::portable {

namespace {

// The position in both tables is also the index into RegistryTree::roots, so the two orders must
// agree.
constexpr const char* kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                                "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
constexpr const char* kRootShortNames[kRootCount] = {"HKCR", "HKCU", "HKLM", "HKU"};

constexpr std::u16string_view kHeader4 = u"REGEDIT4";
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";

const std::string& NameOf(const RegistryValue& value) { return value.name; }
const std::string& NameOf(const std::unique_ptr<RegistryNode>& node) { return node->name; }

template <typename List>
auto FindByName(List& list, std::string_view name) {
  return std::find_if(list.begin(), list.end(),
                      [&](const auto& item) { return SameName(NameOf(item), name); });
}

// --- Decoding the file ----------------------------------------------------------------

bool DecodeUtf8(const std::string& bytes, std::size_t start, std::u16string* out) {
  std::u16string text;
  text.reserve(bytes.size());
  for (std::size_t i = start; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::uint32_t cp = 0;
    int extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= bytes.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (cp > 0x10FFFF) return false;
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      text += static_cast<char16_t>(0xD800 + (cp >> 10));
      text += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      text += static_cast<char16_t>(cp);
    }
  }
  *out = std::move(text);
  return true;
}

// Version 5 files come from the registry editor as UTF-16LE with a byte-order mark;
// files written by hand or by us are UTF-8; REGEDIT4 files are in the ANSI code page.
// *odd_byte is set when UTF-16 text ends in half a character.
std::u16string DecodeFile(const std::string& bytes, bool* odd_byte) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::u16string text;
  *odd_byte = false;
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(byte(i) | byte(i + 1) << 8);
    *odd_byte = bytes.size() % 2 != 0;
    return text;
  }
  const std::size_t start =
      bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF ? 3 : 0;
  if (DecodeUtf8(bytes, start, &text)) return text;
  return AnsiToWide(bytes);
}

// --- Parsing lines ----------------------------------------------------------------------

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
  // The lines are views into text, which must outlive them.
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text closes a line too, so "a\n" gives "a" and an empty line.
    if (i == text.size() || text[i] == u'\n' || text[i] == u'\r') {
      lines.push_back(text.substr(start, i - start));
      // CR LF counts as one line end.
      if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n') ++i;
      start = i + 1;
    }
  }
  return lines;
}

std::string ToAnsi(std::u16string_view text) { return WideToAnsi(std::u16string(text)); }

// Whether every character has a place in the ANSI code page (else ToAnsi makes it '?').
bool FitsAnsi(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c <= 0xFF; });
}

// Comments are kept as they were written, whatever the code page can hold; a lone
// surrogate is encoded on its own, so decoding gives the same text back.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Reads a quoted text starting at s[*pos] == '"'; *pos ends after the closing quote.
bool ReadQuoted(std::u16string_view s, std::size_t* pos, std::u16string* out) {
  // *pos moves only on success; a text without its closing quote is refused.
  std::size_t i = *pos + 1;
  out->clear();
  while (i < s.size()) {
    const char16_t c = s[i];
    if (c == u'"') {
      *pos = i + 1;
      return true;
    }
    if (c == u'\\' && i + 1 < s.size()) {
      const char16_t next = s[i + 1];
      switch (next) {
        case u'\\':
        case u'"':
          *out += next;
          break;
        // Written by other registry editors for characters a line cannot hold.
        case u'n':
          *out += u'\n';
          break;
        case u'r':
          *out += u'\r';
          break;
        case u'0':
          *out += u'\0';
          break;
        // An unknown escape keeps its backslash, so a hand-written "C:\temp" comes through
        // unchanged.
        default:
          *out += c;
          *out += next;
          break;
      }
      i += 2;
      continue;
    }
    *out += c;
    ++i;
  }
  return false;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool ParseHexNumber(std::u16string_view s, int max_digits, std::uint32_t* out) {
  s = Trim(s);
  // With at most 8 digits, the largest limit the callers pass, the value fits in 32 bits.
  if (s.empty() || static_cast<int>(s.size()) > max_digits) return false;
  std::uint32_t value = 0;
  for (char16_t c : s) {
    const int d = HexValue(c);
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31.
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  *out = value;
  return true;
}

bool ParseHexBytes(std::u16string_view s, std::vector<std::uint8_t>* out) {
  out->clear();
  while (!s.empty()) {
    const std::size_t comma = s.find(u',');
    const std::u16string_view token = Trim(s.substr(0, comma));
    s = comma == std::u16string_view::npos ? std::u16string_view() : s.substr(comma + 1);
    // Empty items are skipped, so a comma left at the end of the list is accepted.
    if (token.empty()) continue;
    std::uint32_t value = 0;
    if (!ParseHexNumber(token, 2, &value)) return false;
    out->push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Just s is folded, so prefix must be given in lower case.
    const char16_t a =
        s[i] < 0x80 ? static_cast<char16_t>(FoldCase(static_cast<unsigned char>(s[i]))) : s[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

bool IsTextType(std::uint32_t type) {
  return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

// UTF-16LE bytes of a version 5 typed text, as the ANSI bytes the A functions give.
// False when some of it has no place there (half a character, or outside the code page).
bool WideBytesToAnsi(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>* out) {
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    wide += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
  const std::string ansi = WideToAnsi(wide);
  out->assign(ansi.begin(), ansi.end());
  return bytes.size() % 2 == 0 && FitsAnsi(wide);
}

std::vector<std::uint8_t> AnsiBytesToWide(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> wide;
  wide.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    wide.push_back(b);
    // Latin-1 codes equal the first 256 Unicode code points, so a zero high byte is enough: E9
    // becomes E9 00.
    wide.push_back(0);
  }
  return wide;
}

struct Parsed {
  bool remove = false;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool lossy = false;  // read as the A functions see it, but not exactly what the file says
};

bool ParseData(std::u16string_view s, bool unicode, Parsed* out) {
  s = Trim(s);
  if (s == u"-") {
    out->remove = true;
    return true;
  }
  if (!s.empty() && s.front() == u'"') {
    std::size_t pos = 0;
    std::u16string text;
    if (!ReadQuoted(s, &pos, &text) || pos != s.size()) return false;
    const std::string ansi = ToAnsi(text);
    out->lossy = !FitsAnsi(text);
    out->type = kRegSz;
    out->data.assign(ansi.begin(), ansi.end());
    out->data.push_back(0);
    return true;
  }
  if (StartsWithNoCase(s, u"dword:")) {
    std::uint32_t value = 0;
    if (!ParseHexNumber(s.substr(6), 8, &value)) return false;
    out->type = kRegDword;
    out->data = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return true;
  }
  if (StartsWithNoCase(s, u"hex:")) {
    out->type = kRegBinary;
    return ParseHexBytes(s.substr(4), &out->data);
  }
  if (StartsWithNoCase(s, u"hex(")) {
    const std::size_t close = s.find(u"):");
    if (close == std::u16string_view::npos) return false;
    if (!ParseHexNumber(s.substr(4, close - 4), 8, &out->type)) return false;
    if (!ParseHexBytes(s.substr(close + 2), &out->data)) return false;
    if (unicode && IsTextType(out->type)) {
      std::vector<std::uint8_t> wide = std::move(out->data);
      out->lossy = !WideBytesToAnsi(wide, &out->data);
    }
    return true;
  }
  return false;
}

// Reads the lines of a file after its header into the tree. The first line it cannot take
// whole is noted; the others are applied as importing the file would apply them.
class Importer {
 public:
  Importer(RegistryTree* tree, bool unicode, RegistryImport* result)
      : tree_(tree), unicode_(unicode), result_(result) {}

  void Line(std::size_t number, std::u16string_view line) {
    number_ = number;
    if (line.empty()) return;
    if (line.front() == u';') {
      pending_.push_back(ToUtf8(line));
      return;
    }
    if (line.front() == u'[') return Section(line);
    if (line.front() == u'"' || line.front() == u'@') return Value(line);
    Bad("a line that is neither a [key], a value nor a ; comment");
  }

  void Finish() {
    for (std::string& comment : pending_) tree_->trailing_comments.push_back(std::move(comment));
  }

 private:
  void Bad(const std::string& why) {
    if (result_->bad_line != 0) return;
    result_->bad_line = static_cast<int>(number_);
    result_->problem = why;
  }

  void TakeComments(std::vector<std::string>* into) {
    for (std::string& comment : pending_) into->push_back(std::move(comment));
    pending_.clear();
  }

  // The path's parts with the root first; the root may be written with blanks around it,
  // the key names keep theirs.
  bool SplitPath(std::u16string_view path, int* root, std::vector<std::string>* keys) {
    const std::size_t slash = path.find(u'\\');
    const std::u16string_view root_text = Trim(path.substr(0, slash));
    *root = RootIndex(ToAnsi(root_text));
    if (*root < 0 || !FitsAnsi(root_text)) {
      Bad("unknown root key '" + ToUtf8(root_text) + "'");
      return false;
    }
    keys->clear();
    if (slash == std::u16string_view::npos) return true;
    for (std::u16string_view rest = path.substr(slash + 1); !rest.empty();) {
      const std::size_t next = rest.find(u'\\');
      const std::u16string_view part = rest.substr(0, next);
      rest = next == std::u16string_view::npos ? std::u16string_view() : rest.substr(next + 1);
      if (part.empty()) continue;
      if (!IsValidKeyName(ToAnsi(part))) {
        Bad("a key name longer than 255 characters or holding NUL");
        return false;
      }
      if (!FitsAnsi(part)) Bad("a key name with characters outside the ANSI code page");
      keys->push_back(ToAnsi(part));
    }
    return true;
  }

  void Section(std::u16string_view line) {
    key_ = nullptr;
    const std::size_t close = line.rfind(u']');
    if (close == std::u16string_view::npos) return Bad("a [key] line without its ']'");
    std::u16string_view path = line.substr(1, close - 1);
    const bool remove = !Trim(path).empty() && Trim(path).front() == u'-';
    if (remove) path = Trim(path).substr(1);
    int root = 0;
    std::vector<std::string> keys;
    if (!SplitPath(path, &root, &keys)) return;
    RegistryNode* node = &tree_->roots[root];
    if (remove) {
      if (keys.empty()) return Bad("a root key cannot be deleted");
      for (std::size_t i = 0; i + 1 < keys.size() && node != nullptr; ++i)
        node = node->FindKey(keys[i]);
      if (node != nullptr) node->RemoveKey(keys.back());
      return;
    }
    for (const std::string& part : keys) node = node->FindOrAddKey(part);
    TakeComments(&node->comments);
    key_ = node;
  }

  // `@=...` or `"name"=...`.
  void Value(std::u16string_view line) {
    std::size_t pos = 0;
    std::u16string name;
    if (line.front() == u'@') {
      pos = 1;
    } else if (!ReadQuoted(line, &pos, &name)) {
      return Bad("a value name without its closing quote");
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != u'=') return Bad("a value without '='");
    Parsed parsed;
    if (!ParseData(line.substr(pos + 1), unicode_, &parsed))
      return Bad("value data that is neither \"text\", dword:, hex: nor hex(type):");
    if (key_ == nullptr) return Bad("a value outside any key");
    const std::string ansi_name = ToAnsi(name);
    if (!IsValidValueName(ansi_name))
      return Bad("a value name longer than 16383 characters or holding NUL");
    if (parsed.lossy || !FitsAnsi(name)) Bad("a value with characters outside the ANSI code page");
    if (parsed.remove) {
      key_->RemoveValue(ansi_name);
      return;
    }
    key_->SetValue(ansi_name, parsed.type, std::move(parsed.data));
    TakeComments(&key_->FindValue(ansi_name)->comments);
  }

  RegistryTree* tree_;
  bool unicode_;
  RegistryImport* result_;
  std::size_t number_ = 0;
  RegistryNode* key_ = nullptr;
  std::vector<std::string> pending_;
};

// --- Writing ----------------------------------------------------------------------------

// Line breaks are escaped too: a name holding one must not start a line of its own.
std::string Escape(const std::string& ansi) {
  std::string out;
  for (char c : ansi) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  }
  return Latin1ToUtf8(out);
}

void AppendComments(const std::vector<std::string>& comments, std::string* out) {
  for (const std::string& comment : comments) *out += comment + "\n";
}

// Text that a quoted line can hold: one terminator at the end, no control characters.
bool IsPlainText(const std::vector<std::uint8_t>& data) {
  if (data.empty() || data.back() != 0) return false;
  // A zero inside the text also fails here, so such data goes out as hex(1) and keeps its full
  // length when read back.
  for (std::size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] < 0x20 && data[i] != '\t') return false;
  return true;
}

void AppendHex(const std::string& prefix, const std::vector<std::uint8_t>& data, std::string* out) {
  // Wrapped the way the registry editor wraps, so lines stay under 80 columns.
  std::string line = prefix;
  std::size_t column = prefix.size();
  char digits[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    (void)std::snprintf(digits, sizeof digits, "%02x", data[i]);  // a byte: two digits
    std::string token = digits;
    if (i + 1 < data.size()) token += ',';
    if (column + token.size() > 77) {
      line += "\\\n  ";
      column = 2;
    }
    line += token;
    column += token.size();
  }
  *out += line;
  *out += '\n';
}

void AppendValue(const RegistryValue& value, std::string* out) {
  AppendComments(value.comments, out);
  const std::string name = value.name.empty() ? "@" : "\"" + Escape(value.name) + "\"";
  if (value.type == kRegSz && IsPlainText(value.data)) {
    const std::string text(value.data.begin(), value.data.end() - 1);
    *out += name + "=\"" + Escape(text) + "\"\n";
    return;
  }
  if (value.type == kRegDword && value.data.size() == 4) {
    const std::uint32_t v = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                            static_cast<std::uint32_t>(value.data[3]) << 24;
    char digits[16];
    (void)std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(v));  // 8 digits
    *out += name + "=dword:" + digits + "\n";
    return;
  }
  if (value.type == kRegBinary) {
    AppendHex(name + "=hex:", value.data, out);
    return;
  }
  char type[24];
  // At most 8 digits: fits.
  (void)std::snprintf(type, sizeof type, "=hex(%x):", static_cast<unsigned>(value.type));
  AppendHex(name + type, IsTextType(value.type) ? AnsiBytesToWide(value.data) : value.data, out);
}

void AppendKey(const RegistryNode& node, const std::string& path, bool is_root, std::string* out) {
  if (!is_root || !node.values.empty() || !node.comments.empty()) {
    AppendComments(node.comments, out);
    *out += "[" + Latin1ToUtf8(path) + "]\n";
    for (const RegistryValue& value : node.values) AppendValue(value, out);
    *out += '\n';
  }
  for (const auto& child : node.keys) AppendKey(*child, path + "\\" + child->name, false, out);
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) { return SameTextNoCase(a, b); }

std::vector<std::string> SplitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty parts are dropped: "\A\\B\" gives A and B.
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

RegistryNode* RegistryNode::FindKey(std::string_view key_name) const {
  for (const auto& key : keys)
    if (SameName(key->name, key_name)) return key.get();
  return nullptr;
}

RegistryNode* RegistryNode::FindOrAddKey(std::string_view key_name) {
  if (RegistryNode* found = FindKey(key_name)) return found;
  // Each key is its own allocation, so pointers to nodes stay good while the list grows.
  keys.push_back(std::make_unique<RegistryNode>());
  keys.back()->name = std::string(key_name);
  return keys.back().get();
}

bool RegistryNode::RemoveKey(std::string_view key_name) {
  const auto it = FindByName(keys, key_name);
  if (it == keys.end()) return false;
  // The list owns its keys, so the whole subtree goes, and pointers into it must not be used
  // afterwards.
  keys.erase(it);
  return true;
}

RegistryValue* RegistryNode::FindValue(std::string_view value_name) {
  const auto it = FindByName(values, value_name);
  return it == values.end() ? nullptr : &*it;
}

bool RegistryNode::RemoveValue(std::string_view value_name) {
  const auto it = FindByName(values, value_name);
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

void RegistryNode::SetValue(std::string_view value_name, std::uint32_t type,
                            std::vector<std::uint8_t> data) {
  RegistryValue* value = FindValue(value_name);
  if (value == nullptr) {
    values.push_back({std::string(value_name), type, {}, {}});
    value = &values.back();
  }
  // An existing value keeps the case of its name, as on Windows.
  value->type = type;
  value->data = std::move(data);
}

// An index outside the table gives an empty text, so the -1 of RootIndex may be passed in.
const char* RootName(int root) { return root >= 0 && root < kRootCount ? kRootNames[root] : ""; }

int RootIndex(std::string_view name) {
  for (int i = 0; i < kRootCount; ++i)
    if (SameName(name, kRootNames[i]) || SameName(name, kRootShortNames[i])) return i;
  return -1;
}

void RegistryTree::Clear() {
  for (RegistryNode& root : roots) {
    root.values.clear();
    root.keys.clear();
    root.comments.clear();
  }
  trailing_comments.clear();
}

bool IsValidKeyName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameLength &&
         name.find_first_of(std::string_view("\\\0\r\n", 4)) == std::string_view::npos;
}

bool IsValidValueName(std::string_view name) {
  return name.size() <= kMaxValueNameLength && name.find('\0') == std::string_view::npos;
}

RegistryImport ImportRegistryText(const std::string& bytes, RegistryTree* tree) {
  RegistryImport result;
  bool odd_byte = false;
  const std::u16string text = DecodeFile(bytes, &odd_byte);
  const std::vector<std::u16string_view> lines = SplitLines(text);
  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size()) {
    // An empty file is an empty registry.
    if (odd_byte) result = {true, 1, "half a UTF-16 character at the end"};
    return result;
  }
  const std::u16string_view header = Trim(lines[i]);
  bool unicode = false;
  if (header == kHeader5) {
    unicode = true;
  } else if (header != kHeader4) {
    return {false, static_cast<int>(i + 1),
            "not a registry file: the first line is neither 'Windows Registry Editor Version "
            "5.00' nor 'REGEDIT4'"};
  }
  Importer importer(tree, unicode, &result);
  for (++i; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    const std::u16string_view line = Trim(lines[i]);
    // Long hex data continues on the next lines after a trailing backslash.
    if (!line.empty() && (line.front() == u'"' || line.front() == u'@') && line.back() == u'\\') {
      std::u16string joined(line);
      while (!joined.empty() && joined.back() == u'\\' && i + 1 < lines.size()) {
        joined.pop_back();
        joined += Trim(lines[++i]);
      }
      importer.Line(number, joined);
      continue;
    }
    importer.Line(number, line);
  }
  importer.Finish();
  if (odd_byte && result.bad_line == 0) {
    result.bad_line = static_cast<int>(lines.size());
    result.problem = "half a UTF-16 character at the end";
  }
  return result;
}

std::string ExportRegistryText(const RegistryTree& tree) {
  std::string out = "Windows Registry Editor Version 5.00\n\n";
  for (int root = 0; root < kRootCount; ++root)
    AppendKey(tree.roots[root], kRootNames[root], true, &out);
  AppendComments(tree.trailing_comments, &out);
  return out;
}

}  // namespace zep::platform::portable
