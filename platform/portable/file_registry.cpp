#include "platform/portable/file_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zep::platform::portable {

namespace {

bool IsRoot(RegKey key) { return key >= kHkeyClassesRoot && key <= kHkeyUsers; }
int RootOf(RegKey key) { return static_cast<int>(key - kHkeyClassesRoot); }

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a write replaces: the registry file itself, or the file its symbolic link
// points to, so that the link stays and the data is never forked into two files.
bool WriteTarget(const std::string& path, std::string* target) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *target = path;
    return true;
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  *target = real;
  std::free(real);
  return true;
}

// Temporary files "<file>.tmp.<pid>" of writers that died before their rename.
void RemoveStaleTemporaries(const std::string& target) {
  const std::string prefix = BaseNameOf(target) + ".tmp.";
  const std::string folder = FolderOf(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // The stream is this call's own, which is all readdir needs to be safe.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
        name.size() - prefix.size() > 9 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
      continue;
    const auto pid = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

// Copies a name into a caller's buffer of `*chars` characters (terminator included).
Win32Error CopyName(const std::string& source, char* name, std::uint32_t* chars) {
  if (name == nullptr || chars == nullptr) return kErrorInvalidParameter;
  if (source.size() + 1 > *chars) return kErrorMoreData;
  std::memcpy(name, source.c_str(), source.size() + 1);
  *chars = static_cast<std::uint32_t>(source.size());
  return kErrorSuccess;
}

// RegQueryValueEx's rules for the data buffer.
Win32Error CopyData(const std::vector<std::uint8_t>& source, std::uint8_t* data,
                    std::uint32_t* size) {
  const auto needed = static_cast<std::uint32_t>(source.size());
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return kErrorSuccess;
  }
  if (size == nullptr) return kErrorInvalidParameter;
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  if (needed > 0) std::memcpy(data, source.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

}  // namespace

// Serialises writers of every process on the lock file beside the registry file.
class FileRegistry::WriteLock {
 public:
  explicit WriteLock(const std::string& registry_path) {
    fd_ =
        ::open((registry_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_ = -1;
};

FileRegistry::FileRegistry(std::string path)
    : path_source_([path = std::move(path)] { return path; }) {}

FileRegistry::FileRegistry(std::function<std::string()> path_source)
    : path_source_(std::move(path_source)) {}

FileRegistry::FileStamp FileRegistry::StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

Win32Error FileRegistry::Refresh() {
  const std::string path = path_source_();
  if (path != path_) {
    path_ = path;
    loaded_ = false;
  }
  FileStamp now;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) now = StampOf(st);
  if (loaded_ && now == stamp_) return readable_ ? kErrorSuccess : kErrorBadDb;
  if (!now.exists) {
    tree_.Clear();
    stamp_ = now;
    loaded_ = true;
    readable_ = true;
    problem_.clear();
    return kErrorSuccess;
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    loaded_ = false;
    return kErrorRegistryIoFailed;
  }
  // The stamp of what is actually read, in case the file was replaced meanwhile.
  if (::fstat(fd, &st) == 0) now = StampOf(st);
  std::string bytes;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) {
    loaded_ = false;
    return kErrorRegistryIoFailed;
  }
  tree_.Clear();
  const RegistryImport import = ImportRegistryText(bytes, &tree_);
  readable_ = import.readable;
  // A file we cannot read is never overwritten: every call fails until it is mended. One
  // with a line we did not take whole can be read, but writing it back would lose that line.
  problem_ = import.whole() ? std::string()
                            : path_ + ":" + std::to_string(import.bad_line) + ": " + import.problem;
  problem_reported_ = false;
  stamp_ = now;
  loaded_ = true;
  return readable_ ? kErrorSuccess : kErrorBadDb;
}

Win32Error FileRegistry::CheckWritable() {
  if (problem_.empty()) return kErrorSuccess;
  if (!problem_reported_) {
    problem_reported_ = true;
    Report(problem_ + "; the registry file is not changed until this is mended");
  }
  return kErrorBadDb;
}

void FileRegistry::Report(const std::string& text) const {
  if (report_)
    report_(text);
  else
    (void)std::fprintf(stderr, "%s\n", text.c_str());  // nowhere else to report it
}

Win32Error FileRegistry::Save(const std::string& target) {
  const std::string text = ExportRegistryText(tree_);
  RemoveStaleTemporaries(target);
  const std::string temp = target + ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by a process of the same id that died mid-write; we hold the write lock.
    ::unlink(temp.c_str());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return kErrorRegistryIoFailed;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 0777);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return kErrorRegistryIoFailed;
  }
  const int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0)
    stamp_ = StampOf(st);
  else
    loaded_ = false;
  return kErrorSuccess;
}

