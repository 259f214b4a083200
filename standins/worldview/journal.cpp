#include "standins/worldview/journal.h"

#include <array>
#include <cstring>

namespace zep::worldview {

namespace {

// Eight tables, so that the checksum takes eight bytes a step: every record read and
// written is summed, and a file is read whole at every open.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

CrcTables MakeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k)
    for (std::uint32_t i = 0; i < 256; ++i)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

void PutU32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v & 0xFFu), static_cast<char>((v >> 8) & 0xFFu),
                         static_cast<char>((v >> 16) & 0xFFu), static_cast<char>(v >> 24)};
  out.append(bytes, sizeof bytes);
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

struct ValueView {
  std::int32_t type = 0;
  std::string_view bytes;
};
struct PropertyView {
  std::string_view name;
  ValueView value;
};
struct ClassPropertyView {
  std::string_view name;
  ValueView value;
  std::string_view owner;
};
// A change as a record holds it, pointing into the record. Kept from one change to the
// next, so that its lists are allocated once per replay, not once per change.
struct ChangeView {
  Change::Kind kind = Change::Kind::kPut;
  std::string_view text;
  std::vector<PropertyView> props;
  std::string_view uuid;
  std::vector<ClassPropertyView> class_props;
};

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
  // A view into the bytes: nothing is copied while a record is read.
  bool Text(std::string_view* out) {
    std::uint32_t n = 0;
    if (!U32(&n) || n > in_.size() - pos_) return false;
    *out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Whether the value is one the library stores is CheckChange's to say.
  bool Val(ValueView* value) {
    std::uint32_t type = 0;
    if (!U32(&type) || !Text(&value->bytes)) return false;
    value->type = static_cast<std::int32_t>(type);
    return true;
  }
  bool Bytes(std::string_view* out, std::size_t n) {
    if (n > in_.size() - pos_) return false;
    *out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == in_.size(); }
  // Skipping, for the layout check: no copies.
  bool Skip(std::size_t n) {
    if (n > in_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  bool SkipText() {
    std::uint32_t n = 0;
    return U32(&n) && Skip(n);
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::uint32_t Crc32(std::string_view data) {
  static const CrcTables t = MakeCrcTables();
  std::uint32_t c = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint32_t one = c ^ GetU32(data, i);
    std::uint32_t two = GetU32(data, i + 4);
    c = t[7][one & 0xFFu] ^ t[6][(one >> 8) & 0xFFu] ^ t[5][(one >> 16) & 0xFFu] ^ t[4][one >> 24] ^
        t[3][two & 0xFFu] ^ t[2][(two >> 8) & 0xFFu] ^ t[1][(two >> 16) & 0xFFu] ^ t[0][two >> 24];
  }
  for (; i < data.size(); ++i)
    c = t[0][(c ^ static_cast<std::uint8_t>(data[i])) & 0xFFu] ^ (c >> 8);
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

namespace {

// The bytes EncodeChanges writes, so that a large load is written into one allocation.
std::size_t EncodedSize(const std::vector<Change>& changes) {
  std::size_t n = 4;
  for (const Change& c : changes) {
    n += 1;
    switch (c.kind) {
      case Change::Kind::kName:
      case Change::Kind::kDeleteClass:
        n += 4 + c.text.size();
        break;
      case Change::Kind::kPut:
        n += 4;
        for (const auto& [name, value] : c.props) n += 12 + name.size() + value.bytes.size();
        break;
      case Change::Kind::kDelete:
        n += c.uuid.size();
        break;
      case Change::Kind::kClassProps:
        n += 8 + c.text.size();
        for (const ClassProperty& p : c.class_props)
          n += 16 + p.name.size() + p.value.bytes.size() + p.owner.size();
        break;
    }
  }
  return n;
}

}  // namespace

namespace {

void AppendChanges(std::string& out, const std::vector<Change>& changes) {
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
}

}  // namespace

std::string EncodeChanges(const std::vector<Change>& changes) {
  std::string out;
  out.reserve(EncodedSize(changes));
  AppendChanges(out, changes);
  return out;
}

void AppendRecord(std::string& out, const std::vector<Change>& changes) {
  const std::size_t start = out.size();
  out.reserve(start + 8 + EncodedSize(changes));
  PutU32(out, 0);  // length and checksum, known once the payload is written
  PutU32(out, 0);
  AppendChanges(out, changes);
  const std::string_view payload = std::string_view(out).substr(start + 8);
  std::string header;
  PutU32(header, static_cast<std::uint32_t>(payload.size()));
  PutU32(header, Crc32(payload));
  out.replace(start, header.size(), header);
}

namespace {

// The next change of a record, or false when the bytes do not hold one.
bool ReadChange(Reader& r, ChangeView* c) {
  std::uint8_t kind = 0;
  if (!r.U8(&kind)) return false;
  c->kind = static_cast<Change::Kind>(kind);
  c->text = {};
  c->uuid = {};
  c->props.clear();
  c->class_props.clear();
  switch (c->kind) {
    case Change::Kind::kName:
    case Change::Kind::kDeleteClass:
      return r.Text(&c->text);
    case Change::Kind::kPut: {
      std::uint32_t n = 0;
      if (!r.U32(&n)) return false;
      for (std::uint32_t k = 0; k < n; ++k) {
        PropertyView p;
        if (!r.Text(&p.name) || !r.Val(&p.value)) return false;
        c->props.push_back(p);
      }
      return true;
    }
    case Change::Kind::kDelete:
      return r.Bytes(&c->uuid, std::tuple_size_v<Uuid>);
    case Change::Kind::kClassProps: {
      std::uint32_t n = 0;
      if (!r.Text(&c->text) || !r.U32(&n)) return false;
      for (std::uint32_t k = 0; k < n; ++k) {
        ClassPropertyView p;
        if (!r.Text(&p.name) || !r.Val(&p.value) || !r.Text(&p.owner)) return false;
        c->class_props.push_back(p);
      }
      return true;
    }
  }
  return false;
}

void AssignValue(Value* to, const ValueView& from) {
  to->type = from.type;
  to->bytes.assign(from.bytes);
}

// The change as the library's callers made it. The strings of `to` are assigned, not
// made anew: replaying into one Change reuses their storage from change to change.
void MakeChange(const ChangeView& from, Change* to) {
  to->kind = from.kind;
  to->text.assign(from.text);
  to->props.resize(from.props.size());
  for (std::size_t i = 0; i < from.props.size(); ++i) {
    to->props[i].first.assign(from.props[i].name);
    AssignValue(&to->props[i].second, from.props[i].value);
  }
  to->uuid = UuidOfBytes(from.uuid);
  to->class_props.resize(from.class_props.size());
  for (std::size_t i = 0; i < from.class_props.size(); ++i) {
    ClassProperty& p = to->class_props[i];
    p.name.assign(from.class_props[i].name);
    AssignValue(&p.value, from.class_props[i].value);
    p.owner.assign(from.class_props[i].owner);
  }
}

}  // namespace

namespace {

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The checks read changes both as callers make them and as records hold them.
ValueView ViewOf(const Value& value) { return {value.type, value.bytes}; }
ValueView ViewOf(const ValueView& value) { return value; }
std::string_view NameOf(const std::pair<std::string, Value>& p) { return p.first; }
std::string_view NameOf(const PropertyView& p) { return p.name; }
ValueView ValueOf(const std::pair<std::string, Value>& p) { return ViewOf(p.second); }
ValueView ValueOf(const PropertyView& p) { return p.value; }

bool IsStorable(const ValueView& value) {
  switch (value.type) {
    case wv::kTypeText:
      return value.bytes.find('\0') == std::string_view::npos;
    case wv::kTypeInteger:
      return value.bytes.size() == 4;
    case wv::kTypeUuid:
      return value.bytes.size() == 16;
    default:
      return false;
  }
}

std::string CheckValue(std::string_view name, const ValueView& value) {
  if (IsStorable(value)) return std::string();
  if (value.type == wv::kTypeText) return "the text of property " + Quoted(name) + " holds a NUL";
  return "property " + Quoted(name) + " has type " + std::to_string(value.type) + " and " +
         std::to_string(value.bytes.size()) + " bytes, which no stored value has";
}

template <typename Property>
std::string CheckObject(const std::vector<Property>& props) {
  std::optional<ValueView> uuid;
  std::optional<ValueView> class_name;
  FoldedNameSet seen;
  for (const auto& p : props) {
    std::string_view name = NameOf(p);
    ValueView value = ValueOf(p);
    if (!IsValidName(name)) return "an object has the invalid property name " + Quoted(name);
    if (!seen.Insert(name)) return "an object has property " + Quoted(name) + " twice";
    if (std::string why = CheckValue(name, value); !why.empty()) return why;
    if (EqualNoCase(name, "uuid")) uuid = value;
    if (EqualNoCase(name, "class_name")) class_name = value;
  }
  if (!uuid) return "an object has no uuid";
  if (uuid->type != wv::kTypeUuid)
    return "property \"uuid\" has type " + std::to_string(uuid->type) + ", not the uuid type";
  std::string of = " (object " + UuidToText(UuidOfBytes(uuid->bytes)) + ")";
  if (!class_name) return "an object has no class_name" + of;
  if (class_name->type != wv::kTypeText || !IsValidName(class_name->bytes))
    return "an object's class_name is not a valid class name" + of;
  return std::string();
}

std::string CheckClassProperty(std::string_view class_name, std::string_view name,
                               const ValueView& value, std::string_view owner) {
  std::string cls(class_name);
  if (!IsValidName(name)) return "class " + cls + " has the invalid property name " + Quoted(name);
  if (std::string why = CheckValue(name, value); !why.empty()) return "class " + cls + ": " + why;
  if (owner.find('\0') != std::string_view::npos)
    return "class " + cls + ": the owner of " + Quoted(name) + " holds a NUL";
  return std::string();
}

// Both forms of a change, checked by one set of rules.
template <typename C>
std::string CheckAnyChange(const C& change) {
  switch (change.kind) {
    case Change::Kind::kName:
      if (!IsValidRepositoryNameText(change.text)) return "an invalid repository name";
      return std::string();
    case Change::Kind::kPut:
      return CheckObject(change.props);
    case Change::Kind::kDelete:
      return std::string();
    case Change::Kind::kClassProps:
      if (!IsValidName(change.text)) return "the invalid class name " + Quoted(change.text);
      for (const auto& p : change.class_props)
        if (std::string why = CheckClassProperty(change.text, p.name, ViewOf(p.value), p.owner);
            !why.empty())
          return why;
      return std::string();
    case Change::Kind::kDeleteClass:
      if (!IsValidName(change.text)) return "the invalid class name " + Quoted(change.text);
      return std::string();
  }
  return "an unknown kind of change";
}

// A whole record at pos with a matching checksum: its payload; else why not.
std::optional<std::string_view> FrameAt(std::string_view bytes, std::size_t pos, std::string* why) {
  if (bytes.size() - pos < 8) {
    *why = "an incomplete record header";
    return std::nullopt;
  }
  std::uint32_t length = GetU32(bytes, pos);
  std::uint32_t crc = GetU32(bytes, pos + 4);
  if (length > kMaxRecordSize || length > bytes.size() - pos - 8) {
    *why = "a record length (" + std::to_string(length) + ") that runs past the end of the file";
    return std::nullopt;
  }
  // Every payload holds at least its change count; eight zero bytes (a file extended but
  // never written) are no record, though the checksum of nothing is zero.
  if (length < 4) {
    *why = "a record too short to hold a change";
    return std::nullopt;
  }
  std::string_view payload = bytes.substr(pos + 8, length);
  if (Crc32(payload) != crc) {
    *why = "a record whose checksum does not match";
    return std::nullopt;
  }
  return payload;
}

}  // namespace

bool IsStorableValue(const Value& value) { return IsStorable(ViewOf(value)); }

bool IsValidRepositoryNameText(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string CheckChange(const Change& change) { return CheckAnyChange(change); }

namespace {

// Whether the payload has the layout of a change set, read without copying anything.
bool HasChangeLayout(std::string_view payload) {
  Reader r(payload);
  std::uint32_t count = 0;
  if (!r.U32(&count) || count == 0) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t kind = 0;
    std::uint32_t n = 0;
    if (!r.U8(&kind)) return false;
    switch (static_cast<Change::Kind>(kind)) {
      case Change::Kind::kName:
      case Change::Kind::kDeleteClass:
        if (!r.SkipText()) return false;
        break;
      case Change::Kind::kPut:
        if (!r.U32(&n)) return false;
        for (std::uint32_t k = 0; k < n; ++k)
          if (!r.SkipText() || !r.Skip(4) || !r.SkipText()) return false;
        break;
      case Change::Kind::kDelete:
        if (!r.Skip(16)) return false;
        break;
      case Change::Kind::kClassProps:
        if (!r.SkipText() || !r.U32(&n)) return false;
        for (std::uint32_t k = 0; k < n; ++k)
          if (!r.SkipText() || !r.Skip(4) || !r.SkipText() || !r.SkipText()) return false;
        break;
      default:
        return false;
    }
  }
  return r.AtEnd();
}

}  // namespace

std::size_t NextIntactRecord(std::string_view bytes, std::size_t from) {
  // Looked for at every offset after a bad record, torn tails included, which may be one
  // large record: what every written record has (at least one change of at least five
  // bytes, the layout of a change set) is checked before its checksum, which keeps the
  // scan close to linear in the bytes scanned.
  for (std::size_t pos = from; pos + 13 <= bytes.size(); ++pos) {
    const std::uint32_t length = GetU32(bytes, pos);
    if (length < 9 || length > kMaxRecordSize || length > bytes.size() - pos - 8) continue;
    const std::uint32_t count = GetU32(bytes, pos + 8);
    const auto kind = static_cast<std::uint8_t>(bytes[pos + 12]);
    if (count == 0 || count > (length - 4) / 5 || kind < 1 || kind > 5) continue;
    std::string_view payload = bytes.substr(pos + 8, length);
    if (HasChangeLayout(payload) && Crc32(payload) == GetU32(bytes, pos + 4)) return pos;
  }
  return std::string_view::npos;
}

namespace {

// Why the record cannot be replayed, or empty: the first change that could not have been
// written, unless the record does not even read as a change set.
std::string CheckRecord(std::string_view payload, ChangeView* scratch) {
  constexpr const char* kUnreadable = "a record that cannot be decoded";
  Reader r(payload);
  std::uint32_t count = 0;
  if (!r.U32(&count)) return kUnreadable;
  std::string first;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ReadChange(r, scratch)) return kUnreadable;
    if (first.empty()) first = CheckAnyChange(*scratch);
  }
  if (!r.AtEnd()) return kUnreadable;
  return first;
}

}  // namespace

ReplayEnd ReplayRecords(std::string_view bytes, const std::function<void(const Change&)>& apply) {
  ReplayEnd end;
  std::size_t pos = 0;
  auto damaged = [&](std::string reason) {
    end.good_end = pos;
    end.damaged = true;
    end.reason = std::move(reason);
    return end;
  };
  ChangeView view;
  Change change;
  while (pos < bytes.size()) {
    std::string why;
    auto payload = FrameAt(bytes, pos, &why);
    if (!payload) {
      // Only a crash can leave a bad record, and only as the last one.
      if (NextIntactRecord(bytes, pos + 1) != std::string_view::npos)
        return damaged(why + ", with intact records after it");
      end.good_end = pos;
      end.torn = true;
      return end;
    }
    // The whole record is checked before any of it is applied, then read again change
    // by change: no list of every change of a large record is ever built.
    if (std::string reason = CheckRecord(*payload, &view); !reason.empty()) return damaged(reason);
    Reader r(*payload);
    std::uint32_t count = 0;
    r.U32(&count);
    for (std::uint32_t i = 0; i < count; ++i) {
      ReadChange(r, &view);
      MakeChange(view, &change);
      apply(change);
    }
    pos += 8 + payload->size();
    ++end.records;
  }
  end.good_end = pos;
  return end;
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  PutU32(out, Crc32(payload));
  out.append(payload);
  return out;
}

}  // namespace zep::worldview
