// A repository notification at the agent's window, with whatever the library's decode
// leaves in the buffers (also 32 bytes without a terminator, beyond what it promises):
// the agent reads nothing beyond them, looks the object up exactly when the decode
// succeeded and named a scope class of its own repository (names compared without regard
// to case, at most 31 characters), looks it up by the decoded uuid and class, and releases
// the notification exactly once, whatever the kind.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/discovery_agent.h"
#include "platform/portable/latin1.h"
#include "repository/connection.h"
#include "repository/wv_api.h"
#include "repository/wv_library.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using zep::wv::Handle;
using zep::wv::LParam;
using zep::wv::Result;

constexpr Handle kApplication = 7;
constexpr Handle kRepository = 9;
constexpr const char* kRepositoryName = "TNGREP";
const std::vector<std::string> kScope = {"Windows_NT_Server", "Caf\xC9", std::string(31, 'L')};

struct Decoded {
  Result answer = 0;
  std::array<char, 32> repository{};
  std::array<std::uint8_t, 16> uuid{};
  std::array<char, 32> class_name{};
};

struct Seen {
  Decoded decoded;
  std::vector<LParam> released;
  int lookups = 0;
  std::string looked_up_class;
  std::vector<std::uint8_t> looked_up_uuid;
};
Seen seen;

Result DecodeNotification(Handle app, LParam, char* repository32, std::uint8_t* uuid16,
                          char* class32) {
  ZEP_FUZZ_CHECK(app == kApplication);
  std::memcpy(repository32, seen.decoded.repository.data(), 32);
  std::memcpy(uuid16, seen.decoded.uuid.data(), 16);
  std::memcpy(class32, seen.decoded.class_name.data(), 32);
  return seen.decoded.answer;
}

Result ReleaseNotification(Handle app, LParam* notification) {
  ZEP_FUZZ_CHECK(app == kApplication);
  seen.released.push_back(*notification);
  return 0;
}

Result CriteriaCreate(Handle* list, std::int32_t) {
  *list = 0x51;
  return 0;
}

Result CriteriaAdd(Handle, const char* property, std::int32_t, std::int32_t length,
                   const void* value, std::int32_t, std::int32_t) {
  if (std::strcmp(property, "uuid") == 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    seen.looked_up_uuid.assign(bytes, bytes + length);
  }
  return 0;
}

Result CriteriaFree(Handle* list) {
  *list = 0;
  return 0;
}

// Found nothing (not busy, so nothing waits).
Result QueryObjects(Handle repository, const char* class_name, Handle, const char*, std::int32_t,
                    Handle*, std::int32_t* count, std::int32_t, std::int32_t*) {
  ZEP_FUZZ_CHECK(repository == kRepository);
  ++seen.lookups;
  seen.looked_up_class = class_name;
  *count = 0;
  return 3;
}

zep::wv::Library MakeLibrary() {
  zep::wv::Library library;
  library.decode_notification = &DecodeNotification;
  library.release_notification = &ReleaseNotification;
  library.criteria_create = &CriteriaCreate;
  library.criteria_add = &CriteriaAdd;
  library.criteria_free = &CriteriaFree;
  library.query_objects = &QueryObjects;
  return library;
}

// The text a 32-byte buffer holds as the agent may use it: up to a NUL, at most 31 characters.
std::string BufferText(const std::array<char, 32>& buffer) {
  const std::size_t length = strnlen(buffer.data(), 31);
  return std::string(buffer.data(), length);
}

bool InScope(const std::string& class_name) {
  for (const std::string& name : kScope)
    if (zep::platform::portable::SameTextNoCase(name, class_name)) return true;
  return false;
}

zep::agent::DiscoveryAgent* agent = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The agent's construction asks the platform for the agent manager; it finds none in a
  // machine folder of its own.
  static const std::string folder = (std::filesystem::temp_directory_path() /
                                     ("zep-notification-fuzz-" + std::to_string(getpid())))
                                        .string();
  std::filesystem::create_directories(folder);
  setenv("ZEPTNG_MACHINE", folder.c_str(), 1);
  static const zep::wv::Library library = MakeLibrary();
  zep::wv::Bind(&library);
  zep::repository::theConnection.application_handle = kApplication;
  zep::repository::theConnection.repository_handle = kRepository;
  zep::repository::theConnection.repository_name = kRepositoryName;
  agent = new zep::agent::DiscoveryAgent;
  agent->class_names = kScope;
  std::filesystem::remove_all(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (agent == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  // kind, answer, then the three buffers as the decode fills them.
  if (size < 2) return 0;
  seen = Seen();
  const zep::platform::WParam kind = data[0] % 4;
  seen.decoded.answer = data[1] % 4 == 0 ? 0 : data[1];
  std::size_t at = 2;
  const auto take = [&](void* out, std::size_t n) {
    const std::size_t have = at < size ? std::min(n, size - at) : 0;
    if (have > 0) std::memcpy(out, data + at, have);
    at += n;
  };
  take(seen.decoded.repository.data(), 32);
  take(seen.decoded.uuid.data(), 16);
  take(seen.decoded.class_name.data(), 32);
  const LParam handle = 0x1000 + static_cast<LParam>(size);

  ZEP_FUZZ_CHECK(agent->OnRepositoryNotification(kind, handle) == 0);

  ZEP_FUZZ_CHECK(seen.released == std::vector<LParam>{handle});
  ZEP_FUZZ_CHECK(agent->last_result == 0);
  const std::string class_name = BufferText(seen.decoded.class_name);
  const bool expected =
      kind == 2 && seen.decoded.answer == 0 && InScope(class_name) &&
      zep::platform::portable::SameTextNoCase(BufferText(seen.decoded.repository), kRepositoryName);
  ZEP_FUZZ_CHECK(seen.lookups == (expected ? 1 : 0));
  if (expected) {
    ZEP_FUZZ_CHECK(seen.looked_up_class == class_name);
    ZEP_FUZZ_CHECK(seen.looked_up_uuid ==
                   std::vector<std::uint8_t>(seen.decoded.uuid.begin(), seen.decoded.uuid.end()));
  }
  return 0;
}
