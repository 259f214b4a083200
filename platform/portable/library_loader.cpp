#include "platform/portable/library_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <vector>

#include "platform/env.h"

namespace zep::platform::portable {

namespace {

constexpr Win32Error kErrorBadExeFormat = 193;

bool EndsWithDll(const std::string& name) {
  if (name.size() < 4) return false;
  return CompareNoCase(name.substr(name.size() - 4).c_str(), ".dll") == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string SharedObjectName(const std::string& library_name) {
  const std::size_t slash = library_name.find_last_of("/\\");
  const std::string folder =
      slash == std::string::npos ? std::string() : library_name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? library_name : library_name.substr(slash + 1);
  // Just the ending goes, in either letter case: "sub/X.DLL" gives "sub/libX.so", and a plain "X"
  // gives "libX.so".
  if (EndsWithDll(base)) base.resize(base.size() - 4);
  return folder + "lib" + base + ".so";
}

LibraryHandle SharedObjectLoader::Load(const char* name, Win32Error* error) {
  Win32Error ignored = 0;
  Win32Error& result = error != nullptr ? *error : ignored;
  result = kErrorSuccess;
  if (name == nullptr || *name == '\0') {
    result = kErrorModNotFound;
    return 0;
  }
  const std::string file = SharedObjectName(name);
  std::vector<std::string> candidates;
  // A name with a folder is tried in that one place, with no search.
  if (file.find('/') != std::string::npos) {
    candidates.push_back(file);
  } else {
    const std::string exe = Env::Current().kernel->ModuleFileName();
    const std::size_t slash = exe.find_last_of('/');
    if (slash != std::string::npos) candidates.push_back(exe.substr(0, slash + 1) + file);
    candidates.push_back(file);  // the dynamic loader's own search
  }
  bool found_unloadable = false;
  for (const std::string& candidate : candidates) {
    // RTLD_NOW binds functions here, so a library with missing symbols fails in Load and not at a
    // later call.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) return reinterpret_cast<LibraryHandle>(handle);
    // A bare name is left out, since stat would look in the current folder and not where the
    // loader searched.
    if (candidate.find('/') != std::string::npos && Exists(candidate)) found_unloadable = true;
  }
  result = found_unloadable ? kErrorBadExeFormat : kErrorModNotFound;
  return 0;
}

void* SharedObjectLoader::ProcByOrdinal(LibraryHandle library, std::uint16_t ordinal) {
  // On Linux dlsym takes a null handle as a search of the whole program, so 0 must not reach it.
  if (library == 0) return nullptr;
  const std::string symbol = "ordinal_" + std::to_string(ordinal);
  // Library handles are integers by the interface, as module handles are.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return ::dlsym(reinterpret_cast<void*>(library), symbol.c_str());
}

void SharedObjectLoader::Free(LibraryHandle library) {
  if (library != 0)
    ::dlclose(reinterpret_cast<void*>(library));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace zep::platform::portable
