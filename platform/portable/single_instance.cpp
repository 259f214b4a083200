#include "platform/portable/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/env.h"

namespace zep::platform::portable {

namespace {

class LockFileClaim : public InstanceClaim {
 public:
  explicit LockFileClaim(int fd) : fd_(fd) {}
  LockFileClaim(const LockFileClaim&) = delete;
  LockFileClaim& operator=(const LockFileClaim&) = delete;
  ~LockFileClaim() override { ::close(fd_); }  // closing lets go of the lock

 private:
  int fd_;
};

Win32Error ErrorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    default:
      return 29;  // ERROR_WRITE_FAULT
  }
}

// The process id the holder wrote into the file, or empty.
std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string holder(text, static_cast<std::size_t>(n));
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  return holder;
}

}  // namespace

Win32Error LockFileInstance::Claim(const char* name, std::unique_ptr<InstanceClaim>* claim,
                                   std::string* detail) {
  const std::string folder = MachineFolder();
  const std::string path = folder + "/" + name + ".lock";
  // O_CLOEXEC: a program this one starts must not inherit, and so keep, the claim.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    *detail = "the machine folder " + folder + " is unusable: cannot create " + path + ": " +
              std::generic_category().message(error);
    return ErrorOf(error);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      const std::string holder = HolderOf(fd);
      *detail = path + " is held" + (holder.empty() ? "" : " by process " + holder);
      ::close(fd);
      return kErrorAlreadyExists;
    }
    *detail = "the machine folder " + folder + " is unusable: cannot lock " + path + ": " +
              std::generic_category().message(error);
    ::close(fd);
    return ErrorOf(error);
  }
  // Who holds it, for the message of the next one; the claim stands without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) static_cast<void>(::pwrite(fd, pid.data(), pid.size(), 0));
  *claim = std::make_unique<LockFileClaim>(fd);
  return kErrorSuccess;
}

}  // namespace zep::platform::portable
