// The Win32 implementations of the facilities, for Env::Default() and for tests that
// want a real one next to a replaced one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace zep::platform::win32 {

// Answers are Win32 error codes and handles come back through out, so a caller compares with
// kErrorSuccess before using one. The connected root and a key opened under it are closed
// separately: ReadRepositoryName closes the root even when opening the key fails.
class Win32Registry : public Registry {
 public:
  Win32Error ConnectRegistry(const char* machine, RegKey root, RegKey* out) override;
  Win32Error OpenKey(RegKey parent, const char* subkey, std::uint32_t options, std::uint32_t access,
                     RegKey* out) override;
  Win32Error CreateKey(RegKey parent, const char* subkey, std::uint32_t access,
                       RegKey* out) override;
  Win32Error CloseKey(RegKey key) override;
  // size goes in as the capacity of data in bytes and comes back as the size of the value.
  // ReadRepositoryName passes 256, then looks for the terminator only within the returned count,
  // because a registry string can be stored without one.
  Win32Error QueryValue(RegKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* size) override;
  Win32Error EnumValue(RegKey key, std::uint32_t index, char* name, std::uint32_t* name_chars,
                       std::uint32_t* type, std::uint8_t* data, std::uint32_t* data_size) override;
  Win32Error EnumKey(RegKey key, std::uint32_t index, char* name,
                     std::uint32_t* name_chars) override;
  Win32Error SetValue(RegKey key, const char* name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) override;
  Win32Error DeleteValue(RegKey key, const char* name) override;
  Win32Error DeleteKey(RegKey parent, const char* subkey) override;
};

class Win32Kernel : public Kernel {
 public:
  // Each busy answer in RetryWhileBusy leads to one call here with 1000, on the thread that runs
  // the query.
  void Sleep(std::uint32_t milliseconds) override;
  std::uint32_t CurrentThreadId() override;
  std::string CommandLine() override;
  std::string ModuleFileName() override;
  bool AppendToFile(const std::string& path, const std::string& text) override;
};

class Win32Uuids : public UuidSource {
 public:
  // out needs room for 16 bytes. They are written whatever the status, so the result has to be
  // checked before they are used.
  std::int32_t Create(std::uint8_t out[16]) override;
};

class Win32Com : public ComRuntime {
 public:
  HResult Initialize(std::uint32_t coinit) override;
  HResult InitializeApartment() override;
  void Uninitialize() override;
  HResult InitializeSecurity(void* security_descriptor, std::int32_t authn_level,
                             std::int32_t imp_level, std::uint32_t capabilities) override;
  HResult CreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context, const Guid& iid,
                         void** out) override;
  HResult Run(IUnknown* object) override;
  HResult RegisterTypeLibrary(const std::string& module_path) override;
  HResult UnregisterTypeLibrary(const Guid& libid, std::uint16_t major, std::uint16_t minor,
                                std::uint32_t lcid) override;
};

