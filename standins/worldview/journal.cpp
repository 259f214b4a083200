#include "standins/worldview/journal.h"

#include <array>
#include <cstring>
#include <unordered_set>

namespace zep::worldview {

namespace {

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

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
    if (!U32(&n) || n > in_.size() - pos_) return false;
    out->assign(in_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // Whether the value is one the library stores is CheckChange's to say.
  bool Val(Value* value) {
    std::uint32_t type = 0;
    if (!U32(&type) || !Text(&value->bytes)) return false;
    value->type = static_cast<std::int32_t>(type);
    return true;
  }
  bool Bytes(std::uint8_t* out, std::size_t n) {
    if (pos_ + n > in_.size()) return false;
    std::memcpy(out, in_.data() + pos_, n);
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
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string FileHeader() {
  std::string out(kFileMagic, sizeof kFileMagic);
  PutU32(out, kFileVersion);
  PutU32(out, 0);
  return out;
}

bool ValidHeader(std::string_view bytes) {
  return bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kFileMagic, 8) == 0 &&
         GetU32(bytes, 8) == kFileVersion;
}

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

std::optional<std::vector<Change>> DecodeChanges(std::string_view payload) {
  Reader r(payload);
  std::uint32_t count = 0;
  if (!r.U32(&count)) return std::nullopt;
  std::vector<Change> changes;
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
      default:
        return std::nullopt;
    }
    changes.push_back(std::move(c));
  }
  if (!r.AtEnd()) return std::nullopt;
  return changes;
}

namespace {

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string CheckValue(std::string_view name, const Value& value) {
  if (IsStorableValue(value)) return std::string();
  if (value.type == wv::kTypeText) return "the text of property " + Quoted(name) + " holds a NUL";
  return "property " + Quoted(name) + " has type " + std::to_string(value.type) + " and " +
         std::to_string(value.bytes.size()) + " bytes, which no stored value has";
}

std::string CheckObject(const PropertyList& props) {
  const Value* uuid = nullptr;
  const Value* class_name = nullptr;
  // Replay checks every object it reads: pairwise for the usual handful of properties,
  // a set beyond that.
  constexpr std::size_t kPairwise = 16;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& [name, value] = props[i];
    if (!IsValidName(name)) return "an object has the invalid property name " + Quoted(name);
    bool twice = false;
    if (props.size() <= kPairwise) {
      for (std::size_t k = 0; k < i && !twice; ++k) twice = EqualNoCase(props[k].first, name);
    } else {
      twice = !seen.insert(Fold(name)).second;
    }
    if (twice) return "an object has property " + Quoted(name) + " twice";
    if (std::string why = CheckValue(name, value); !why.empty()) return why;
    if (EqualNoCase(name, "uuid")) uuid = &value;
    if (EqualNoCase(name, "class_name")) class_name = &value;
  }
  if (uuid == nullptr) return "an object has no uuid";
  if (uuid->type != wv::kTypeUuid)
    return "property \"uuid\" has type " + std::to_string(uuid->type) + ", not the uuid type";
  std::string of = " (object " + UuidToText(uuid->AsUuid()) + ")";
  if (class_name == nullptr) return "an object has no class_name" + of;
  if (class_name->type != wv::kTypeText || !IsValidName(class_name->bytes))
    return "an object's class_name is not a valid class name" + of;
  return std::string();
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

bool IsStorableValue(const Value& value) {
  switch (value.type) {
    case wv::kTypeText:
      return value.bytes.find('\0') == std::string::npos;
    case wv::kTypeInteger:
      return value.bytes.size() == 4;
    case wv::kTypeUuid:
      return value.bytes.size() == 16;
    default:
      return false;
  }
}

bool IsValidRepositoryNameText(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string CheckChange(const Change& change) {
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
      for (const ClassProperty& p : change.class_props) {
        if (!IsValidName(p.name))
          return "class " + change.text + " has the invalid property name " + Quoted(p.name);
        if (std::string why = CheckValue(p.name, p.value); !why.empty())
          return "class " + change.text + ": " + why;
        if (p.owner.find('\0') != std::string::npos)
          return "class " + change.text + ": the owner of " + Quoted(p.name) + " holds a NUL";
      }
      return std::string();
    case Change::Kind::kDeleteClass:
      if (!IsValidName(change.text)) return "the invalid class name " + Quoted(change.text);
      return std::string();
  }
  return "an unknown kind of change";
}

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

ReplayEnd ReplayRecords(std::string_view bytes,
                        const std::function<void(std::vector<Change>&)>& apply) {
  ReplayEnd end;
  std::size_t pos = 0;
  auto damaged = [&](std::string reason) {
    end.good_end = pos;
    end.damaged = true;
    end.reason = std::move(reason);
    return end;
  };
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
    auto changes = DecodeChanges(*payload);
    if (!changes) return damaged("a record that cannot be decoded");
    for (const Change& c : *changes)
      if (std::string reason = CheckChange(c); !reason.empty()) return damaged(reason);
    apply(*changes);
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
