// Private temporary folders for tests, and a machine folder of the test's own.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zep::platform::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zep-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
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
    ::setenv("ZEPTNG_MACHINE", folder_.path().c_str(), 1);
  }
  ScopedMachineFolder(const ScopedMachineFolder&) = delete;
  ScopedMachineFolder& operator=(const ScopedMachineFolder&) = delete;
  ~ScopedMachineFolder() {
    if (saved_)
      ::setenv("ZEPTNG_MACHINE", saved_->c_str(), 1);
    else
      ::unsetenv("ZEPTNG_MACHINE");
  }
  const std::string& path() const { return folder_.path(); }
  std::string File(const std::string& name) const { return folder_.File(name); }

 private:
  std::optional<std::string> saved_;
  TempFolder folder_;
};

}  // namespace zep::platform::testing
