/*
 * Plays the COM side of the agent manager in memory, answering from scripts and recording what it
 * was asked. A creation goes from the runtime to the factory registered for the class id, which
 * hands out a manager; the manager keeps the attached sink, and Deliver sends events into it.
 * Event delivery, object creation and hooks run with the object's own mutex released, because they
 * may call back in. Script answers are used up in order before the default applies, so a script
 * has to be set before the call it is meant for.
 */
#include "agent/testing/fake_agent_manager.h"

#include <barrier>
#include <thread>

namespace zep::agent::testing {

using platform::kENoInterface;
using platform::kEPointer;
using platform::kSOk;

namespace {

// Shared QueryInterface: a match adds a reference that the caller must release, and a mismatch
// nulls the out pointer. The cast to Interface matters because the caller gets a void pointer and
// will use it as that interface.
template <class Self, class Interface>
HResult AnswerInterface(Self* self, const Guid& iid, const Guid& own, void** out) {
  if (out == nullptr) return kEPointer;
  if (iid == platform::kIidIUnknown || iid == own) {
    self->AddRef();
    *out = static_cast<Interface*>(self);
    return kSOk;
  }
  *out = nullptr;
  return kENoInterface;
}

}  // namespace

// ---- FakeServerDescription ----

ComPtr<FakeServerDescription> FakeServerDescription::Make(const std::string& address) {
  ComPtr<FakeServerDescription> made(new FakeServerDescription);
  made->address_ = address;
  return made;
}

// The result and the text are independent: a test can pair a success code with no text, which
// GetAddress turns into a null string.
void FakeServerDescription::set_address(HResult hr, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  address_hr_ = hr;
  address_ = std::move(text);
}

void FakeServerDescription::set_status(HResult hr, std::int32_t status) {
  std::lock_guard lock(mutex_);
  status_hr_ = hr;
  status_ = status;
}

void FakeServerDescription::set_launch_value(HResult hr, std::optional<std::int32_t> value) {
  std::lock_guard lock(mutex_);
  launch_value_hr_ = hr;
  launch_value_ = value;
}

void FakeServerDescription::set_launch(HResult hr, std::int32_t out) {
  std::lock_guard lock(mutex_);
  launch_hr_ = hr;
  launch_out_ = out;
}

void FakeServerDescription::set_on_launch(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_launch_ = std::move(hook);
}

void FakeServerDescription::set_on_ask(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_ask_ = std::move(hook);
}

// The hook is copied under the lock and run after it, so it may call this object's setters or
// replace itself while running.
void FakeServerDescription::RunAskHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_ask_;
  }
  if (hook) hook();
}

int FakeServerDescription::address_calls() const {
  std::lock_guard lock(mutex_);
  return address_calls_;
}

int FakeServerDescription::status_calls() const {
  std::lock_guard lock(mutex_);
  return status_calls_;
}

int FakeServerDescription::launch_value_calls() const {
  std::lock_guard lock(mutex_);
  return launch_value_calls_;
}

std::vector<FakeServerDescription::LaunchCall> FakeServerDescription::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

HResult FakeServerDescription::QueryInterface(const Guid& iid, void** out) {
  // The description has no published IID of its own; only IUnknown is answered.
  return AnswerInterface<FakeServerDescription, IServerDescription>(this, iid,
                                                                    platform::kIidIUnknown, out);
}

// The call is recorded and its answer fixed before the hook runs. A hook that calls set_launch
// therefore changes the next launch, not this one, while launches() already shows this one.
HResult FakeServerDescription::Launch(std::int32_t zero, std::int32_t minus_one,
                                      std::uint32_t window, std::int32_t* out) {
  std::function<void()> hook;
  HResult hr;
  {
    std::lock_guard lock(mutex_);
    launches_.push_back({zero, minus_one, window});
    if (out != nullptr) *out = launch_out_;
    hook = on_launch_;
    hr = launch_hr_;
  }
  if (hook) hook();
  return hr;
}

