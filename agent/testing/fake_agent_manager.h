// Test doubles of the agent-manager component: a scriptable agent manager, scriptable
// server descriptions, a class factory that hands out the agent manager, and a COM run
// time that creates objects from registered factories. All are thread-safe, so
// events can be delivered to the attached sink from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_manager.h"
#include "agent/com_ptr.h"
#include "platform/com.h"

namespace zep::agent::testing {

using platform::ComULong;
using platform::Guid;
using platform::HResult;

// Reference counting shared by the doubles: created with one reference.
template <class Interface>
class RefCounted : public Interface {
 public:
  ComULong ZEP_COMCALL AddRef() override { return ++refs_; }
  ComULong ZEP_COMCALL Release() override {
    ComULong left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  ComULong refs() const { return refs_.load(); }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<ComULong> refs_{1};
};

class FakeServerDescription : public RefCounted<IServerDescription> {
 public:
  struct LaunchCall {
    std::int32_t zero;
    std::int32_t minus_one;
    std::uint32_t window;
  };

  static ComPtr<FakeServerDescription> Make(const std::string& address = "");

  // Slot 5: the HRESULT and the text; no text gives a null BSTR.
  void set_address(HResult hr, std::optional<std::string> text);
  // Slot 6.
  void set_status(HResult hr, std::int32_t status);
  // Slot 7: no value leaves the caller's variable as it was.
  void set_launch_value(HResult hr, std::optional<std::int32_t> value);
  // Slot 4: the HRESULT and the out value.
  void set_launch(HResult hr, std::int32_t out = 0);
  // Called at every Launch, on the calling thread.
  void set_on_launch(std::function<void()> hook);
  // Called at every GetStatus and GetLaunchValue before it answers, on the calling
  // thread, with nothing of the description locked (it may wait).
  void set_on_ask(std::function<void()> hook);

  int address_calls() const;
  int status_calls() const;
  int launch_value_calls() const;
  std::vector<LaunchCall> launches() const;

  HResult ZEP_COMCALL QueryInterface(const Guid& iid, void** out) override;
  HResult ZEP_COMCALL Reserved3() override { return platform::kENotImpl; }
  HResult ZEP_COMCALL Launch(std::int32_t zero, std::int32_t minus_one, std::uint32_t window,
                             std::int32_t* out) override;
  HResult ZEP_COMCALL GetAddress(Bstr* address) override;
  HResult ZEP_COMCALL GetStatus(std::int32_t* status) override;
  HResult ZEP_COMCALL GetLaunchValue(std::int32_t* value) override;

 private:
  FakeServerDescription() = default;

  mutable std::mutex mutex_;
  HResult address_hr_ = platform::kSOk;
  std::optional<std::string> address_;
  HResult status_hr_ = platform::kSOk;
  std::int32_t status_ = 0;
  HResult launch_value_hr_ = platform::kSOk;
  std::optional<std::int32_t> launch_value_ = 0;
  HResult launch_hr_ = platform::kSOk;
  std::int32_t launch_out_ = 0;
  std::function<void()> on_launch_;
  std::function<void()> on_ask_;
  void RunAskHook();
  int address_calls_ = 0;
  int status_calls_ = 0;
  int launch_value_calls_ = 0;
  std::vector<LaunchCall> launches_;
};

class FakeAgentManager : public RefCounted<IAgentManager> {
 public:
  struct Submission {
    std::string address;
    std::int32_t flag;
  };
  struct Event {
    IServerDescription* server;
    std::int16_t code;
  };

  static ComPtr<FakeAgentManager> Make();

  // AttachSink answers these, one per call, then S_OK. A sink is kept (with a
  // reference, as the real component does) only when the answer is a success.
  void ScriptAttach(std::vector<HResult> answers);
  // FindServer for this address answers hr and the description (null allowed).
  void AddServer(const std::string& address, HResult hr, FakeServerDescription* description);
  // QueryInterface for the agent-manager interface answers E_NOINTERFACE.
  void set_refuse_interface(bool refuse);

  int attach_calls() const;
  std::vector<IDiscoveryEvents*> attach_arguments() const;
  bool has_sink() const;
  std::vector<Submission> submissions() const;
  std::vector<std::string> find_calls() const;

  // Calls the attached sink's OnEvent on the calling thread; E_UNEXPECTED-like
  // E_FAIL when no sink is attached.
  HResult Deliver(IServerDescription* server, std::int16_t code);
  // Delivers the events from `threads` threads at once (event i on thread
  // i % threads, all released together) and answers the results in event order.
  std::vector<HResult> DeliverConcurrently(const std::vector<Event>& events, int threads);
  // Forgets the sink, releasing the reference held on it.
  void DropSink();

