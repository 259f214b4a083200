// The portable implementations of the facilities, for Env::Default() and for tests
// that want a real one on a path of their own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace zep::platform::portable {

// Joins arguments into one command line the way the Windows C run time splits it back
// (quotes around arguments with blanks or quotes, backslashes doubled before quotes).
std::string JoinCommandLine(const std::string& nul_separated);

class PortableKernel : public Kernel {
 public:
  void Sleep(std::uint32_t milliseconds) override;
  std::uint32_t CurrentThreadId() override;
  std::string CommandLine() override;
  std::string ModuleFileName() override;
  bool AppendToFile(const std::string& path, const std::string& text) override;
};

// Creates the folder and its missing parents with mode 0700; true when it exists.
bool EnsureFolder(const std::string& path);

}  // namespace zep::platform::portable
