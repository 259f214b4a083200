/*
 * Creates a UUID through the RPC runtime and hands back its 16 bytes in memory order with the
 * status.
 */
#include <rpc.h>
#include <windows.h>

#include <cstring>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

std::int32_t Win32Uuids::Create(std::uint8_t out[16]) {
  UUID uuid{};
  const RPC_STATUS status = ::UuidCreate(&uuid);
  static_assert(sizeof uuid == 16);
  std::memcpy(out, &uuid, sizeof uuid);
  return static_cast<std::int32_t>(status);
}

}  // namespace zep::platform::win32
