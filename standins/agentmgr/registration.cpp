/*
 * Writes, removes and reads back the registry entries through which COM finds the agent manager's
 * class. RegisterServer and UnregisterServer work on the class key that ClassKeyPath names, and
 * RegisteredFolder reads the folder value that RegisterServer stored there. The steps run in a
 * fixed order and stop at the first error that matters, which goes back to the caller as a Win32
 * code. Keys opened on the way belong to OpenedKey objects, so an early return closes them too.
 */
#include "standins/agentmgr/registration.h"

#include <vector>

#include "agent/agent_manager.h"
#include "platform/com.h"

namespace zep::agentmgr {

using platform::RegKey;
using platform::Win32Error;

namespace {

constexpr const char* kInprocServer = "InprocServer32";

// Closes the key when it goes.
class OpenedKey {
 public:
  explicit OpenedKey(platform::Registry& registry) : registry_(registry) {}
  // A copy would close the same key a second time.
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() {
    // Zero means that out() was not filled, as after a failed open, so there is nothing to close.
    if (key_ != 0) registry_.CloseKey(key_);
  }
  RegKey* out() { return &key_; }
  RegKey get() const { return key_; }

 private:
  platform::Registry& registry_;
  RegKey key_ = 0;
};

// The size counts bytes including the terminator: "Both" is written as 5 bytes.
Win32Error SetText(platform::Registry& registry, RegKey key, const char* name,
                   const std::string& text) {
  // Registry texts are stored with their terminator.
  return registry.SetValue(key, name, platform::kRegSz,
                           reinterpret_cast<const std::uint8_t*>(text.c_str()),
                           static_cast<std::uint32_t>(text.size() + 1));
}

bool Missing(Win32Error error) { return error == platform::kErrorFileNotFound; }

}  // namespace

std::string ClassKeyPath() { return "CLSID\\" + platform::GuidToString(agent::kClsidAgentManager); }

Win32Error RegisterServer(platform::Registry& registry, const std::string& module_path,
                          const std::string& folder) {
  OpenedKey class_key(registry);
  Win32Error error = registry.CreateKey(platform::kHkeyClassesRoot, ClassKeyPath().c_str(),
                                        platform::kKeyAllAccess, class_key.out());
  if (error != platform::kErrorSuccess) return error;
  // The empty name addresses the key's default value, which holds the class description.
  error = SetText(registry, class_key.get(), "", kClassDescription);
  if (error != platform::kErrorSuccess) return error;
  if (!folder.empty()) {
    error = SetText(registry, class_key.get(), kFolderValueName, folder);
  } else {
    // A value left by an earlier registration would otherwise still be answered by
    // RegisteredFolder. Having none to delete is the normal case on a first registration, so that
    // error becomes success.
    error = registry.DeleteValue(class_key.get(), kFolderValueName);
    if (Missing(error)) error = platform::kErrorSuccess;
  }
  if (error != platform::kErrorSuccess) return error;

  OpenedKey server_key(registry);
  // The path is relative to class_key, which therefore has to stay open until this call is done.
  error =
      registry.CreateKey(class_key.get(), kInprocServer, platform::kKeyAllAccess, server_key.out());
  if (error != platform::kErrorSuccess) return error;
  // COM takes the library to load from the default value of InprocServer32.
  error = SetText(registry, server_key.get(), "", module_path);
  if (error != platform::kErrorSuccess) return error;
  return SetText(registry, server_key.get(), "ThreadingModel", kThreadingModel);
}

Win32Error UnregisterServer(platform::Registry& registry) {
  const std::string class_path = ClassKeyPath();
  // The subkey goes first, since a plain registry delete refuses a key that still has subkeys. If
  // it is missing already, the class key is still tried.
  Win32Error error =
      registry.DeleteKey(platform::kHkeyClassesRoot, (class_path + "\\" + kInprocServer).c_str());
  if (error != platform::kErrorSuccess && !Missing(error)) return error;
  error = registry.DeleteKey(platform::kHkeyClassesRoot, class_path.c_str());
  return Missing(error) ? platform::kErrorSuccess : error;
}

std::string RegisteredFolder(platform::Registry& registry) {
  OpenedKey class_key(registry);
  if (registry.OpenKey(platform::kHkeyClassesRoot, ClassKeyPath().c_str(), 0, platform::kKeyRead,
                       class_key.out()) != platform::kErrorSuccess)
    return std::string();
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // The first query passes no buffer and asks just for type and size. A missing value, a type
  // other than text or an empty value all give an empty folder.
  if (registry.QueryValue(class_key.get(), kFolderValueName, &type, nullptr, &size) !=
          platform::kErrorSuccess ||
      (type != platform::kRegSz && type != platform::kRegExpandSz) || size == 0)
    return std::string();
  std::vector<std::uint8_t> data(size);
  if (registry.QueryValue(class_key.get(), kFolderValueName, &type, data.data(), &size) !=
      platform::kErrorSuccess)
    return std::string();
  // Uses the size the second query reported and cuts at the first NUL, because the terminator is
  // part of the stored data: "/srv" comes back as 5 bytes and ends up as 4 characters.
  std::string text(reinterpret_cast<const char*>(data.data()), size);
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace zep::agentmgr
