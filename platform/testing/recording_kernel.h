// A kernel for tests: Sleep records instead of waiting, the command line, module path
// and thread id are whatever the test sets, and appends go to the real file or into
// a record.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace zep::platform::testing {

class RecordingKernel : public Kernel {
 public:
  struct Append {
    std::string path;
    std::string text;
  };

  void Sleep(std::uint32_t milliseconds) override;
  // Recorded like Sleep (the hook runs, and may request the stop); never waits.
  // Answers false once a stop is requested; one requested before is not recorded.
  bool SleepUnlessStopped(std::uint32_t milliseconds) override;
  // The real thread id unless the test set one.
  std::uint32_t CurrentThreadId() override;
  std::string CommandLine() override;
  std::string ModuleFileName() override;
  // Forwards to the real file unless recording was asked for.
  bool AppendToFile(const std::string& path, const std::string& text) override;

  void set_command_line(std::string line);
  void set_module_file_name(std::string path);
  void set_thread_id(std::uint32_t id);
  // Record appends instead of writing them, answering `result`.
  void RecordAppends(bool result = true);
  // Called on every Sleep after it was recorded (on the sleeping thread), e.g. to
  // change the world the waiting code polls.
  void set_on_sleep(std::function<void(std::uint32_t)> hook);

  std::vector<std::uint32_t> sleeps() const;
  std::uint64_t total_sleep_ms() const;
  std::vector<Append> appends() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> sleeps_;
  std::vector<Append> appends_;
  std::optional<std::string> command_line_;
  std::optional<std::string> module_file_name_;
  std::optional<std::uint32_t> thread_id_;
  std::optional<bool> append_result_;
  std::function<void(std::uint32_t)> on_sleep_;
};

}  // namespace zep::platform::testing
