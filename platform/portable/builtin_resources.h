// The resources compiled into the program (SetBuiltinResources) as this platform's
// resource section. Type names compare without regard to letter case, as FindResource
// does; the module handle is not looked at, the program being one module.
#pragma once

#include <optional>
#include <string>

#include "platform/resources.h"

namespace zep::platform::portable {

class BuiltinResources : public Resources {
 public:
  // The table of SetBuiltinResources.
  BuiltinResources() = default;
  // A table of its own (tests).
  BuiltinResources(const BuiltinResource* table, std::size_t count)
      : own_table_(table), own_count_(count), has_own_(true) {}

  int LoadText(ModuleHandle module, std::uint32_t id, char* buffer, int size) override;
  bool LoadData(ModuleHandle module, const char* type, std::uint32_t id,
                std::string* data) override;

 private:
  std::optional<std::string> Find(const char* type, std::uint32_t id) const;

  const BuiltinResource* own_table_ = nullptr;
  std::size_t own_count_ = 0;
  bool has_own_ = false;
};

}  // namespace zep::platform::portable
