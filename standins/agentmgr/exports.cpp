/*
 * Makes the library usable as an in-process COM server: it hands out the class factory, says
 * whether it may be unloaded, and writes or removes its registration. DllGetClassObject leads to
 * one static factory, whose CreateInstance reads the settings and builds a manager. Objects,
 * threads and locks are all counted in a single module state, which DllCanUnloadNow consults.
 */
#include "standins/agentmgr/exports.h"

#include <iostream>

#include "agent/agent_manager.h"
#include "platform/env.h"
#include "standins/agentmgr/com_ref.h"
#include "standins/agentmgr/manager.h"
#include "standins/agentmgr/registration.h"

namespace zep::agentmgr {
namespace {

using platform::HResult;

// CLASS_E_CLASSNOTAVAILABLE
constexpr HResult kClassEClassNotAvailable = static_cast<HResult>(0x80040111u);

// Created on first use and shared by the whole library. Its address also serves DllRegisterServer
// as a point inside the loaded file.
ModuleState& Module() {
  static ModuleState state;
  return state;
}

// The folder of the servers file, launch log and knobs: the one recorded at
// registration, else the machine folder.
Settings CurrentSettings() {
  // Runs for each CreateInstance, so a changed folder or knob takes effect with the next manager,
  // while existing ones keep the settings they were given.
  Settings settings;
  settings.module = &Module();
  if (platform::Registry* registry = platform::Env::Current().registry; registry != nullptr)
    settings.folder = RegisteredFolder(*registry);
  if (settings.folder.empty()) settings.folder = platform::MachineFolder();
  std::vector<std::string> problems;
  settings.knobs = LoadKnobs(settings.folder, &problems);
  for (const std::string& problem : problems) std::cerr << problem << '\n';
  return settings;
}

// One factory for the library's life; its references lock the module as a server
// lock does.
class ClassFactory final : public platform::IClassFactory {
 public:
  HResult ZEP_COMCALL QueryInterface(const platform::Guid& iid, void** out) override {
    return AnswerInterface<platform::IClassFactory>(this, platform::kIidIClassFactory, iid, out);
  }
  platform::ComULong ZEP_COMCALL AddRef() override {
    return static_cast<platform::ComULong>(platform::AtomicIncrement(Module().locks) + 1);
  }
  platform::ComULong ZEP_COMCALL Release() override {
    // The added 1 stands for the static object itself, which is never deleted: releasing the last
    // outside reference brings the lock count to 0 and answers 1.
    return static_cast<platform::ComULong>(platform::AtomicDecrement(Module().locks) + 1);
  }
  HResult ZEP_COMCALL CreateInstance(platform::IUnknown* outer, const platform::Guid& iid,
                                     void** out) override {
    if (out == nullptr) return platform::kEPointer;
    *out = nullptr;
    // Aggregation is refused before a manager is built, so no threads are started for nothing.
    if (outer != nullptr) return platform::kClassENoAggregation;
    Manager* manager = Manager::Create(CurrentSettings());
    const HResult result = manager->QueryInterface(iid, out);
    // Create gave one reference and a successful QueryInterface added the caller's; this drops the
    // first. If the interface was refused, it was the only one, and the manager is destroyed here.
    manager->Release();
    return result;
  }
  HResult ZEP_COMCALL LockServer(int lock) override {
    // Server locks share the counter with factory references, so each lock needs its own matching
    // unlock before the module can go.
    if (lock != 0)
      platform::AtomicIncrement(Module().locks);
    else
      platform::AtomicDecrement(Module().locks);
    return platform::kSOk;
  }
};

ClassFactory& Factory() {
  static ClassFactory factory;
  return factory;
}

HResult Register(const char* module_path, const char* folder) {
  platform::Registry* registry = platform::Env::Current().registry;
  if (registry == nullptr) return platform::kEFail;
  // A missing or empty path is rejected before the registry is touched.
  if (module_path == nullptr || *module_path == '\0') return platform::kEInvalidArg;
  return platform::HResultFromWin32(
      RegisterServer(*registry, module_path, folder != nullptr ? folder : ""));
}

}  // namespace
}  // namespace zep::agentmgr

using zep::platform::HResult;

HResult ZEP_STDCALL DllGetClassObject(const zep::platform::Guid& clsid,
                                      const zep::platform::Guid& iid, void** out) {
  if (out == nullptr) return zep::platform::kEPointer;
  *out = nullptr;
  // Only one class is served; for another class id the caller gets a null pointer along with the
  // error.
  if (!zep::platform::SameGuid(clsid, zep::agent::kClsidAgentManager))
    return zep::agentmgr::kClassEClassNotAvailable;
  return zep::agentmgr::Factory().QueryInterface(iid, out);
}

HResult ZEP_STDCALL DllCanUnloadNow() {
  return zep::agentmgr::Module().CanUnload() ? zep::platform::kSOk : zep::platform::kSFalse;
}

HResult ZEP_STDCALL DllRegisterServer() {
  // The file this library was loaded from (regsvr32 loads the one to register), not the
  // one it was built as.
  const std::string path = zep::platform::ModulePathOf(&zep::agentmgr::Module());
  if (path.empty()) return zep::platform::kEFail;
  // A null folder is passed on as an empty string, so no folder is recorded and CurrentSettings
  // can fall back to the machine folder.
  return zep::agentmgr::Register(path.c_str(), nullptr);
}

HResult ZEP_STDCALL DllUnregisterServer() { return AgentMgrUnregisterServer(); }

HResult AgentMgrRegisterServerAt(const char* module_path, const char* folder) {
  return zep::agentmgr::Register(module_path, folder);
}

HResult AgentMgrUnregisterServer() {
  zep::platform::Registry* registry = zep::platform::Env::Current().registry;
  if (registry == nullptr) return zep::platform::kEFail;
  return zep::platform::HResultFromWin32(zep::agentmgr::UnregisterServer(*registry));
}
