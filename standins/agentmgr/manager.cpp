/*
 * Watches a servers file and tells one attached sink about changes to the servers whose addresses
 * were submitted. Rescan compares the new file content with the last known servers and raises an
 * event per difference; Raise wraps it in a description and posts it to the pool under the
 * server's address, and a pool thread delivers it. The file comparison, the server table, the sink
 * and the watcher's stop flag each have their own mutex. No sink is called while one of these is
 * held.
 */
#include "standins/agentmgr/manager.h"

#include <chrono>
#include <iostream>

#include "platform/kernel.h"
#include "standins/agentmgr/text_lines.h"

namespace zep::agentmgr {

using platform::HResult;

Manager* Manager::Create(Settings settings) {
  Manager* manager = new Manager(std::move(settings));
  // The first scan runs before the watcher starts and before the caller has the object, so
  // FindServer has data at once. Nothing was submitted yet, so it raises no events.
  manager->Rescan();
  if (manager->settings_.knobs.poll_ms > 0) {
    manager->settings_.module->threads.fetch_add(1, std::memory_order_acq_rel);
    manager->watcher_ = std::thread(&Manager::Watch, manager);
  }
  return manager;
}

// The later initializers read settings_ and not the parameter, which has been moved from by then.
Manager::Manager(Settings settings)
    : settings_(std::move(settings)),
      servers_path_(settings_.folder + "/" + kServersFileName),
      launch_log_(std::make_shared<LaunchLog>(settings_.folder + "/" + kLaunchLogFileName)),
      pool_(settings_.knobs.workers, std::chrono::milliseconds(settings_.knobs.event_delay_ms),
            settings_.module) {
  settings_.module->objects.fetch_add(1, std::memory_order_acq_rel);
}

Manager::~Manager() {
  // The watcher posts events, so it goes first; then no event is delivered any more,
  // and only then is the sink let go.
  if (watcher_.joinable()) {
    {
      // Setting the flag under the mutex keeps the wake-up from slipping between the watcher's
      // test of the flag and its wait.
      std::lock_guard<std::mutex> lock(watch_mutex_);
      watch_stop_ = true;
    }
    watch_wake_.notify_all();
    watcher_.join();
    settings_.module->threads.fetch_sub(1, std::memory_order_acq_rel);
  }
  pool_.Stop();
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = ComRef<agent::IDiscoveryEvents>();
  }
  settings_.module->objects.fetch_sub(1, std::memory_order_acq_rel);
}

HResult Manager::QueryInterface(const platform::Guid& iid, void** out) {
  return AnswerInterface<agent::IAgentManager>(this, agent::kIidAgentManager, iid, out);
}

platform::ComULong Manager::AddRef() {
  return static_cast<platform::ComULong>(platform::AtomicIncrement(refs_));
}

platform::ComULong Manager::Release() {
  const std::int32_t left = platform::AtomicDecrement(refs_);
  if (left == 0) delete this;
  return static_cast<platform::ComULong>(left);
}

HResult Manager::AttachSink(agent::IDiscoveryEvents* sink) {
  if (sink == nullptr) return platform::kEPointer;
  // The count spans all managers of the module. fetch_add gives the value before the call, so with
  // attach_failures at 2, calls 0 and 1 fail and the third one attaches.
  const std::int32_t call = settings_.module->attach_calls.fetch_add(1, std::memory_order_acq_rel);
  if (call < settings_.knobs.attach_failures) return kConnectECannotConnect;
  ComRef<agent::IDiscoveryEvents> previous = ComRef<agent::IDiscoveryEvents>::Share(sink);
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    std::swap(sink_, previous);
  }
  return platform::kSOk;  // the previous sink is released here, outside the lock
}

HResult Manager::SubmitAddress(platform::Bstr address, std::int32_t /*flag*/) {
  const std::string text = platform::BstrToAnsi(address);
  if (text.empty()) return platform::kEInvalidArg;
  std::lock_guard<std::mutex> lock(state_mutex_);
  // The address is remembered even when no such server is known, so that a later Rescan can report
  // it as found.
  submitted_.insert(text);
  // A server already listed is announced at once. Posting under state_mutex_ keeps this event in
  // order with those of a Rescan running at the same time.
  if (auto it = servers_.find(text); it != servers_.end())
    Raise(text, it->second, true, agent::kServerFound);
  return platform::kSOk;
}