const FileRegistry::Handle* FileRegistry::FindHandle(RegKey key) const {
  const auto it = handles_.find(key);
  return it == handles_.end() ? nullptr : &it->second;
}

Win32Error FileRegistry::Resolve(RegKey key, std::uint32_t needed_access, RegistryNode** node,
                                 const Handle** handle) {
  static const Handle kRootHandle{};
  if (IsRoot(key)) {
    *node = &tree_.roots[RootOf(key)];
    if (handle != nullptr) *handle = &kRootHandle;
    return kErrorSuccess;
  }
  const Handle* h = FindHandle(key);
  if (h == nullptr) return kErrorInvalidHandle;
  if ((h->access & needed_access) != needed_access) return kErrorAccessDenied;
  RegistryNode* n = &tree_.roots[h->root];
  for (const std::string& part : h->path) {
    n = n->FindKey(part);
    if (n == nullptr) return kErrorKeyDeleted;
  }
  *node = n;
  if (handle != nullptr) *handle = h;
  return kErrorSuccess;
}

RegKey FileRegistry::AddHandle(int root, std::vector<std::string> path, std::uint32_t access) {
  const RegKey key = next_handle_;
  next_handle_ += 4;
  handles_[key] = Handle{root, std::move(path), access};
  return key;
}

template <typename Change>
Win32Error FileRegistry::Modify(Change change) {
  const std::string path = path_source_();
  std::string target;
  if (!WriteTarget(path, &target)) {
    Report(path + ": a symbolic link to a file that cannot be reached; not written");
    return kErrorRegistryIoFailed;
  }
  // Beside the file actually written, so writers through the link and through its target
  // share one lock.
  WriteLock lock(target);
  const Win32Error refreshed = Refresh();
  if (const Win32Error e = CheckWritable()) return e;
  if (refreshed != kErrorSuccess) return refreshed;
  bool dirty = false;
  if (const Win32Error e = change(&dirty)) return e;
  if (!dirty) return kErrorSuccess;
  if (const Win32Error e = Save(target)) {
    // Memory is ahead of the file now: read the file again at the next call.
    loaded_ = false;
    return e;
  }
  return kErrorSuccess;
}

Win32Error FileRegistry::ConnectRegistry(const char* machine, RegKey root, RegKey* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  if (machine != nullptr && *machine != '\0') return kErrorBadNetPath;
  if (!IsRoot(root)) return kErrorInvalidHandle;
  *out = root;
  return kErrorSuccess;
}

Win32Error FileRegistry::OpenKey(RegKey parent, const char* subkey, std::uint32_t /*options*/,
                                 std::uint32_t access, RegKey* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> guard(mutex_);
  if (const Win32Error e = Refresh()) return e;
  RegistryNode* node = nullptr;
  const Handle* handle = nullptr;
  if (const Win32Error e = Resolve(parent, 0, &node, &handle)) return e;
  std::vector<std::string> path = handle->path;
  for (const std::string& part : SplitKeyPath(subkey != nullptr ? subkey : "")) {
    node = node->FindKey(part);
    if (node == nullptr) return kErrorFileNotFound;
    path.push_back(node->name);
  }
  const int root = IsRoot(parent) ? RootOf(parent) : handle->root;
  *out = AddHandle(root, std::move(path), access);
  return kErrorSuccess;
}

Win32Error FileRegistry::CreateKey(RegKey parent, const char* subkey, std::uint32_t access,
                                   RegKey* out) {
  if (out == nullptr || subkey == nullptr) return kErrorInvalidParameter;
  // As on Windows, and what a [key] line of the file can hold.
  for (const std::string& part : SplitKeyPath(subkey))
    if (!IsValidKeyName(part)) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> guard(mutex_);
  return Modify([&](bool* dirty) -> Win32Error {
    RegistryNode* node = nullptr;
    const Handle* handle = nullptr;
    if (const Win32Error e = Resolve(parent, 0, &node, &handle)) return e;
    const std::vector<std::string> parts = SplitKeyPath(subkey);
    std::vector<std::string> path = handle->path;
    for (const std::string& part : parts) {
      RegistryNode* next = node->FindKey(part);
      if (next == nullptr) {
        if (!IsRoot(parent) && (handle->access & kKeyCreateSubKey) == 0) return kErrorAccessDenied;
        next = node->FindOrAddKey(part);
        *dirty = true;
      }
      node = next;
      path.push_back(node->name);
    }
    const int root = IsRoot(parent) ? RootOf(parent) : handle->root;
    *out = AddHandle(root, std::move(path), access);
    return kErrorSuccess;
  });
}

