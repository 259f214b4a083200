// What every fuzz target shares: the libFuzzer entry point and the property check.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zep::fuzz {

// A violated property ends the process, so the replay fails and libFuzzer keeps the input.
[[noreturn]] inline void PropertyFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process for the files a target works on, in memory where there is such a
// place. Removed at exit; the folders of runs that ended in a finding (no exit handlers) are
// removed by the next run.
inline std::string ScratchFolder(const std::string& target) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const std::string prefix = "zep-" + target + "-fuzz-";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(base, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::atol(name.c_str() + prefix.size());
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      fs::remove_all(entry.path(), ignored);
  }
  static std::string folder;
  folder = (base / (prefix + std::to_string(::getpid()))).string();
  fs::create_directories(folder);
  std::atexit([] {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  });
  return folder;
}

}  // namespace zep::fuzz

#define ZEP_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::zep::fuzz::PropertyFailed(#condition, __FILE__, __LINE__))