HResult Manager::Reserved5() { return platform::kENotImpl; }
HResult Manager::Reserved6() { return platform::kENotImpl; }

HResult Manager::FindServer(platform::Bstr address, agent::IServerDescription** server) {
  if (server == nullptr) return platform::kEPointer;
  *server = nullptr;
  const std::string text = platform::BstrToAnsi(address);
  std::lock_guard<std::mutex> lock(state_mutex_);
  auto it = servers_.find(text);
  // An unknown address is not an error: the caller gets kSFalse and a null pointer.
  if (it == servers_.end()) return platform::kSFalse;
  *server = Description::Create({text, it->second.status, it->second.launch_value, true},
                                launch_log_, settings_.module);
  return platform::kSOk;
}

bool Manager::Rescan() {
  // Held for the whole scan, so two scans cannot both act on the same change. It is taken before
  // state_mutex_; keep that order.
  std::lock_guard<std::mutex> scan(scan_mutex_);
  std::string content;
  const bool present = ReadWholeFile(servers_path_, &content);
  if (!present) content.clear();
  // Without scanned_, a file missing at the first scan could pass for unchanged. Presence is
  // compared as well because a missing file and an empty one have the same content here.
  if (scanned_ && present == file_present_ && content == file_content_) return false;
  scanned_ = true;
  file_present_ = present;
  file_content_ = content;

  ParsedServers parsed = ParseServers(content, kServersFileName);
  for (const std::string& problem : parsed.problems) {
    if (settings_.report)
      settings_.report(problem);
    else
      std::cerr << problem << '\n';
  }

  std::lock_guard<std::mutex> lock(state_mutex_);
  for (const std::string& address : submitted_) {
    const auto before = servers_.find(address);
    const auto after = parsed.servers.find(address);
    const bool was = before != servers_.end();
    const bool is = after != parsed.servers.end();
    if (was && !is) {
      // A vanished server has no new entry, so the event carries the old one marked as not
      // present. The code is the same as for a changed launch value; the sink can tell them apart
      // because GetLaunchValue then fails.
      Raise(address, before->second, false, agent::kServerChanged);
    } else if (!was && is) {
      Raise(address, after->second, true, agent::kServerFound);
    } else if (was && is) {
      // These two tests are independent: if status and launch value both changed, two events go
      // out, status first, and both descriptions show the new values.
      if (before->second.status != after->second.status)
        Raise(address, after->second, true, agent::kStatusChanged);
      if (before->second.launch_value != after->second.launch_value)
        Raise(address, after->second, true, agent::kServerChanged);
    }
  }
  // The table is replaced only after the comparison, because the loop needs the old entries, and
  // under the same lock, so no submission falls between the two.
  servers_ = std::move(parsed.servers);
  return true;
}

void Manager::Raise(const std::string& address, const ServerEntry& entry, bool present,
                    std::int16_t code) {
  // The event holds its own reference on the description until the call is over.
  auto server = ComRef<agent::IServerDescription>::Adopt(Description::Create(
      {address, entry.status, entry.launch_value, present}, launch_log_, settings_.module));
  // The address is the pool key, which keeps one server's events in order. The task holds a plain
  // pointer to the manager, which is why the destructor stops the pool before it lets other
  // members go.
  pool_.Post(address, [this, server = std::move(server), code] { Deliver(server, code); });
}

void Manager::Deliver(const ComRef<agent::IServerDescription>& server, std::int16_t code) {
  ComRef<agent::IDiscoveryEvents> sink;
  {
    // The sink is copied with a reference of its own and called after the lock is released, so it
    // may call AttachSink from within OnEvent, and being replaced meanwhile does not destroy it.
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink = sink_;
  }
  // Without a sink nobody listens; the event is dropped.
  if (sink) sink->OnEvent(server.get(), code);
}

void Manager::Watch() {
  const auto interval = std::chrono::milliseconds(settings_.knobs.poll_ms);
  std::unique_lock<std::mutex> lock(watch_mutex_);
  // The wait ends with true only once a stop was asked for; a timeout gives false and leads to a
  // scan. The mutex is free during the scan, so the destructor can set the flag without waiting
  // for it.
  while (!watch_wake_.wait_for(lock, interval, [this] { return watch_stop_; })) {
    lock.unlock();
    Rescan();
    lock.lock();
  }
}

}  // namespace zep::agentmgr