Win32Error FileRegistry::CloseKey(RegKey key) {
  if (IsRoot(key)) return kErrorSuccess;
  std::lock_guard<std::mutex> guard(mutex_);
  return handles_.erase(key) == 1 ? kErrorSuccess : kErrorInvalidHandle;
}

Win32Error FileRegistry::QueryValue(RegKey key, const char* name, std::uint32_t* type,
                                    std::uint8_t* data, std::uint32_t* size) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (const Win32Error e = Refresh()) return e;
  RegistryNode* node = nullptr;
  if (const Win32Error e = Resolve(key, kKeyQueryValue, &node)) return e;
  const RegistryValue* value = node->FindValue(name != nullptr ? name : "");
  if (value == nullptr) return kErrorFileNotFound;
  if (type != nullptr) *type = value->type;
  return CopyData(value->data, data, size);
}

Win32Error FileRegistry::EnumValue(RegKey key, std::uint32_t index, char* name,
                                   std::uint32_t* name_chars, std::uint32_t* type,
                                   std::uint8_t* data, std::uint32_t* data_size) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (const Win32Error e = Refresh()) return e;
  RegistryNode* node = nullptr;
  if (const Win32Error e = Resolve(key, kKeyQueryValue, &node)) return e;
  if (index >= node->values.size()) return kErrorNoMoreItems;
  const RegistryValue& value = node->values[index];
  if (data != nullptr && data_size == nullptr) return kErrorInvalidParameter;
  if (name == nullptr || name_chars == nullptr) return kErrorInvalidParameter;
  if (value.name.size() + 1 > *name_chars) return kErrorMoreData;
  if (data != nullptr && *data_size < value.data.size()) {
    *data_size = static_cast<std::uint32_t>(value.data.size());
    return kErrorMoreData;
  }
  CopyName(value.name, name, name_chars);
  if (type != nullptr) *type = value.type;
  return CopyData(value.data, data, data_size);
}

Win32Error FileRegistry::EnumKey(RegKey key, std::uint32_t index, char* name,
                                 std::uint32_t* name_chars) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (const Win32Error e = Refresh()) return e;
  RegistryNode* node = nullptr;
  if (const Win32Error e = Resolve(key, kKeyEnumerateSubKeys, &node)) return e;
  if (index >= node->keys.size()) return kErrorNoMoreItems;
  return CopyName(node->keys[index]->name, name, name_chars);
}

Win32Error FileRegistry::SetValue(RegKey key, const char* name, std::uint32_t type,
                                  const std::uint8_t* data, std::uint32_t size) {
  if (data == nullptr && size > 0) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> guard(mutex_);
  return Modify([&](bool* dirty) -> Win32Error {
    RegistryNode* node = nullptr;
    if (const Win32Error e = Resolve(key, kKeySetValue, &node)) return e;
    if (name != nullptr && !IsValidValueName(name)) return kErrorInvalidParameter;
    std::vector<std::uint8_t> bytes;
    if (size > 0) bytes.assign(data, data + size);
    node->SetValue(name != nullptr ? name : "", type, std::move(bytes));
    *dirty = true;
    return kErrorSuccess;
  });
}

Win32Error FileRegistry::DeleteValue(RegKey key, const char* name) {
  std::lock_guard<std::mutex> guard(mutex_);
  return Modify([&](bool* dirty) -> Win32Error {
    RegistryNode* node = nullptr;
    if (const Win32Error e = Resolve(key, kKeySetValue, &node)) return e;
    if (!node->RemoveValue(name != nullptr ? name : "")) return kErrorFileNotFound;
    *dirty = true;
    return kErrorSuccess;
  });
}

Win32Error FileRegistry::DeleteKey(RegKey parent, const char* subkey) {
  if (subkey == nullptr || SplitKeyPath(subkey).empty()) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> guard(mutex_);
  return Modify([&](bool* dirty) -> Win32Error {
    RegistryNode* node = nullptr;
    if (const Win32Error e = Resolve(parent, 0, &node)) return e;
    const std::vector<std::string> parts = SplitKeyPath(subkey);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      node = node->FindKey(parts[i]);
      if (node == nullptr) return kErrorFileNotFound;
    }
    const RegistryNode* target = node->FindKey(parts.back());
    if (target == nullptr) return kErrorFileNotFound;
    if (!target->keys.empty()) return kErrorAccessDenied;
    node->RemoveKey(parts.back());
    *dirty = true;
    return kErrorSuccess;
  });
}

std::string FileRegistry::problem() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return problem_;
}

void FileRegistry::set_problem_report(std::function<void(const std::string&)> report) {
  std::lock_guard<std::mutex> guard(mutex_);
  report_ = std::move(report);
}

std::size_t FileRegistry::open_handles() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return handles_.size();
}

}  // namespace zep::platform::portable
