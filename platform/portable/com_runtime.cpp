#include "platform/portable/com_runtime.h"

#include <dlfcn.h>

#include <cstdio>
#include <sstream>

#include "platform/common/window_manager.h"
#include "platform/env.h"
#include "platform/portable/registry_tools.h"

namespace zep::platform::portable {

namespace {

std::string Trimmed(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const std::size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

bool ParseNumber(const std::string& text, std::uint32_t* out) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::size_t used = 0;
  try {
    const unsigned long value = std::stoul(text, &used, hex ? 16 : 10);
    if (used != text.size() || value > 0xFFFFFFFFul) return false;
    *out = static_cast<std::uint32_t>(value);
  } catch (...) {
    return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string Hex(std::uint32_t value) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));  // 8 digits at most
  return text;
}

std::string VersionKey(const Guid& libid, std::uint16_t major, std::uint16_t minor) {
  // The version in hexadecimal, as RegisterTypeLib names it.
  return "TypeLib\\" + GuidToString(libid) + "\\" + Hex(major) + "." + Hex(minor);
}

}  // namespace

bool ParseTypeLibraryText(const std::string& text, TypeLibraryInfo* info) {
  TypeLibraryInfo parsed;
  bool have_libid = false, have_version = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t split = line.find_first_of("= \t");
    if (split == std::string::npos) continue;
    const std::string key = line.substr(0, split);
    const std::string value = Trimmed(line.substr(split + 1));
    if (key == "libid") {
      if (!GuidFromString(value, &parsed.libid)) return false;
      have_libid = true;
    } else if (key == "version") {
      const std::size_t dot = value.find('.');
      std::uint32_t major = 0, minor = 0;
      if (dot == std::string::npos || !ParseNumber(value.substr(0, dot), &major) ||
          !ParseNumber(value.substr(dot + 1), &minor) || major > 0xFFFF || minor > 0xFFFF)
        return false;
      parsed.major = static_cast<std::uint16_t>(major);
      parsed.minor = static_cast<std::uint16_t>(minor);
      have_version = true;
    } else if (key == "lcid") {
      if (!ParseNumber(value, &parsed.lcid)) return false;
    } else if (key == "flags") {
      if (!ParseNumber(value, &parsed.flags)) return false;
    } else if (key == "name") {
      parsed.name = value;
    } else if (key == "helpstring") {
      parsed.helpstring = value;
    }
  }
  if (!have_libid || !have_version) return false;
  *info = parsed;
  return true;
}

PortableCom::PortableCom(Registry* registry) : registry_(registry) {}

PortableCom::~PortableCom() {
  for (auto& [cookie, entry] : classes_) entry.factory->Release();
  // Shared objects stay loaded: objects they made may outlive the run time.
}

Registry& PortableCom::registry() const {
  return registry_ != nullptr ? *registry_ : *Env::Current().registry;
}

HResult PortableCom::Initialize(std::uint32_t coinit) {
  const std::uint32_t model = coinit & kCoinitApartmentThreaded;
  std::lock_guard<std::mutex> lock(mutex_);
  ThreadState& state = threads_[OsThreadId()];
  if (state.count > 0) {
    if (state.model != model) return kRpcEChangedMode;
    ++state.count;
    return kSFalse;
  }
  state.count = 1;
  state.model = model;
  return kSOk;
}

HResult PortableCom::InitializeApartment() { return Initialize(kCoinitApartmentThreaded); }

void PortableCom::Uninitialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = threads_.find(OsThreadId());
  if (it == threads_.end()) return;
  if (--it->second.count <= 0) threads_.erase(it);
}

int PortableCom::initialization_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = threads_.find(OsThreadId());
  return it == threads_.end() ? 0 : it->second.count;
}

namespace {

// A thread may use COM when it initialised it, or implicitly when some thread of the
// process entered the multithreaded apartment.
template <typename Threads>
bool MayUseCom(const Threads& threads) {
  if (threads.count(OsThreadId()) != 0) return true;
  for (const auto& [id, state] : threads)
    if (state.model == kCoinitMultithreaded) return true;
  return false;
}

}  // namespace

HResult PortableCom::InitializeSecurity(void* security_descriptor, std::int32_t authn_level,
                                        std::int32_t imp_level, std::uint32_t capabilities) {
  std::lock_guard<std::mutex> lock(mutex_);
  security_calls_.push_back({security_descriptor, authn_level, imp_level, capabilities});
  if (!MayUseCom(threads_)) return kCoENotInitialized;
  // Process security is settled once.
  if (security_set_) return kRpcETooLate;
  security_set_ = true;
  return kSOk;
}

std::vector<PortableCom::SecurityCall> PortableCom::security_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return security_calls_;
}

HResult PortableCom::RegisterClassObject(const Guid& clsid, IClassFactory* factory,
                                         std::uint32_t* cookie) {
  if (factory == nullptr || cookie == nullptr) return kEInvalidArg;
  factory->AddRef();
  std::lock_guard<std::mutex> lock(mutex_);
  *cookie = next_cookie_++;
  classes_[*cookie] = ClassEntry{clsid, factory};
  return kSOk;
}

