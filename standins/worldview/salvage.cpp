/*
 * Replays the readable records of a damaged repository file in file order and gathers the state
 * they leave. SalvageBytes moves an offset through the bytes, hands each change to one
 * SalvageState, and jumps over damage to the next intact record, noting each gap. The state goes
 * into the result only after the last record, because a later change may replace or delete what an
 * earlier one put.
 */
#include "standins/worldview/salvage.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "standins/worldview/journal.h"

namespace zep::worldview {

namespace {

// The changes applied as the store applies them: a put replaces the whole object, a
// class change sets properties by name and keeps the class's first spelling.
class SalvageState {
 public:
  void Apply(const Change& change) {
    switch (change.kind) {
      case Change::Kind::kName:
        break;
      case Change::Kind::kPut: {
        std::string key = UuidKey(change.props);
        auto it = by_uuid_.find(key);
        if (it != by_uuid_.end()) {
          // The new version keeps the old one's place, so the output stays in order of first
          // creation.
          objects_[it->second] = change.props;
        } else {
          by_uuid_[key] = objects_.size();
          objects_.emplace_back(change.props);
        }
        break;
      }
      case Change::Kind::kDelete: {
        auto it = by_uuid_.find(IndexKey(Value::FromUuid(change.uuid)));
        // The put of this uuid may lie in a skipped region.
        if (it == by_uuid_.end()) break;
        // Emptied, not removed, since by_uuid_ holds positions: with A, B, C at 0, 1, 2, deleting
        // B leaves C at 2, and a B put again goes to 3.
        objects_[it->second].reset();
        by_uuid_.erase(it);
        break;
      }
      case Change::Kind::kClassProps: {
        auto& [name, properties] = classes_[Fold(change.text)];
        if (name.empty()) name = change.text;
        for (const ClassProperty& p : change.class_props) {
          auto same = std::find_if(properties.begin(), properties.end(),
                                   [&](const auto& q) { return EqualNoCase(q.name, p.name); });
          if (same != properties.end())
            *same = p;
          else
            properties.push_back(p);
        }
        break;
      }
      case Change::Kind::kDeleteClass:
        // This forgets the spelling too; a later class change brings its own.
        classes_.erase(Fold(change.text));
        break;
    }
  }

  void Into(SalvagedRepository* out) const {
    for (const auto& props : objects_) {
      if (!props) continue;
      NewObject object;
      for (const auto& [name, value] : *props) {
        if (EqualNoCase(name, "class_name"))
          object.class_name = value.bytes;
        else
          object.values.emplace_back(name, value);
      }
      out->objects.push_back(std::move(object));
    }
    for (const auto& [folded, definition] : classes_)
      out->class_properties[definition.first] = definition.second;
  }

 private:
  // Replay checked that every put has a uuid of the uuid type.
  static std::string UuidKey(const PropertyList& props) {
    for (const auto& [name, value] : props)
      if (EqualNoCase(name, "uuid")) return IndexKey(value);
    return std::string();
  }

  std::vector<std::optional<PropertyList>> objects_;
  std::unordered_map<std::string, std::size_t> by_uuid_;
  std::map<std::string, std::pair<std::string, std::vector<ClassProperty>>> classes_;
};

}  // namespace

SalvagedRepository SalvageBytes(std::string_view bytes) {
  SalvagedRepository out;
  SalvageState state;
  std::size_t pos = kHeaderSize;
  if (!ValidHeader(bytes)) {
    pos = std::min(NextIntactRecord(bytes, 0), bytes.size());
    out.skipped.push_back({0, pos, "no repository file header"});
  }
  while (pos < bytes.size()) {
    ReplayEnd end = ReplayRecords(bytes.substr(pos), [&](const Change& c) { state.Apply(c); });
    out.records += end.records;
    // good_end counts from the start of the substring, not of the file.
    pos += end.good_end;
    if (end.torn) {
      out.skipped.push_back({pos, bytes.size() - pos, "an unfinished last record"});
      break;
    }
    if (!end.damaged) break;
    // Searching from pos + 1 guarantees progress past the refused record. Damage at 140 with the
    // next intact record at 200 is reported as offset 140, length 60.
    std::size_t next = std::min(NextIntactRecord(bytes, pos + 1), bytes.size());
    out.skipped.push_back({pos, next - pos, end.reason});
    pos = next;
  }
  state.Into(&out);
  return out;
}

}  // namespace zep::worldview
