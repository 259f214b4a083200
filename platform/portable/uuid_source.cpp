#include "platform/portable/uuid_source.h"

namespace zep::platform::portable {

std::int32_t RandomUuidSource::Create(std::uint8_t out[16]) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 16; i += 4) {
      const std::uint32_t r = device_();
      out[i] = static_cast<std::uint8_t>(r);
      out[i + 1] = static_cast<std::uint8_t>(r >> 8);
      out[i + 2] = static_cast<std::uint8_t>(r >> 16);
      out[i + 3] = static_cast<std::uint8_t>(r >> 24);
    }
  }
  // The bytes are the GUID's memory: Data3 is little-endian, so its high nibble (the
  // version) is in byte 7. The variant is the top bits of byte 8.
  out[7] = static_cast<std::uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return kRpcSOk;
}

}  // namespace zep::platform::portable
