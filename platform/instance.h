// One process per machine for a name: a machine-wide named mutex on Windows
// (CreateMutexA with a "Global\" name), a lock file in the machine folder elsewhere
// (flock). The operating system lets go of the claim when the process ends, however it
// ends, so a killed process never blocks the next one.
#pragma once

#include <memory>
#include <string>

#include "platform/abi.h"

namespace zep::platform {

inline constexpr Win32Error kErrorAlreadyExists = 183;

// Holds the name until it is destroyed.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // kErrorSuccess with *claim set; kErrorAlreadyExists when another process holds the
  // name, *detail saying which where it can be told; any other error when the name
  // cannot be claimed at all, *detail saying what failed and where.
  virtual Win32Error Claim(const char* name, std::unique_ptr<InstanceClaim>* claim,
                           std::string* detail) = 0;
};

}  // namespace zep::platform
