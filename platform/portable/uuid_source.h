// Random (version 4) uuids: a generator seeded once from the system's entropy source.
// Asking the entropy source for every uuid costs tens of microseconds on some machines
// (a hardware instruction that retries under contention); uniqueness needs only the
// 122 random bits, which the seeded generator gives.
#pragma once

#include <mutex>
#include <random>

#include "platform/uuid.h"

namespace zep::platform::portable {

class RandomUuidSource : public UuidSource {
 public:
  RandomUuidSource();
  // Always globally unique here: answers kRpcSOk.
  std::int32_t Create(std::uint8_t out[16]) override;

 private:
  std::mutex mutex_;
  std::mt19937_64 generator_;
};

}  // namespace zep::platform::portable
