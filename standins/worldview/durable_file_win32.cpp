#include <windows.h>

#include <atomic>
#include <filesystem>

#include "standins/worldview/durable_file.h"

namespace zep::worldview {

namespace {

// Reads the thread's last error, so it has to be called before another Win32 call can change it.
std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": error " + std::to_string(::GetLastError());
}

bool WriteAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls. A write of 0 bytes counts as failure, which keeps the loop from
    // running forever.
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// The volume serial number and the two halves of the file index together identify a file. When
// either handle cannot be queried the answer is false, which Replaced turns into true.
bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!::GetFileInformationByHandle(a, &ia) || !::GetFileInformationByHandle(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Win32DataFile : public DataFile {
 public:
  Win32DataFile(std::string data_path, HANDLE lock, bool read_only)
      : data_path_(std::move(data_path)), lock_(lock), read_only_(read_only) {}
  ~Win32DataFile() override {
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    if (lock_ != INVALID_HANDLE_VALUE) ::CloseHandle(lock_);
  }

  bool Reopen(std::string* error) override {
    // Shared for deletion too, so that another process can rename a compacted file
    // over this one while it is open here.
    DWORD access = read_only_ ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE file = ::CreateFileA(data_path_.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (error) *error = Reason("cannot open", data_path_);
      return false;
    }
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    file_ = file;
    return true;
  }

  bool LockShared() override { return Lock(0); }
  bool LockExclusive() override { return Lock(LOCKFILE_EXCLUSIVE_LOCK); }
  void Unlock() override {
    if (lock_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    ::UnlockFileEx(lock_, 0, 1, 0, &at);
  }

  bool Replaced() override {
    // An access mask of 0 is enough to query a file's identity and asks for no read or write
    // rights.
    HANDLE by_path = ::CreateFileA(data_path_.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (by_path == INVALID_HANDLE_VALUE) return false;  // gone: keep what we have
    bool same = SameFile(by_path, file_);
    ::CloseHandle(by_path);
    return !same;
  }

  std::int64_t Size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_, &size)) return -1;
    return size.QuadPart;
  }

  bool ReadAt(std::int64_t offset, std::int64_t length, std::string* out) override {
    out->assign(static_cast<std::size_t>(length), '\0');
    std::int64_t done = 0;
    while (done < length) {
      // On a handle opened for synchronous use, the OVERLAPPED carries the read position, split
      // into two 32-bit halves: position 0x180000000 gives Offset 0x80000000 and OffsetHigh 1.
      OVERLAPPED at{};
      std::int64_t position = offset + done;
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFF);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      std::int64_t left = length - done;
      DWORD chunk = left > (1 << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD read = 0;
      // Reading 0 bytes means the file ends before length bytes were found, so the whole call
      // fails.
      if (!::ReadFile(file_, out->data() + done, chunk, &read, &at) || read == 0) return false;
      done += read;
    }
    return true;
  }

  bool Append(const std::string& bytes, bool sync) override {
    if (read_only_) return false;
    std::int64_t before = Size();
    if (before < 0 || !SeekTo(before)) return false;
    if (WriteAll(file_, bytes.data(), bytes.size()) && (!sync || ::FlushFileBuffers(file_)))
      return true;
    DWORD saved = ::GetLastError();
    if (SeekTo(before) && ::SetEndOfFile(file_) && sync) ::FlushFileBuffers(file_);
    ::SetLastError(saved);
    return false;
  }

  bool Truncate(std::int64_t size) override {
    if (read_only_) return false;
    return SeekTo(size) && ::SetEndOfFile(file_) && ::FlushFileBuffers(file_);
  }

  bool Sync() override { return ::FlushFileBuffers(file_) != 0; }

 private:
  bool Lock(DWORD flags) {
    if (lock_ == INVALID_HANDLE_VALUE) return true;
    OVERLAPPED at{};
    return ::LockFileEx(lock_, flags, 0, 1, 0, &at) != 0;
  }
  bool SeekTo(std::int64_t position) {
    LARGE_INTEGER to{};
    to.QuadPart = position;
    return ::SetFilePointerEx(file_, to, nullptr, FILE_BEGIN) != 0;
  }

  std::string data_path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE lock_ = INVALID_HANDLE_VALUE;
  bool read_only_ = false;
};

class Win32PendingFile : public PendingFile {
 public:
  Win32PendingFile(std::string path, std::string temp, HANDLE file)
      : path_(std::move(path)), temp_(std::move(temp)), file_(file) {}
  ~Win32PendingFile() override {
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    if (!published_) ::DeleteFileA(temp_.c_str());
  }
  bool Append(const std::string& bytes) override {
    return WriteAll(file_, bytes.data(), bytes.size());
  }
  bool Flush() override { return ::FlushFileBuffers(file_) != 0; }
  bool Publish(std::string* error) override {
    bool flushed = ::FlushFileBuffers(file_) != 0;
    ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (!flushed || !::MoveFileExA(temp_.c_str(), path_.c_str(),
                                   MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
      if (error) *error = Reason("cannot publish", path_);
      return false;
    }
    published_ = true;
    return true;
  }

 private:
  std::string path_;
  std::string temp_;
  HANDLE file_;
  bool published_ = false;
};

std::string TempPathFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(::GetCurrentProcessId()) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

std::unique_ptr<PendingFile> CreatePendingFile(const std::string& path, std::string* error) {
  std::string temp = TempPathFor(path);
  HANDLE file = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error) *error = Reason("cannot create", temp);
    return nullptr;
  }
  return std::make_unique<Win32PendingFile>(path, temp, file);
}

std::unique_ptr<DataFile> OpenDataFile(const std::string& data_path, const std::string& lock_path,
                                       std::string* error, bool read_only) {
  // LockFileEx needs only read access to the lock file.
  HANDLE lock = read_only ? ::CreateFileA(lock_path.c_str(), GENERIC_READ, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                          : INVALID_HANDLE_VALUE;
  bool missing =
      !read_only || (lock == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND);
  if (lock == INVALID_HANDLE_VALUE && missing)
    lock = ::CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE && !(read_only && missing)) {
    if (error) *error = Reason("cannot open", lock_path);
    return nullptr;
  }
  auto file = std::make_unique<Win32DataFile>(data_path, lock, read_only);
  if (!file->Reopen(error)) return nullptr;
  return file;
}

bool PublishFile(const std::string& path, const std::string& bytes, bool replace, bool* existed,
                 std::string* error) {
  if (existed) *existed = false;
  std::string temp = TempPathFor(path);
  HANDLE file = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error) *error = Reason("cannot create", temp);
    return false;
  }
  bool ok = WriteAll(file, bytes.data(), bytes.size()) && ::FlushFileBuffers(file);
  if (!ok && error) *error = Reason("cannot write", temp);
  ::CloseHandle(file);
  if (ok) {
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    ok = ::MoveFileExA(temp.c_str(), path.c_str(), flags) != 0;
    if (!ok) {
      DWORD code = ::GetLastError();
      if (existed && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) *existed = true;
      if (error) *error = Reason("cannot publish", path);
    }
  }
  if (!ok) ::DeleteFileA(temp.c_str());
  return ok;
}

void ReturnFreedMemory() {}  // the process heap returns large free blocks by itself

bool FileExists(const std::string& path) {
  // Folders have attributes as well, so a folder at this path also counts as existing.
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool EnsureFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The outcome of the creation is not looked at; what counts is that a folder is there now,
  // whoever made it.
  if (std::filesystem::is_directory(path, ec)) return true;
  if (error) *error = "cannot create folder " + path;
  return false;
}

}  // namespace zep::worldview
