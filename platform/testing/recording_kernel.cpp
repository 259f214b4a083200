#include "platform/testing/recording_kernel.h"

#include "platform/env.h"

namespace zep::platform::testing {

namespace {

Kernel& RealKernel() { return *Env::Default().kernel; }

}  // namespace

void RecordingKernel::Sleep(std::uint32_t milliseconds) {
  std::function<void(std::uint32_t)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(milliseconds);
    // The hook is copied out and run without the lock, so it may call sleeps() or the setters,
    // which lock the same non-recursive mutex.
    hook = on_sleep_;
  }
  if (hook) hook(milliseconds);
}

bool RecordingKernel::SleepUnlessStopped(std::uint32_t milliseconds) {
  // A real wait ends at once when the stop came first: nothing to record.
  if (StopRequested()) return false;
  Sleep(milliseconds);
  return !StopRequested();
}

std::uint32_t RecordingKernel::CurrentThreadId() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The optional tells unset from zero, so a test can set thread id 0.
    if (thread_id_) return *thread_id_;
  }
  return RealKernel().CurrentThreadId();
}

std::string RecordingKernel::CommandLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (command_line_) return *command_line_;
  }
  return RealKernel().CommandLine();
}

std::string RecordingKernel::ModuleFileName() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (module_file_name_) return *module_file_name_;
  }
  return RealKernel().ModuleFileName();
}

bool RecordingKernel::AppendToFile(const std::string& path, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One optional is both the switch and the answer: after RecordAppends(false) the append is
    // still recorded, then reported as failed.
    if (append_result_) {
      appends_.push_back({path, text});
      return *append_result_;
    }
  }
  return RealKernel().AppendToFile(path, text);
}

void RecordingKernel::set_command_line(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_line_ = std::move(line);
}

void RecordingKernel::set_module_file_name(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  module_file_name_ = std::move(path);
}

void RecordingKernel::set_thread_id(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  thread_id_ = id;
}

void RecordingKernel::RecordAppends(bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  append_result_ = result;
}

void RecordingKernel::set_on_sleep(std::function<void(std::uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_sleep_ = std::move(hook);
}

std::vector<std::uint32_t> RecordingKernel::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

std::uint64_t RecordingKernel::total_sleep_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sum is 64 bits wide because two sleeps of 0xFFFFFFFF ms would already overflow 32.
  std::uint64_t total = 0;
  for (std::uint32_t ms : sleeps_) total += ms;
  return total;
}

std::vector<RecordingKernel::Append> RecordingKernel::appends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appends_;
}

}  // namespace zep::platform::testing
