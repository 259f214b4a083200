// The server description: what the stand-in knew of one server when the event arose
// or when it was looked up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_manager.h"
#include "standins/agentmgr/module_state.h"

namespace zep::agentmgr {

// The description's own interface id (nobody outside asks for it; QueryInterface
// answers it as COM requires every interface to have one).
// {6F1B3C52-4E0A-4D7B-9C1E-2A5D8B7E4F10}
inline constexpr platform::Guid kIidServerDescription = {
    0x6F1B3C52, 0x4E0A, 0x4D7B, {0x9C, 0x1E, 0x2A, 0x5D, 0x8B, 0x7E, 0x4F, 0x10}};

inline constexpr const char* kLaunchLogFileName = "launch.log";

struct ServerSnapshot {
  std::string address;
  std::int32_t status = 0;
  std::int32_t launch_value = 0;
  bool present = true;  // false: the server is gone
};

// Appends launch lines; shared by a manager and every description it gave out, which
// may outlive it.
class LaunchLog {
 public:
  explicit LaunchLog(std::string path) : path_(std::move(path)) {}
  bool Append(const std::string& line);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex mutex_;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC.
std::string IsoTimeNow();

class Description final : public agent::IServerDescription {
 public:
  // The new object carries one reference, the caller's.
  static Description* Create(ServerSnapshot snapshot, std::shared_ptr<LaunchLog> log,
                             ModuleState* module);

  platform::HResult ZEP_COMCALL QueryInterface(const platform::Guid& iid, void** out) override;
  platform::ComULong ZEP_COMCALL AddRef() override;
  platform::ComULong ZEP_COMCALL Release() override;

  platform::HResult ZEP_COMCALL Reserved3() override;
  // Writes "<time> <address> <zero> <minus_one> <window>" to the launch log.
  platform::HResult ZEP_COMCALL Launch(std::int32_t zero, std::int32_t minus_one,
                                       std::uint32_t window, std::int32_t* out) override;
  platform::HResult ZEP_COMCALL GetAddress(platform::Bstr* address) override;
  platform::HResult ZEP_COMCALL GetStatus(std::int32_t* status) override;
  // Of a server that is gone: E_FAIL with 0.
  platform::HResult ZEP_COMCALL GetLaunchValue(std::int32_t* value) override;

 private:
  Description(ServerSnapshot snapshot, std::shared_ptr<LaunchLog> log, ModuleState* module);
  ~Description();

  std::atomic<std::int32_t> refs_{1};
  const ServerSnapshot snapshot_;
  const std::shared_ptr<LaunchLog> log_;
  ModuleState* const module_;
};

}  // namespace zep::agentmgr
