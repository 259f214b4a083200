#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

namespace {

class MutexClaim : public InstanceClaim {
 public:
  explicit MutexClaim(HANDLE mutex) : mutex_(mutex) {}
  MutexClaim(const MutexClaim&) = delete;
  MutexClaim& operator=(const MutexClaim&) = delete;
  ~MutexClaim() override { ::CloseHandle(mutex_); }

 private:
  HANDLE mutex_;
};

}  // namespace

Win32Error Win32Instance::Claim(const char* name, std::unique_ptr<InstanceClaim>* claim,
                                std::string* detail) {
  // "Global\": a service runs in another session than a user's command prompt.
  const std::string mutex_name = std::string("Global\\") + name;
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, mutex_name.c_str());
  const DWORD error = ::GetLastError();
  if (mutex != nullptr && error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    *detail = "the mutex " + mutex_name + " is held";
    return kErrorAlreadyExists;
  }
  if (mutex == nullptr) {
    // Made by a process of another account (the service as LocalSystem): it runs.
    if (error == ERROR_ACCESS_DENIED) {
      *detail = "the mutex " + mutex_name + " is held by another account";
      return kErrorAlreadyExists;
    }
    *detail = "the mutex " + mutex_name + " cannot be made: error " + std::to_string(error);
    return error;
  }
  *claim = std::make_unique<MutexClaim>(mutex);
  return kErrorSuccess;
}

}  // namespace zep::platform::win32
