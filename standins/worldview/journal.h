// The repository file: a header, then checksummed records, each one change set that
// was accepted as a whole. A compacted file holds the state as creation records; later
// changes are appended. Replay stops at the first record that is incomplete or fails
// its checksum: that is the tail a crash can leave, and it was never acknowledged.
#pragma once

#include <cstdint>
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
std::optional<std::vector<Change>> DecodeChanges(std::string_view payload);

// Length, checksum, payload.
std::string Frame(std::string_view payload);

struct ParsedFrames {
  std::vector<std::string_view> payloads;  // views into the parsed buffer
  std::size_t good_end = 0;                // bytes up to the end of the last good record
  bool torn = false;                       // bytes after good_end that are no record
};
ParsedFrames ParseFrames(std::string_view bytes);

}  // namespace zep::worldview
