// The one-instance claim as a lock file "<name>.lock" in the machine folder.
#pragma once

#include "platform/instance.h"

namespace zep::platform::portable {

class LockFileInstance : public SingleInstance {
 public:
  Win32Error Claim(const char* name, std::unique_ptr<InstanceClaim>* claim,
                   std::string* detail) override;
};

}  // namespace zep::platform::portable