HResult FakeServerDescription::GetAddress(Bstr* address) {
  std::lock_guard lock(mutex_);
  ++address_calls_;
  if (address == nullptr) return kEPointer;
  *address = address_ ? platform::BstrFromAnsi(*address_) : nullptr;
  return address_hr_;
}

HResult FakeServerDescription::GetStatus(std::int32_t* status) {
  // Runs before the values are read, so a hook that calls set_status decides the answer of this
  // very call.
  RunAskHook();
  std::lock_guard lock(mutex_);
  ++status_calls_;
  if (status == nullptr) return kEPointer;
  *status = status_;
  return status_hr_;
}

HResult FakeServerDescription::GetLaunchValue(std::int32_t* value) {
  RunAskHook();
  std::lock_guard lock(mutex_);
  ++launch_value_calls_;
  if (value == nullptr) return kEPointer;
  // Without a set value the caller's variable keeps what it held, even when the result is a
  // success.
  if (launch_value_) *value = *launch_value_;
  return launch_value_hr_;
}

// ---- FakeAgentManager ----

ComPtr<FakeAgentManager> FakeAgentManager::Make() {
  return ComPtr<FakeAgentManager>(new FakeAgentManager);
}

// Gives back the references taken by AttachSink and AddServer; scripts and recorded arguments hold
// none.
FakeAgentManager::~FakeAgentManager() {
  if (sink_ != nullptr) sink_->Release();
  for (auto& [address, server] : servers_)
    if (server.description != nullptr) server.description->Release();
}

void FakeAgentManager::ScriptAttach(std::vector<HResult> answers) {
  std::lock_guard lock(mutex_);
  attach_script_.assign(answers.begin(), answers.end());
}

// Adding an address again replaces its entry. The new reference is taken before the old one is
// released, so re-adding the same description goes from, say, 1 to 2 and back to 1 and never
// reaches 0.
void FakeAgentManager::AddServer(const std::string& address, HResult hr,
                                 FakeServerDescription* description) {
  std::lock_guard lock(mutex_);
  if (description != nullptr) description->AddRef();
  auto [it, inserted] = servers_.try_emplace(address, Server{hr, description});
  if (!inserted) {
    if (it->second.description != nullptr) it->second.description->Release();
    it->second = Server{hr, description};
  }
}

void FakeAgentManager::set_refuse_interface(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_interface_ = refuse;
}

int FakeAgentManager::attach_calls() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(attach_arguments_.size());
}

// These pointers carry no reference: they are good for comparing with a known sink, but a sink may
// be gone by the time the list is read.
std::vector<IDiscoveryEvents*> FakeAgentManager::attach_arguments() const {
  std::lock_guard lock(mutex_);
  return attach_arguments_;
}

bool FakeAgentManager::has_sink() const {
  std::lock_guard lock(mutex_);
  return sink_ != nullptr;
}

std::vector<FakeAgentManager::Submission> FakeAgentManager::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

std::vector<std::string> FakeAgentManager::find_calls() const {
  std::lock_guard lock(mutex_);
  return find_calls_;
}

// The reference is added under the same lock that reads the pointer, so a concurrent DropSink
// cannot destroy the sink in between. The caller releases it; null means no sink is attached.
IDiscoveryEvents* FakeAgentManager::TakeSinkReference() {
  std::lock_guard lock(mutex_);
  if (sink_ != nullptr) sink_->AddRef();
  return sink_;
}

// The reference taken here keeps the sink alive through OnEvent even if it is dropped or replaced
// meanwhile. E_FAIL also stands for having no sink, in which case nothing was delivered.
HResult FakeAgentManager::Deliver(IServerDescription* server, std::int16_t code) {
  IDiscoveryEvents* sink = TakeSinkReference();
  if (sink == nullptr) return platform::kEFail;
  HResult hr = sink->OnEvent(server, code);
  sink->Release();
  return hr;
}

