// A discovery sink for the stand-in's tests: records what each event's description
// says during the call, and can hold a call open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_manager.h"

namespace zep::agentmgr::testing {

struct SeenEvent {
  std::int16_t code = 0;
  std::string address;
  std::int32_t status = 0;
  platform::HResult launch_result = 0;
  std::int32_t launch_value = 0;
  // AddRef's answer during the call: the event's own reference plus this one.
  platform::ComULong refs_during_call = 0;

  // "<code> <address> s<status> l<value>", or "... fail <value>" when GetLaunchValue failed.
  std::string Text() const;
};

class FakeSink final : public agent::IDiscoveryEvents {
 public:
  platform::HResult ZEP_COMCALL QueryInterface(const platform::Guid& iid, void** out) override;
  platform::ComULong ZEP_COMCALL AddRef() override;
  platform::ComULong ZEP_COMCALL Release() override;
  platform::HResult ZEP_COMCALL OnEvent(agent::IServerDescription* server,
                                        std::int16_t code) override;

  // Runs inside OnEvent after the event was recorded (on the delivering thread).
  void set_hook(std::function<void(const SeenEvent&)> hook);
  // True once at least `count` events arrived, within `timeout`.
  bool WaitForEvents(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<SeenEvent> events() const;
  // Event texts by address, in the order of arrival.
  std::map<std::string, std::vector<std::string>> ByAddress() const;
  std::int32_t refs() const { return refs_.load(); }

 private:
  std::atomic<std::int32_t> refs_{0};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SeenEvent> events_;
  std::function<void(const SeenEvent&)> hook_;
};

}  // namespace zep::agentmgr::testing