HResult PortableCom::RevokeClassObject(std::uint32_t cookie) {
  IClassFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = classes_.find(cookie);
    if (it == classes_.end()) return kEInvalidArg;
    factory = it->second.factory;
    classes_.erase(it);
  }
  factory->Release();
  return kSOk;
}

IClassFactory* PortableCom::FindClassObject(const Guid& clsid) {
  for (const auto& [cookie, entry] : classes_)
    if (SameGuid(entry.clsid, clsid)) {
      entry.factory->AddRef();
      return entry.factory;
    }
  return nullptr;
}

HResult PortableCom::CreateFromServer(const Guid& clsid, const Guid& iid, void** out) {
  std::string path;
  const std::string key = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  if (!ReadTextValue(registry(), kHkeyClassesRoot, key, "", &path) || path.empty())
    return kClassENotRegistered;
  void* library = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = servers_.find(path);
    if (it == servers_.end()) {
      library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return HResultFromWin32(kErrorModNotFound);
      it = servers_.emplace(path, library).first;
    }
    library = it->second;
  }
  const auto get_class_object =
      reinterpret_cast<DllGetClassObjectFunction>(::dlsym(library, "DllGetClassObject"));
  if (get_class_object == nullptr) return kCoEErrorInDll;
  IClassFactory* factory = nullptr;
  const HResult hr = get_class_object(clsid, kIidIClassFactory, reinterpret_cast<void**>(&factory));
  if (Failed(hr)) return hr;
  if (factory == nullptr) return kCoEErrorInDll;
  const HResult created = factory->CreateInstance(nullptr, iid, out);
  factory->Release();
  return created;
}

HResult PortableCom::CreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context,
                                    const Guid& iid, void** out) {
  if (out == nullptr) return kEPointer;
  *out = nullptr;
  if (outer != nullptr) return kClassENoAggregation;
  IClassFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!MayUseCom(threads_)) return kCoENotInitialized;
    factory = FindClassObject(clsid);
  }
  if (factory != nullptr) {
    const HResult hr = factory->CreateInstance(nullptr, iid, out);
    factory->Release();
    return hr;
  }
  // Only in-process servers exist here; other contexts find no server.
  if ((context & kClsctxInprocServer) == 0) return kClassENotRegistered;
  return CreateFromServer(clsid, iid, out);
}

HResult PortableCom::Run(IUnknown* object) { return object != nullptr ? kSOk : kEInvalidArg; }

HResult PortableCom::RegisterTypeLibrary(const std::string& module_path) {
  Resources* resources = Env::Current().resources;
  std::string text;
  TypeLibraryInfo info;
  if (resources == nullptr || !resources->LoadData(0, "TYPELIB", 1, &text) ||
      !ParseTypeLibraryText(text, &info))
    return kTypeECantLoadLibrary;
  Registry& reg = registry();
  const std::string version = VersionKey(info.libid, info.major, info.minor);
  const std::string description = !info.helpstring.empty() ? info.helpstring : info.name;
  const struct {
    std::string key;
    std::string text;
  } entries[] = {
      {version, description},
      {version + "\\FLAGS", std::to_string(info.flags)},
      {version + "\\HELPDIR", FolderOf(module_path)},
      {version + "\\" + Hex(info.lcid) + "\\win32", module_path},
  };
  for (const auto& entry : entries)
    if (SetTextValue(reg, kHkeyClassesRoot, entry.key, "", entry.text) != kErrorSuccess)
      return kTypeERegistryAccess;
  return kSOk;
}

HResult PortableCom::UnregisterTypeLibrary(const Guid& libid, std::uint16_t major,
                                           std::uint16_t minor, std::uint32_t lcid) {
  Registry& reg = registry();
  const std::string library = "TypeLib\\" + GuidToString(libid);
  const std::string version = VersionKey(libid, major, minor);
  const std::string locale = version + "\\" + Hex(lcid);
  if (DeleteKeyTree(reg, kHkeyClassesRoot, locale) != kErrorSuccess) return kTypeERegistryAccess;
  // Other locales of the version keep it; FLAGS and HELPDIR go with the last one.
  RegKey key = 0;
  bool other_locale = false;
  if (reg.OpenKey(kHkeyClassesRoot, version.c_str(), 0, kKeyRead, &key) == kErrorSuccess) {
    char name[256];
    for (std::uint32_t i = 0;; ++i) {
      std::uint32_t chars = sizeof name;
      if (reg.EnumKey(key, i, name, &chars) != kErrorSuccess) break;
      if (CompareNoCase(name, "FLAGS") != 0 && CompareNoCase(name, "HELPDIR") != 0)
        other_locale = true;
    }
    reg.CloseKey(key);
  }
  if (!other_locale) DeleteKeyTree(reg, kHkeyClassesRoot, version);
  if (!HasSubKeys(reg, kHkeyClassesRoot, library)) DeleteKeyTree(reg, kHkeyClassesRoot, library);
  return kSOk;
}

}  // namespace zep::platform::portable
