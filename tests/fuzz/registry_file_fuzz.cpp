// The registry file as a process meets it: whatever bytes registry.reg holds, a change is
// either refused and leaves the file byte for byte as it was (when the reader did not take
// it whole), or it is made and the file then reads whole, with the change in it and every
// other value as it was.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/portable/file_registry.h"
#include "platform/portable/registry_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

namespace portable = zep::platform::portable;

std::string folder;
std::string file;

void WriteBytes(const std::string& bytes) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ZEP_FUZZ_CHECK(f != nullptr);
  ZEP_FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}

std::string ReadBytes() {
  std::string bytes;
  if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = zep::fuzz::ScratchFolder("registry-file");
  file = folder + "/registry.reg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zep::platform;
  if (folder.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  const std::string bytes(zep::fuzz::AsText(data, size));
  WriteBytes(bytes);
  portable::RegistryTree before;
  const portable::RegistryImport import = portable::ImportRegistryText(bytes, &before);

  portable::FileRegistry registry(file);
  registry.set_problem_report([](const std::string&) {});
  RegKey key = 0;
  const Win32Error created =
      registry.CreateKey(kHkeyLocalMachine, "SOFTWARE\\Fuzzed", kKeyAllAccess, &key);
  if (!import.whole()) {
    ZEP_FUZZ_CHECK(created == kErrorBadDb);
    ZEP_FUZZ_CHECK(ReadBytes() == bytes);
    ZEP_FUZZ_CHECK(!registry.problem().empty());
    return 0;
  }
  ZEP_FUZZ_CHECK(created == kErrorSuccess);
  const std::uint8_t text[] = "changed";
  ZEP_FUZZ_CHECK(registry.SetValue(key, "Value", kRegSz, text, sizeof text) == kErrorSuccess);
  registry.CloseKey(key);
  ZEP_FUZZ_CHECK(registry.open_handles() == 0);

  // What was there before, and the change, and nothing else.
  portable::RegistryNode* fuzzed = before.roots[2].FindOrAddKey("SOFTWARE")->FindOrAddKey("Fuzzed");
  fuzzed->SetValue("Value", kRegSz, std::vector<std::uint8_t>(text, text + sizeof text));
  portable::RegistryTree after;
  ZEP_FUZZ_CHECK(portable::ImportRegistryText(ReadBytes(), &after).whole());
  ZEP_FUZZ_CHECK(portable::ExportRegistryText(after) == portable::ExportRegistryText(before));
  return 0;
}