// Results keep the order of the events, whatever order the threads finish in.
std::vector<HResult> FakeAgentManager::DeliverConcurrently(const std::vector<Event>& events,
                                                           int threads) {
  std::vector<HResult> results(events.size(), platform::kEFail);
  if (threads < 1) threads = 1;
  // Holds the workers back until all have started, so that their first deliveries overlap as far
  // as possible.
  std::barrier start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      // Worker t takes every threads-th event from t on: with 5 events and 2 threads, worker 0
      // takes 0, 2 and 4 and worker 1 takes 1 and 3. No index is shared, so the results need no
      // lock; a worker beyond the last event does nothing.
      for (std::size_t i = static_cast<std::size_t>(t); i < events.size();
           i += static_cast<std::size_t>(threads))
        results[i] = Deliver(events[i].server, events[i].code);
    });
  }
  for (auto& worker : workers) worker.join();
  return results;
}

void FakeAgentManager::DropSink() {
  IDiscoveryEvents* sink = nullptr;
  {
    std::lock_guard lock(mutex_);
    sink = std::exchange(sink_, nullptr);
  }
  // Released after the lock is gone, since this may be the last reference and run the sink's
  // destructor.
  if (sink != nullptr) sink->Release();
}

HResult FakeAgentManager::QueryInterface(const Guid& iid, void** out) {
  bool refuse = false;
  {
    std::lock_guard lock(mutex_);
    refuse = refuse_interface_;
  }
  // Only the manager's own interface is refused; IUnknown is still answered. The factory's
  // CreateInstance ends in this method, so the refusal shows up there as a failed creation.
  if (refuse && iid == kIidAgentManager) {
    if (out != nullptr) *out = nullptr;
    return kENoInterface;
  }
  return AnswerInterface<FakeAgentManager, IAgentManager>(this, iid, kIidAgentManager, out);
}

// Each call is recorded, then takes the next scripted answer, or S_OK once the script is empty. A
// failing answer or a null sink leaves the current sink attached. Otherwise the new sink is
// referenced before the replaced one is released, which keeps a sink alive when it is attached
// twice.
HResult FakeAgentManager::AttachSink(IDiscoveryEvents* sink) {
  IDiscoveryEvents* replaced = nullptr;
  HResult hr = kSOk;
  {
    std::lock_guard lock(mutex_);
    attach_arguments_.push_back(sink);
    if (!attach_script_.empty()) {
      hr = attach_script_.front();
      attach_script_.pop_front();
    }
    if (platform::Succeeded(hr) && sink != nullptr) {
      sink->AddRef();
      replaced = std::exchange(sink_, sink);
    }
  }
  if (replaced != nullptr) replaced->Release();
  return hr;
}

HResult FakeAgentManager::SubmitAddress(Bstr address, std::int32_t flag) {
  std::lock_guard lock(mutex_);
  submissions_.push_back({platform::BstrToAnsi(address), flag});
  return kSOk;
}

// The lookup is by exact text, and an unknown address gives E_FAIL with a null server. A known one
// hands out its description, with a reference for the caller, even when its scripted result is a
// failure.
HResult FakeAgentManager::FindServer(Bstr address, IServerDescription** server) {
  std::string text = platform::BstrToAnsi(address);
  std::lock_guard lock(mutex_);
  find_calls_.push_back(text);
  if (server == nullptr) return kEPointer;
  *server = nullptr;
  auto it = servers_.find(text);
  if (it == servers_.end()) return platform::kEFail;
  if (it->second.description != nullptr) {
    it->second.description->AddRef();
    *server = it->second.description;
  }
  return it->second.hr;
}

// ---- FakeAgentManagerFactory ----

ComPtr<FakeAgentManagerFactory> FakeAgentManagerFactory::Make(FakeAgentManager* default_manager) {
  return ComPtr<FakeAgentManagerFactory>(new FakeAgentManagerFactory(default_manager));
}

FakeAgentManagerFactory::FakeAgentManagerFactory(FakeAgentManager* default_manager)
    : default_manager_(default_manager) {
  if (default_manager_ != nullptr) default_manager_->AddRef();
}

