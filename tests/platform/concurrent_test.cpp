// Facilities used from several threads at once; run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/portable/file_registry.h"
#include "platform/testing/temp_folder.h"
#include "tests/platform/registry_helpers.h"

namespace zep::platform {
namespace {

using portable::FileRegistry;
using testing::Bytes;
using testing::ReadValue;
using testing::TempFolder;
using testing::Text;

// Four threads write 25 values each under one key. An instance that saved its own stale view of
// the file would wipe out values written by another, so all 100 must still be there at the end.
TEST(FileRegistryConcurrencyTest, WritersOfSeveralInstancesLoseNothing) {
  TempFolder folder;
  const std::string path = folder.File("registry.reg");
  constexpr int kThreads = 4;
  constexpr int kValuesEach = 25;
  std::vector<std::thread> threads;
  FileRegistry shared(path);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference, which holds up because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      // Half the threads share one instance, the others have one each, like processes.
      FileRegistry own(path);
      FileRegistry& reg = t % 2 == 0 ? shared : own;
      RegKey k = 0;
      // A fatal failure ends only this thread's lambda; the missing values then show up in the
      // final check.
      ASSERT_EQ(reg.CreateKey(kHkeyLocalMachine, "SOFTWARE\\Busy", kKeyAllAccess, &k),
                kErrorSuccess);
      for (int i = 0; i < kValuesEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
        const Bytes data = Text(name);
        ASSERT_EQ(reg.SetValue(k, name.c_str(), kRegSz, data.data(),
                               static_cast<std::uint32_t>(data.size())),
                  kErrorSuccess);
      }
      reg.CloseKey(k);
    });
  }
  for (std::thread& t : threads) t.join();
  // A fresh instance has to load from the file, so this checks what was stored and not what the
  // shared instance remembers.
  FileRegistry reader(path);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kValuesEach; ++i) {
      const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
      EXPECT_EQ(ReadValue(reader, kHkeyLocalMachine, "SOFTWARE\\Busy", name.c_str()).data,
                Text(name));
    }
}

}  // namespace
}  // namespace zep::platform
