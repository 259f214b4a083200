// The registry kept in one file in the registry editor's export format. Every change
// is written back at once (a temporary file beside it, flushed, then renamed over it),
// and the file is read again whenever it changed on disk, so several processes
// (the program, an administrator's script) share it. Writers of all processes are
// serialised by a lock on "<file>.lock".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/portable/registry_text.h"

struct stat;
#include "platform/registry.h"

namespace zep::platform::portable {

class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string path);
  // The path is asked for at every call (the machine folder may change between tests).
  explicit FileRegistry(std::function<std::string()> path_source);

  Win32Error ConnectRegistry(const char* machine, RegKey root, RegKey* out) override;
  Win32Error OpenKey(RegKey parent, const char* subkey, std::uint32_t options, std::uint32_t access,
                     RegKey* out) override;
  Win32Error CreateKey(RegKey parent, const char* subkey, std::uint32_t access,
                       RegKey* out) override;
  Win32Error CloseKey(RegKey key) override;
  Win32Error QueryValue(RegKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* size) override;
  Win32Error EnumValue(RegKey key, std::uint32_t index, char* name, std::uint32_t* name_chars,
                       std::uint32_t* type, std::uint8_t* data, std::uint32_t* data_size) override;
  Win32Error EnumKey(RegKey key, std::uint32_t index, char* name,
                     std::uint32_t* name_chars) override;
  Win32Error SetValue(RegKey key, const char* name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) override;
  Win32Error DeleteValue(RegKey key, const char* name) override;
  Win32Error DeleteKey(RegKey parent, const char* subkey) override;

  // Keys still open (tests check that callers close what they open).
  std::size_t open_handles() const;
  // Why the file may not be rewritten ("<file>:<line>: <reason>"), empty when it may.
  // Changes are then refused with kErrorBadDb, and the text goes once to `report`
  // (standard error unless set) for each state of the file.
  std::string problem() const;
  void set_problem_report(std::function<void(const std::string&)> report);

 private:
  struct Handle {
    int root = 0;
    std::vector<std::string> path;
    std::uint32_t access = 0;
  };
  struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  class WriteLock;
  static FileStamp StampOf(const struct stat& st);

  // All below with mutex_ held.
  Win32Error Refresh();
  // Refuses when the file may not be rewritten.
  Win32Error CheckWritable();
  void Report(const std::string& text) const;
  Win32Error Save(const std::string& target);
  const Handle* FindHandle(RegKey key) const;
  // The key a handle names, or the error (invalid handle, key deleted, no access).
  Win32Error Resolve(RegKey key, std::uint32_t needed_access, RegistryNode** node,
                     const Handle** handle = nullptr);
  RegKey AddHandle(int root, std::vector<std::string> path, std::uint32_t access);
  template <typename Change>
  Win32Error Modify(Change change);

  std::function<std::string()> path_source_;
  mutable std::mutex mutex_;
  std::string path_;
  RegistryTree tree_;
  FileStamp stamp_;
  bool loaded_ = false;
  bool readable_ = true;
  std::string problem_;
  bool problem_reported_ = false;
  std::function<void(const std::string&)> report_;
  std::unordered_map<RegKey, Handle> handles_;
  RegKey next_handle_ = 0x100;
};

}  // namespace zep::platform::portable
