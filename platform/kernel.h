// Kernel facility: threads, sleep, command line, module path, files; and the
// text helpers of the ANSI code page (CharNext, lstrcmpi, _mbsicmp, conversions).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/abi.h"

namespace zep::platform {

// The process's request to stop, raised by the host's stop paths. Waits that must not
// outlast a stop (the busy repository, the agent manager's retries) end at once when
// it is raised. Once raised it stays raised until cleared for a new run.
class StopRequest {
 public:
  void Raise() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = false;
  }
  bool raised() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raised_;
  }
  // Waits up to `milliseconds`; true when the stop was raised before or during it.
  bool WaitFor(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return raised_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Every wait of the system goes through here, so tests can record instead of wait.
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // Sleep that ends as soon as a stop is requested. True when the whole time passed,
  // false when the caller is to give up waiting because the process stops.
  virtual bool SleepUnlessStopped(std::uint32_t milliseconds) {
    return !stop_.WaitFor(milliseconds);
  }
  void RequestStop() { stop_.Raise(); }
  void ClearStopRequest() { stop_.Clear(); }
  bool StopRequested() const { return stop_.raised(); }
  virtual std::uint32_t CurrentThreadId() = 0;
  // GetCommandLineA: the whole line, program path included.
  virtual std::string CommandLine() = 0;
  // GetModuleFileNameA(NULL) into a 260-byte buffer: the running executable's full path.
  virtual std::string ModuleFileName() = 0;
  // Appends text to a file, creating it if missing, never following a symbolic link
  // at the final path component. False when it cannot be written.
  virtual bool AppendToFile(const std::string& path, const std::string& text) = 0;

 private:
  StopRequest stop_;
};

// InterlockedIncrement / InterlockedDecrement: answer the new value.
inline std::int32_t AtomicIncrement(std::atomic<std::int32_t>& value) {
  return value.fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline std::int32_t AtomicDecrement(std::atomic<std::int32_t>& value) {
  return value.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

// A recursive critical section (EnterCriticalSection / LeaveCriticalSection).
class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

// The full path of the module (program or library) whose image holds `address`, as the
// loader found it (GetModuleHandleExA from the address, then GetModuleFileNameA); empty
// when no module holds it. A library calls it with one of its own addresses to learn
// where it was loaded from.
std::string ModulePathOf(const void* address);

// Ends the process at once with the exit code, after flushing every C output stream:
// the other threads stop where they are (ExitProcess) and no static object is destroyed
// behind them, so threads still delivering calls never meet a torn-down object.
[[noreturn]] void EndProcess(int exit_code);

// Text helpers of the system's ANSI code page.
const char* NextChar(const char* p);                       // CharNextA
int CompareNoCase(const char* a, const char* b);           // lstrcmpiA
int MultibyteCompareNoCase(const char* a, const char* b);  // _mbsicmp
std::u16string AnsiToWide(const std::string& text);        // MultiByteToWideChar(CP_ACP)
std::string WideToAnsi(const std::u16string& text);        // WideCharToMultiByte(CP_ACP)

}  // namespace zep::platform
