// UuidCreate of the RPC run time.
#pragma once

#include <cstdint>

namespace zep::platform {

inline constexpr std::int32_t kRpcSOk = 0;
inline constexpr std::int32_t kRpcSUuidLocalOnlyStatus = 1739;

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  // Fills 16 bytes; answers an RPC status (0, or 1739 for a uuid unique to this machine).
  virtual std::int32_t Create(std::uint8_t out[16]) = 0;
};

}  // namespace zep::platform
