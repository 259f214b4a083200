#include "platform/portable/builtin_resources.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/kernel.h"

namespace zep::platform {

namespace {

struct Table {
  std::mutex mutex;
  const BuiltinResource* entries = nullptr;
  std::size_t count = 0;
};

Table& TheTable() {
  static Table table;
  return table;
}

std::optional<std::string> FindIn(const BuiltinResource* entries, std::size_t count,
                                  const char* type, std::uint32_t id) {
  if (type == nullptr || entries == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const BuiltinResource& r = entries[i];
    if (r.id == id && r.type != nullptr && CompareNoCase(r.type, type) == 0)
      return std::string(r.data != nullptr ? r.data : "", r.data != nullptr ? r.size : 0);
  }
  return std::nullopt;
}

}  // namespace

void SetBuiltinResources(const BuiltinResource* table, std::size_t count) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries = table;
  t.count = table != nullptr ? count : 0;
}

namespace portable {

std::optional<std::string> BuiltinResources::Find(const char* type, std::uint32_t id) const {
  if (has_own_) return FindIn(own_table_, own_count_, type, id);
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  return FindIn(table.entries, table.count, type, id);
}

int BuiltinResources::LoadText(ModuleHandle /*module*/, std::uint32_t id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  const std::optional<std::string> entry = Find("STRING", id);
  if (!entry) return 0;
  // The text ends at its first NUL or at the end of the entry.
  const std::size_t length = std::strlen(entry->c_str());
  const std::size_t copied = std::min(length, static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, entry->data(), copied);
  buffer[copied] = '\0';
  return static_cast<int>(copied);
}

bool BuiltinResources::LoadData(ModuleHandle /*module*/, const char* type, std::uint32_t id,
                                std::string* data) {
  if (data == nullptr) return false;
  const std::optional<std::string> entry = Find(type, id);
  if (!entry) return false;
  *data = *entry;
  return true;
}

}  // namespace portable
}  // namespace zep::platform
