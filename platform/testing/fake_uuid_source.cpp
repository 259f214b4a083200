/*
 * Create answers from one of two places under a single mutex: the front of the script queue while
 * it has entries, otherwise a uuid built from a running counter. Scripted answers leave the
 * counter alone, so they do not shift the generated sequence.
 */
#include "platform/testing/fake_uuid_source.h"

#include <algorithm>

namespace zep::platform::testing {

// The counter fills the last four bytes, high byte first: n = 258 ends in 00 00 01 02.
FakeUuidSource::Bytes FakeUuidSource::Generated(std::uint32_t n) {
  Bytes bytes{};
  bytes[0] = 0xFA;
  bytes[1] = 0xCE;
  bytes[12] = static_cast<std::uint8_t>(n >> 24);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return bytes;
}

std::int32_t FakeUuidSource::Create(std::uint8_t out[16]) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  Answer answer;
  if (!script_.empty()) {
    answer = script_.front();
    script_.pop_front();
  } else {
    // The increment comes first, so generated uuids start at n = 1 and n = 0 stays free for
    // ScriptLocalOnly.
    answer = {Generated(++generated_), default_status_};
  }
  std::copy(answer.bytes.begin(), answer.bytes.end(), out);
  return answer.status;
}

void FakeUuidSource::Script(const Bytes& bytes, std::int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back({bytes, status});
}

void FakeUuidSource::ScriptLocalOnly() { Script(Generated(0), kRpcSUuidLocalOnlyStatus); }

void FakeUuidSource::set_default_status(std::int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_status_ = status;
}

int FakeUuidSource::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace zep::platform::testing