// CreateHiddenWindow ties a WindowProcedure to the window, GetNext and Dispatch bring posted
// messages to it, and Destroy cuts the tie. Windows and queues belong to threads, so the loop and
// Destroy have to run on the thread that created the window.
class Win32Windows : public WindowManager {
 public:
  std::uint32_t RegisterMessageName(const char* name) override;
  // Answers 0 for a null class_name, and also when the class is already registered with a
  // different window procedure, since messages would then not reach the given object. That object
  // must stay alive until Destroy; with a null one the window gets default handling.
  WindowHandle CreateHiddenWindow(const char* class_name, const char* title, std::uint32_t style,
                                  std::uint32_t ex_style, int x, int y, int width, int height,
                                  WindowProcedure* procedure) override;
  bool Destroy(WindowHandle window) override;
  LResult DefaultProcedure(WindowHandle window, std::uint32_t message, WParam wparam,
                           LParam lparam) override;
  WindowHandle FindByTitle(const char* class_name, const char* title) override;
  bool Post(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  LResult Send(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  void PostQuit(int exit_code) override;
  bool PostToThread(std::uint32_t thread_id, std::uint32_t message, WParam wparam,
                    LParam lparam) override;
  void EnsureQueue() override;
  // A loop has to test for a result above 0: -1 is an error, leaves out untouched and would still
  // count as true. On 0 out is filled, and its wparam carries the exit code given to PostQuit.
  int GetNext(Message* out) override;
  // Message has no time field, so the time is taken again from the last message this thread
  // retrieved. Dispatch a message before calling GetNext again, or it gets the time of a later
  // one.
  LResult Dispatch(const Message& message) override;
  int ShowMessageBox(const char* text, const char* caption, std::uint32_t type) override;
};

class Win32EventLog : public EventLog {
 public:
  EventSource OpenSource(const char* machine, const char* source_name) override;
  bool Report(EventSource source, std::uint16_t type, std::uint16_t category,
              std::uint32_t event_id, const char* text) override;
  bool CloseSource(EventSource source) override;
};

class Win32Scm : public ServiceControlManager {
 public:
  Win32Error RunDispatcher(const char* service_name, ServiceMain main) override;
  ServiceStatusHandle RegisterHandler(const char* service_name,
                                      ServiceControlHandler handler) override;
  bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;
  ScHandle OpenManager(const char* machine, const char* database, std::uint32_t access) override;
  ScHandle Create(ScHandle manager, const ServiceConfig& config) override;
  ScHandle Open(ScHandle manager, const char* service_name, std::uint32_t access) override;
  bool Control(ScHandle service, std::uint32_t control, ServiceStatus* status) override;
  bool Query(ScHandle service, ServiceStatus* status) override;
  bool Delete(ScHandle service) override;
  bool SetDescription(ScHandle service, const char* description) override;
  bool Close(ScHandle handle) override;
  Win32Error LastError() override;
};

class Win32Security : public Security {
 public:
  // Windows answers ERROR_NO_TOKEN when the thread is not impersonating, which leaves the process
  // token as the one in effect. With open_as_self the access check uses the identity of the
  // process instead of the impersonated one.
  Win32Error OpenThreadToken(std::uint32_t access, bool open_as_self, TokenHandle* out) override;
  Win32Error OpenProcessToken(std::uint32_t access, TokenHandle* out) override;
  Win32Error TokenUser(TokenHandle token, std::string* sid) override;
  Win32Error TokenPrimaryGroup(TokenHandle token, std::string* sid) override;
  void CloseToken(TokenHandle token) override;
  Win32Error BuildDescriptor(const std::string& owner, const std::string& group,
                             const std::vector<std::string>& allowed,
                             SecurityDescriptor* out) override;
  void FreeDescriptor(SecurityDescriptor descriptor) override;
};

class Win32Resources : public Resources {
 public:
  int LoadText(ModuleHandle module, std::uint32_t id, char* buffer, int size) override;
  bool LoadData(ModuleHandle module, const char* type, std::uint32_t id,
                std::string* data) override;
};

class Win32Libraries : public LibraryLoader {
 public:
  LibraryHandle Load(const char* name, Win32Error* error) override;
  void* ProcByOrdinal(LibraryHandle library, std::uint16_t ordinal) override;
  // Addresses obtained from a library are valid only while it is loaded, so the last call through
  // them has to come before this.
  void Free(LibraryHandle library) override;
};

class Win32Instance : public SingleInstance {
 public:
  Win32Error Claim(const char* name, std::unique_ptr<InstanceClaim>* claim,
                   std::string* detail) override;
};

// The registry value that names the machine folder, for the components of this
// installation that cannot rely on the environment (a service does not inherit it).
inline constexpr const char* kMachineFolderKey = "SOFTWARE\\ZEPTNG";
// The value to read inside kMachineFolderKey. That path names no hive, so the reader has to supply
// the root key.
inline constexpr const char* kMachineFolderValue = "MachineFolder";

}  // namespace zep::platform::win32
