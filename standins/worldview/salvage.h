// Recovery of a damaged repository file: every intact record is replayed, every region
// that cannot be read is skipped and reported, so that an administrator can load what
// survived into a new repository. The damaged file itself is only read.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "standins/worldview/store.h"

namespace zep::worldview {

struct SalvagedRepository {
  std::vector<NewObject> objects;  // in the order they were first created
  std::map<std::string, std::vector<ClassProperty>> class_properties;
  std::size_t records = 0;  // records replayed
  struct Skipped {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string reason;
  };
  std::vector<Skipped> skipped;
};

// The state that the intact records of a repository file's bytes describe.
SalvagedRepository SalvageBytes(std::string_view bytes);

}  // namespace zep::worldview
