// Private temporary folders for tests, and a machine folder of the test's own.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace zep::platform::testing {

inline void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  ::_putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

class TempFolder {
 public:
  TempFolder() {
    // A fresh name, made only if it did not exist (create_directory answers false then).
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate = base / ("zep-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
        path_ = candidate.generic_string();
      }
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points $ZEPTNG_MACHINE at a fresh temporary folder for the object's lifetime, so the
// portable facilities keep their files (registry, event log, trace) there.
class ScopedMachineFolder {
 public:
  ScopedMachineFolder() {
    if (const char* old = std::getenv("ZEPTNG_MACHINE")) saved_ = old;
    SetEnvironment("ZEPTNG_MACHINE", folder_.path().c_str());
  }
  ScopedMachineFolder(const ScopedMachineFolder&) = delete;
  ScopedMachineFolder& operator=(const ScopedMachineFolder&) = delete;
  ~ScopedMachineFolder() { SetEnvironment("ZEPTNG_MACHINE", saved_ ? saved_->c_str() : nullptr); }
  const std::string& path() const { return folder_.path(); }
  std::string File(const std::string& name) const { return folder_.File(name); }

 private:
  std::optional<std::string> saved_;
  TempFolder folder_;
};

}  // namespace zep::platform::testing
