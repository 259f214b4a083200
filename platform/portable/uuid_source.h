// Random (version 4) uuids from the system's entropy source.
#pragma once

#include <mutex>
#include <random>

#include "platform/uuid.h"

namespace zep::platform::portable {

class RandomUuidSource : public UuidSource {
 public:
  // Always globally unique here: answers kRpcSOk.
  std::int32_t Create(std::uint8_t out[16]) override;

 private:
  std::mutex mutex_;
  std::random_device device_;
};

}  // namespace zep::platform::portable
