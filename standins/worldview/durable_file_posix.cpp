#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "standins/worldview/durable_file.h"

namespace zep::worldview {

namespace {

std::string Reason(const std::string& what, const std::string& path) {
  // The category's message is the thread-safe form of strerror.
  return what + " " + path + ": " + std::generic_category().message(errno);
}

// written, when given, counts the bytes that reached the file, also when it fails.
bool WriteAll(int fd, const char* data, std::size_t size, std::size_t* written = nullptr) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (written) *written += static_cast<std::size_t>(n);
  }
  return true;
}

// A new name is an entry in its folder, and flushing the file itself does not flush that entry. A
// path without a folder part means the current folder.
bool SyncFolderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

class PosixDataFile : public DataFile {
 public:
  PosixDataFile(std::string data_path, int lock_fd, bool read_only)
      : data_path_(std::move(data_path)), lock_fd_(lock_fd), read_only_(read_only) {
    MapGeneration();
  }
  ~PosixDataFile() override {
    if (shared_ != nullptr) ::munmap(shared_, kSharedSize);
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  std::uint64_t* SharedGeneration() override { return static_cast<std::uint64_t*>(shared_); }

  bool Sync() override { return ::fdatasync(fd_) == 0; }

  bool Reopen(std::string* error) override {
    int mode = read_only_ ? O_RDONLY : O_RDWR | O_APPEND;
    int fd = ::open(data_path_.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (error) *error = Reason("cannot open", data_path_);
      return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
  }

  std::shared_ptr<void> HoldOpen() override {
    struct Held {
      int fd;
      ~Held() { ::close(fd); }
    };
    int fd = fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::shared_ptr<Held>(new Held{fd});
  }

  bool LockShared() override { return Flock(LOCK_SH); }
  bool LockExclusive() override { return Flock(LOCK_EX); }
  void Unlock() override {
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
  }

  bool Replaced() override {
    struct stat by_path {
    }, open_file{};
    if (::stat(data_path_.c_str(), &by_path) != 0) return false;  // gone: keep what we have
    // An open file that cannot be examined counts as replaced.
    if (::fstat(fd_, &open_file) != 0) return true;
    // A rename over the path brings another inode. Inode numbers are unique within one device,
    // hence the second comparison.
    return by_path.st_ino != open_file.st_ino || by_path.st_dev != open_file.st_dev;
  }

  std::int64_t Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
  }

  // Reads exactly length bytes or fails. pread may deliver less than asked and is called again for
  // the rest; 0 means the file ends too early.
  bool ReadAt(std::int64_t offset, std::int64_t length, std::string* out) override {
    out->assign(static_cast<std::size_t>(length), '\0');
    std::int64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_, out->data() + done, static_cast<std::size_t>(length - done),
                          static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }

  bool Append(const std::string& bytes, bool sync) override {
    if (read_only_) return false;
    std::size_t written = 0;
    if (WriteAll(fd_, bytes.data(), bytes.size(), &written) && (!sync || ::fdatasync(fd_) == 0))
      return true;
    // Leave no partial record behind for a later append to follow. The writer holds the
    // exclusive lock, so what it wrote are the file's last bytes: the size is looked at
    // only here, not before every append.
    int saved = errno;
    std::int64_t size = written > 0 ? Size() : -1;
    if (size >= static_cast<std::int64_t>(written) &&
        ::ftruncate(fd_, static_cast<off_t>(size - static_cast<std::int64_t>(written))) == 0 &&
        sync)
      ::fdatasync(fd_);
    errno = saved;
    return false;
  }

  bool Truncate(std::int64_t size) override {
    if (read_only_) return false;
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 && ::fdatasync(fd_) == 0;
  }

 private:
  static constexpr std::size_t kSharedSize = 4096;

  // The lock file grows to one page (its content is only the counter). A reader without
  // write access maps it for reading when a writer has grown it; without a mapping every
  // call reads the file as before.
  void MapGeneration() {
    struct stat st {};
    if (lock_fd_ < 0 || ::fstat(lock_fd_, &st) != 0) return;
    if (st.st_size < static_cast<off_t>(kSharedSize) &&
        (read_only_ || ::ftruncate(lock_fd_, static_cast<off_t>(kSharedSize)) != 0))
      return;
    int protection = read_only_ ? PROT_READ : PROT_READ | PROT_WRITE;
    void* p = ::mmap(nullptr, kSharedSize, protection, MAP_SHARED, lock_fd_, 0);
    if (p != MAP_FAILED) shared_ = p;
  }

  bool Flock(int how) {
    if (lock_fd_ < 0) return true;
    while (::flock(lock_fd_, how) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  std::string data_path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  bool read_only_ = false;
  void* shared_ = nullptr;
};

class PosixPendingFile : public PendingFile {
  static constexpr std::size_t kFlushPiece = 512 << 10;

 public:
  PosixPendingFile(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  ~PosixPendingFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!published_) ::unlink(temp_.c_str());
  }
  // Flushed a piece at a time: a file system that keeps one journal for all its files makes
  // every other file's flush wait for the dirty data of this one, and a writer of the
  // repository flushing meanwhile then waits for a piece at most, not for the whole file.
  bool Append(const std::string& bytes) override {
    for (std::size_t at = 0; at < bytes.size(); at += kFlushPiece) {
      std::size_t length = std::min(kFlushPiece, bytes.size() - at);
      if (!WriteAll(fd_, bytes.data() + at, length) || ::fdatasync(fd_) != 0) return false;
    }
    return true;
  }
  bool Flush() override { return ::fsync(fd_) == 0; }
  bool Publish(std::string* error) override {
    if (::fsync(fd_) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
      if (error) *error = Reason("cannot publish", path_);
      return false;
    }
    published_ = true;
    SyncFolderOf(path_);
    return true;
  }

 private:
  std::string path_;
  std::string temp_;
  int fd_;
  bool published_ = false;
};

std::string TempPathFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::unique_ptr<PendingFile> CreatePendingFile(const std::string& path, std::string* error) {
  std::string temp = TempPathFor(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = Reason("cannot create", temp);
    return nullptr;
  }
  return std::make_unique<PosixPendingFile>(path, temp, fd);
}

std::unique_ptr<DataFile> OpenDataFile(const std::string& data_path, const std::string& lock_path,
                                       std::string* error, bool read_only) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW;
  // flock needs no write access to the lock file.
  int lock_fd = read_only ? ::open(lock_path.c_str(), O_RDONLY | kFlags) : -1;
  bool missing = !read_only || (lock_fd < 0 && errno == ENOENT);
  if (lock_fd < 0 && missing) lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  if (lock_fd < 0 && !(read_only && missing)) {
    if (error) *error = Reason("cannot open", lock_path);
    return nullptr;
  }
  auto file = std::make_unique<PosixDataFile>(data_path, lock_fd, read_only);
  if (!file->Reopen(error)) return nullptr;
  return file;
}

bool PublishFile(const std::string& path, const std::string& bytes, bool replace, bool* existed,
                 std::string* error) {
  if (existed) *existed = false;
  std::string temp = TempPathFor(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = Reason("cannot create", temp);
    return false;
  }
  bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  if (!ok && error) *error = Reason("cannot write", temp);
  ::close(fd);
  if (ok) {
    if (replace) {
      ok = ::rename(temp.c_str(), path.c_str()) == 0;
    } else {
      // link() refuses an existing target, which rename() would replace.
      ok = ::link(temp.c_str(), path.c_str()) == 0;
      if (!ok && errno == EEXIST && existed) *existed = true;
    }
    if (!ok && error) *error = Reason("cannot publish", path);
  }
  ::unlink(temp.c_str());
  if (ok) SyncFolderOf(path);
  return ok;
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool EnsureFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  // Answers true when a folder was created, so the permissions of one that existed before are left
  // alone.
  if (std::filesystem::create_directories(path, ec))
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  // This test decides the result, so a folder that existed or that another process has just made
  // counts as success.
  if (std::filesystem::is_directory(path, ec)) return true;
  if (error) *error = "cannot create folder " + path;
  return false;
}

}  // namespace zep::worldview
