// The stand-in agent manager: reports the servers listed in the servers file for the
// addresses it was given, and follows the file as it changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent/agent_manager.h"
#include "standins/agentmgr/com_ref.h"
#include "standins/agentmgr/description.h"
#include "standins/agentmgr/event_pool.h"
#include "standins/agentmgr/knobs.h"
#include "standins/agentmgr/module_state.h"
#include "standins/agentmgr/servers_file.h"

namespace zep::agentmgr {

// CONNECT_E_CANNOTCONNECT: what a refused sink hand-over answers.
inline constexpr platform::HResult kConnectECannotConnect =
    static_cast<platform::HResult>(0x80040202u);

struct Settings {
  std::string folder;  // holds the servers file and the launch log
  Knobs knobs;
  ModuleState* module = nullptr;
  // Where the texts about skipped lines go; standard error when empty.
  std::function<void(const std::string&)> report;
};

class Manager final : public agent::IAgentManager {
 public:
  // Reads the servers file once and starts the delivery threads and, unless the poll
  // knob is 0, the watcher. The new object carries one reference, the caller's.
  static Manager* Create(Settings settings);

  platform::HResult ZEP_COMCALL QueryInterface(const platform::Guid& iid, void** out) override;
  platform::ComULong ZEP_COMCALL AddRef() override;
  platform::ComULong ZEP_COMCALL Release() override;

  platform::HResult ZEP_COMCALL AttachSink(agent::IDiscoveryEvents* sink) override;
  platform::HResult ZEP_COMCALL SubmitAddress(platform::Bstr address, std::int32_t flag) override;
  platform::HResult ZEP_COMCALL Reserved5() override;
  platform::HResult ZEP_COMCALL Reserved6() override;
  platform::HResult ZEP_COMCALL FindServer(platform::Bstr address,
                                           agent::IServerDescription** server) override;

  // Reads the servers file again and reports the differences for submitted addresses.
  // True when the file had changed since the last look.
  bool Rescan();
  // Waits until every event raised so far has been delivered.
  void WaitForDeliveries() { pool_.WaitIdle(); }

 private:
  explicit Manager(Settings settings);
  ~Manager();

  // Under state_mutex_.
  void Raise(const std::string& address, const ServerEntry& entry, bool present, std::int16_t code);
  void Deliver(const ComRef<agent::IServerDescription>& server, std::int16_t code);
  void Watch();

  std::atomic<std::int32_t> refs_{1};
  const Settings settings_;
  const std::string servers_path_;
  const std::shared_ptr<LaunchLog> launch_log_;

  std::mutex sink_mutex_;
  ComRef<agent::IDiscoveryEvents> sink_;

  std::mutex scan_mutex_;  // one reading of the file at a time
  bool scanned_ = false;
  bool file_present_ = false;
  std::string file_content_;

  std::mutex state_mutex_;
  ServerTable servers_;
  std::set<std::string> submitted_;

  EventPool pool_;

  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  std::thread watcher_;
};

}  // namespace zep::agentmgr