  HResult ZEP_COMCALL QueryInterface(const Guid& iid, void** out) override;
  HResult ZEP_COMCALL AttachSink(IDiscoveryEvents* sink) override;
  HResult ZEP_COMCALL SubmitAddress(Bstr address, std::int32_t flag) override;
  HResult ZEP_COMCALL Reserved5() override { return platform::kENotImpl; }
  HResult ZEP_COMCALL Reserved6() override { return platform::kENotImpl; }
  HResult ZEP_COMCALL FindServer(Bstr address, IServerDescription** server) override;

 protected:
  ~FakeAgentManager() override;

 private:
  FakeAgentManager() = default;
  IDiscoveryEvents* TakeSinkReference();

  struct Server {
    HResult hr;
    IServerDescription* description;
  };
  mutable std::mutex mutex_;
  std::deque<HResult> attach_script_;
  std::vector<IDiscoveryEvents*> attach_arguments_;
  IDiscoveryEvents* sink_ = nullptr;
  std::map<std::string, Server> servers_;
  bool refuse_interface_ = false;
  std::vector<Submission> submissions_;
  std::vector<std::string> find_calls_;
};

// Hands out agent managers: each creation answers the next scripted result (a
// failure, or S_OK with the manager given), else S_OK with the default manager.
class FakeAgentManagerFactory : public RefCounted<platform::IClassFactory> {
 public:
  static ComPtr<FakeAgentManagerFactory> Make(FakeAgentManager* default_manager);

  void ScriptCreation(HResult hr, FakeAgentManager* manager = nullptr);
  int creations() const;

  HResult ZEP_COMCALL QueryInterface(const Guid& iid, void** out) override;
  HResult ZEP_COMCALL CreateInstance(platform::IUnknown* outer, const Guid& iid,
                                     void** out) override;
  HResult ZEP_COMCALL LockServer(int) override { return platform::kSOk; }

 protected:
  ~FakeAgentManagerFactory() override;

 private:
  explicit FakeAgentManagerFactory(FakeAgentManager* default_manager);

  struct Creation {
    HResult hr;
    FakeAgentManager* manager;
  };
  mutable std::mutex mutex_;
  FakeAgentManager* default_manager_;
  std::deque<Creation> script_;
  int creations_ = 0;
};

// Registers a class object with a COM run time's process class table for its lifetime
// (CoRegisterClassObject / CoRevokeClassObject).
class ScopedClassObject {
 public:
  ScopedClassObject(platform::ComRuntime& com, const Guid& clsid, platform::IClassFactory* factory)
      : com_(com), result_(com.RegisterClassObject(clsid, factory, &cookie_)) {}
  ScopedClassObject(const ScopedClassObject&) = delete;
  ScopedClassObject& operator=(const ScopedClassObject&) = delete;
  ~ScopedClassObject() {
    if (platform::Succeeded(result_)) com_.RevokeClassObject(cookie_);
  }
  HResult result() const { return result_; }

 private:
  platform::ComRuntime& com_;
  std::uint32_t cookie_ = 0;
  HResult result_;
};

// A COM run time whose CreateInstance goes to the class factories registered with
// it; every creation and every running-state request is recorded.
class FakeComRuntime : public platform::ComRuntime {
 public:
  struct Creation {
    Guid clsid;
    bool outer;
    std::uint32_t context;
    Guid iid;
  };

  void Register(const Guid& clsid, platform::IClassFactory* factory);
  // OleRun answers these, one per call, then S_OK.
  void ScriptRun(std::vector<HResult> answers);

  std::vector<Creation> creations() const;
  int run_calls() const;

  HResult Initialize(std::uint32_t) override { return platform::kSOk; }
  HResult InitializeApartment() override { return platform::kSOk; }
  void Uninitialize() override {}
  HResult InitializeSecurity(void*, std::int32_t, std::int32_t, std::uint32_t) override {
    return platform::kSOk;
  }
  HResult CreateInstance(const Guid& clsid, platform::IUnknown* outer, std::uint32_t context,
                         const Guid& iid, void** out) override;
  HResult Run(platform::IUnknown* object) override;
  HResult RegisterTypeLibrary(const std::string&) override { return platform::kSOk; }
  HResult UnregisterTypeLibrary(const Guid&, std::uint16_t, std::uint16_t, std::uint32_t) override {
    return platform::kSOk;
  }

  ~FakeComRuntime() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Guid, platform::IClassFactory*>> factories_;
  std::deque<HResult> run_script_;
  std::vector<Creation> creations_;
  int run_calls_ = 0;
};

}  // namespace zep::agent::testing
