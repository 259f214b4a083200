// The repository file: a header, then checksummed records, each one change set that
// was accepted as a whole. A compacted file holds the state as creation records; later
// changes are appended. Only the last record may be incomplete or fail its checksum:
// that is the tail a crash can leave, and it was never acknowledged. A bad record with
// good ones after it, or a record whose checksum holds but whose content cannot be
// replayed, is damage: replay stops there and reports it, and nothing may cut it off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standins/worldview/value.h"

namespace zep::worldview {

inline constexpr char kFileMagic[8] = {'Z', 'E', 'P', 'W', 'V', 'R', 'E', 'P'};
inline constexpr std::uint32_t kFileVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
// A record claiming more than this is taken for damage, not read.
inline constexpr std::uint32_t kMaxRecordSize = 512u << 20;

std::uint32_t Crc32(std::string_view data);

struct ClassProperty {
  std::string name;
  Value value;
  std::string owner;
  bool operator==(const ClassProperty&) const = default;
};

using PropertyList = std::vector<std::pair<std::string, Value>>;

struct Change {
  enum class Kind : std::uint8_t {
    kName = 1,         // text: the repository's name as created
    kPut = 2,          // props: the whole object after the change (uuid among them)
    kDelete = 3,       // uuid
    kClassProps = 4,   // text: class; class_props: set or replaced
    kDeleteClass = 5,  // text: class
  };
  Kind kind = Kind::kPut;
  std::string text;
  PropertyList props;
  Uuid uuid{};
  std::vector<ClassProperty> class_props;
  bool operator==(const Change&) const = default;
};

std::string FileHeader();
bool ValidHeader(std::string_view bytes);

std::string EncodeChanges(const std::vector<Change>& changes);

// Length, checksum, payload.
std::string Frame(std::string_view payload);
// Frame(EncodeChanges(changes)) appended to `out`, written in place: a large load's
// record is not copied from one string into the next.
void AppendRecord(std::string& out, const std::vector<Change>& changes);

// Why the change could not have been accepted by the library (and so cannot be
// replayed); empty when it could. Every path that writes a change checks it with this.
std::string CheckChange(const Change& change);
// A value the library stores: a text without NUL, 4 integer bytes or 16 uuid bytes.
bool IsStorableValue(const Value& value);
// Repository names: 1 to 128 printable characters.
bool IsValidRepositoryNameText(std::string_view name);
inline constexpr const char* kRepositoryNameRule =
    "a repository name has 1 to 128 printable characters";

struct ReplayEnd {
  std::size_t good_end = 0;  // bytes up to the end of the last record replayed
  std::size_t records = 0;   // records replayed
  bool torn = false;         // the bytes after good_end are an unfinished last record
  bool damaged = false;      // the record at good_end is damage (see above)
  std::string reason;        // why, when damaged
};
// Replays the records of `bytes` (which starts at a record boundary) in order, calling
// `apply` with each change of each record, until the end, a torn tail or damage. No
// change of a damaged or unreadable record reaches `apply`. The change handed to `apply`
// is valid only during the call.
ReplayEnd ReplayRecords(std::string_view bytes, const std::function<void(const Change&)>& apply);

// The first offset at or after `from` where a whole record with a matching checksum
// starts, or npos. What follows a bad record tells a torn tail from damage; salvage
// resumes there.
std::size_t NextIntactRecord(std::string_view bytes, std::size_t from);

}  // namespace zep::worldview
