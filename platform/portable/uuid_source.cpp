#include "platform/portable/uuid_source.h"

namespace zep::platform::portable {

RandomUuidSource::RandomUuidSource() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  generator_.seed(seed);
}

std::int32_t RandomUuidSource::Create(std::uint8_t out[16]) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 16; i += 8) {
      const std::uint64_t r = generator_();
      for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
  }
  // The bytes are the GUID's memory: Data3 is little-endian, so its high nibble (the
  // version) is in byte 7. The variant is the top bits of byte 8.
  out[7] = static_cast<std::uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return kRpcSOk;
}

}  // namespace zep::platform::portable
