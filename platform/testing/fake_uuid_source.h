// A uuid source for tests: answers scripted uuids and statuses in order, then
// distinct predictable uuids (a counter in the last bytes) with the default status.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/uuid.h"

namespace zep::platform::testing {

class FakeUuidSource : public UuidSource {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  std::int32_t Create(std::uint8_t out[16]) override;

  // The next Create answers these bytes and this status.
  void Script(const Bytes& bytes, std::int32_t status = kRpcSOk);
  // The next Create answers RPC_S_UUID_LOCAL_ONLY (1739).
  void ScriptLocalOnly();
  // Status of the unscripted answers (kRpcSOk unless set).
  void set_default_status(std::int32_t status);
  int calls() const;
  // The uuid the n-th unscripted answer gives (n from 1).
  static Bytes Generated(std::uint32_t n);

 private:
  struct Answer {
    Bytes bytes;
    std::int32_t status;
  };
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::int32_t default_status_ = kRpcSOk;
  std::uint32_t generated_ = 0;
  int calls_ = 0;
};

}  // namespace zep::platform::testing