FakeAgentManagerFactory::~FakeAgentManagerFactory() {
  if (default_manager_ != nullptr) default_manager_->Release();
  for (auto& creation : script_)
    if (creation.manager != nullptr) creation.manager->Release();
}

// The queue owns this reference until CreateInstance takes the entry out; the destructor releases
// those still queued.
void FakeAgentManagerFactory::ScriptCreation(HResult hr, FakeAgentManager* manager) {
  std::lock_guard lock(mutex_);
  if (manager != nullptr) manager->AddRef();
  script_.push_back({hr, manager});
}

int FakeAgentManagerFactory::creations() const {
  std::lock_guard lock(mutex_);
  return creations_;
}

HResult FakeAgentManagerFactory::QueryInterface(const Guid& iid, void** out) {
  return AnswerInterface<FakeAgentManagerFactory, platform::IClassFactory>(
      this, iid, platform::kIidIClassFactory, out);
}

// A null out pointer or an aggregation request is turned away before it is counted and uses up no
// script entry.
HResult FakeAgentManagerFactory::CreateInstance(platform::IUnknown* outer, const Guid& iid,
                                                void** out) {
  if (out == nullptr) return kEPointer;
  *out = nullptr;
  if (outer != nullptr) return platform::kClassENoAggregation;
  Creation creation{kSOk, nullptr};
  {
    std::lock_guard lock(mutex_);
    ++creations_;
    if (!script_.empty()) {
      creation = script_.front();
      script_.pop_front();
    } else if (default_manager_ != nullptr) {
      default_manager_->AddRef();
      creation.manager = default_manager_;
    }
  }
  ComPtr<FakeAgentManager> manager(creation.manager);
  if (platform::Failed(creation.hr)) return creation.hr;
  // Reached by a scripted success without a manager, and by an empty script when there is no
  // default manager.
  if (!manager) return platform::kEOutOfMemory;
  return manager->QueryInterface(iid, out);
}

// ---- FakeComRuntime ----

FakeComRuntime::~FakeComRuntime() {
  for (auto& [clsid, factory] : factories_) factory->Release();
}

// The factory must not be null. Registering a class id again keeps both entries, and the later one
// wins in CreateInstance.
void FakeComRuntime::Register(const Guid& clsid, platform::IClassFactory* factory) {
  std::lock_guard lock(mutex_);
  factory->AddRef();
  factories_.emplace_back(clsid, factory);
}

void FakeComRuntime::ScriptRun(std::vector<HResult> answers) {
  std::lock_guard lock(mutex_);
  run_script_.assign(answers.begin(), answers.end());
}

std::vector<FakeComRuntime::Creation> FakeComRuntime::creations() const {
  std::lock_guard lock(mutex_);
  return creations_;
}

int FakeComRuntime::run_calls() const {
  std::lock_guard lock(mutex_);
  return run_calls_;
}

HResult FakeComRuntime::CreateInstance(const Guid& clsid, platform::IUnknown* outer,
                                       std::uint32_t context, const Guid& iid, void** out) {
  platform::IClassFactory* factory = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a request for an unregistered class shows up in creations()
    // too.
    creations_.push_back({clsid, outer != nullptr, context, iid});
    for (auto& [registered, candidate] : factories_)
      if (registered == clsid) factory = candidate;
    // Keeps the factory alive for the call below, which is made without the lock.
    if (factory != nullptr) factory->AddRef();
  }
  if (out != nullptr) *out = nullptr;
  if (factory == nullptr) return platform::kClassENotRegistered;
  HResult hr = factory->CreateInstance(outer, iid, out);
  factory->Release();
  return hr;
}

HResult FakeComRuntime::Run(platform::IUnknown* object) {
  std::lock_guard lock(mutex_);
  ++run_calls_;
  // A null object counts as a call but leaves the script untouched.
  if (object == nullptr) return kEPointer;
  if (run_script_.empty()) return kSOk;
  HResult hr = run_script_.front();
  run_script_.pop_front();
  return hr;
}

}  // namespace zep::agent::testing
