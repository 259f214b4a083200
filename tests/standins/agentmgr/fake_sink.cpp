/*
 * Records discovery events so that a test can wait for them and look at them later. OnEvent copies
 * what the server reports into a SeenEvent, stores it under mutex_, then wakes WaitForEvents and
 * runs the hook. Readers take copies under the same mutex. References are only counted: at zero
 * the object is not deleted, so it belongs to the test.
 */
#include "tests/standins/agentmgr/fake_sink.h"

namespace zep::agentmgr::testing {

std::string SeenEvent::Text() const {
  std::string text = std::to_string(code) + " " + address + " s" + std::to_string(status);
  if (platform::Succeeded(launch_result))
    text += " l" + std::to_string(launch_value);
  else
    text += " fail " + std::to_string(launch_value);
  return text;
}

platform::HResult FakeSink::QueryInterface(const platform::Guid& iid, void** out) {
  if (platform::SameGuid(iid, platform::kIidIUnknown) ||
      platform::SameGuid(iid, agent::kIidDiscoveryEvents)) {
    *out = static_cast<agent::IDiscoveryEvents*>(this);
    AddRef();
    return platform::kSOk;
  }
  *out = nullptr;
  return platform::kENoInterface;
}

platform::ComULong FakeSink::AddRef() { return static_cast<platform::ComULong>(++refs_); }
platform::ComULong FakeSink::Release() { return static_cast<platform::ComULong>(--refs_); }

platform::HResult FakeSink::OnEvent(agent::IServerDescription* server, std::int16_t code) {
  SeenEvent seen;
  seen.code = code;
  platform::BstrOwner address;
  server->GetAddress(address.out());
  seen.address = platform::BstrToAnsi(address.get());
  server->GetStatus(&seen.status);
  seen.launch_result = server->GetLaunchValue(&seen.launch_value);
  // AddRef is called for its return value, the count including this extra reference, which Release
  // gives back at once.
  seen.refs_during_call = server->AddRef();
  server->Release();
  std::function<void(const SeenEvent&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(seen);
    // The hook is copied under the lock and called without it, so it may itself call events() or
    // set_hook(), which lock the same non-recursive mutex.
    hook = hook_;
  }
  arrived_.notify_all();
  if (hook) hook(seen);
  return platform::kSOk;
}

void FakeSink::set_hook(std::function<void(const SeenEvent&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

bool FakeSink::WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True once at least count events are stored, also when they came before the call; false when
  // the time runs out first.
  return arrived_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

std::vector<SeenEvent> FakeSink::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::map<std::string, std::vector<std::string>> FakeSink::ByAddress() const {
  std::map<std::string, std::vector<std::string>> by_address;
  for (const SeenEvent& event : events()) by_address[event.address].push_back(event.Text());
  return by_address;
}

}  // namespace zep::agentmgr::testing
