// The COM run time inside one process: per-thread initialisation counts, class objects
// registered by the process, and in-process servers as shared objects named by
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, each exporting DllGetClassObject.
// There is no marshalling: every object is used directly from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"

namespace zep::platform::portable {

struct TypeLibraryInfo {
  Guid libid{};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint32_t lcid = 0;
  std::uint32_t flags = 0;
  std::string name;
  std::string helpstring;
};

// The text form of a type library resource (see platform/resources.h).
bool ParseTypeLibraryText(const std::string& text, TypeLibraryInfo* info);

class PortableCom : public ComRuntime {
 public:
  // registry null: the registry of Env::Current() at each call.
  explicit PortableCom(Registry* registry = nullptr);
  ~PortableCom() override;
  PortableCom(const PortableCom&) = delete;
  PortableCom& operator=(const PortableCom&) = delete;

  // S_OK for the thread's first initialisation, S_FALSE for a nested one of the same
  // model, RPC_E_CHANGED_MODE for the other model.
  HResult Initialize(std::uint32_t coinit) override;
  HResult InitializeApartment() override;
  void Uninitialize() override;
  // Recorded; S_OK once per run time, RPC_E_TOO_LATE after, CO_E_NOTINITIALIZED on a
  // thread that did not initialise COM.
  HResult InitializeSecurity(void* security_descriptor, std::int32_t authn_level,
                             std::int32_t imp_level, std::uint32_t capabilities) override;
  HResult CreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context, const Guid& iid,
                         void** out) override;
  HResult Run(IUnknown* object) override;
  // Writes HKCR\TypeLib\{libid}\<major>.<minor> (default: help string), its FLAGS,
  // HELPDIR (the module's folder) and <lcid>\win32 (default: module path), the way
  // RegisterTypeLib does, from the module's "TYPELIB" resource 1.
  HResult RegisterTypeLibrary(const std::string& module_path) override;
  // Removes <lcid>\win32, then the version key when no other locale remains, then the
  // library key when no other version remains.
  HResult UnregisterTypeLibrary(const Guid& libid, std::uint16_t major, std::uint16_t minor,
                                std::uint32_t lcid) override;
  HResult RegisterClassObject(const Guid& clsid, IClassFactory* factory,
                              std::uint32_t* cookie) override;
  HResult RevokeClassObject(std::uint32_t cookie) override;

  struct SecurityCall {
    void* descriptor = nullptr;
    std::int32_t authn_level = 0;
    std::int32_t imp_level = 0;
    std::uint32_t capabilities = 0;
  };
  // Every InitializeSecurity call, in order.
  std::vector<SecurityCall> security_calls() const;
  // The calling thread's initialisation count.
  int initialization_count() const;

 private:
  struct ThreadState {
    int count = 0;
    std::uint32_t model = 0;
  };
  struct ClassEntry {
    Guid clsid;
    IClassFactory* factory;
  };
  Registry& registry() const;
  IClassFactory* FindClassObject(const Guid& clsid);
  HResult CreateFromServer(const Guid& clsid, const Guid& iid, void** out);

  Registry* registry_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, ThreadState> threads_;
  std::vector<SecurityCall> security_calls_;
  bool security_set_ = false;
  std::map<std::uint32_t, ClassEntry> classes_;
  std::uint32_t next_cookie_ = 1;
  std::map<std::string, void*> servers_;  // loaded shared objects by path, kept loaded
};

}  // namespace zep::platform::portable
