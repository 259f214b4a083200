/*
 * Gives the calling thread's system id on either target.
 */
#include "platform/common/window_manager.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace zep::platform {

std::uint32_t OsThreadId() {
#if defined(_WIN32)
  return ::GetCurrentThreadId();
#else
  // Kept per thread, so later calls skip the system call.
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
#endif
}

}  // namespace zep::platform
