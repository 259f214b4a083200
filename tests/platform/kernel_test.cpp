/*
 * Checks the platform layer against the real system: text comparison and conversion, command-line
 * joining, module paths, file appends, process end, the machine folder, and the swapping of
 * facilities in Env. Table-driven suites feed one row at a time to a single body, and the label in
 * a row names the failing case. Tests that change process-wide state, such as the current folder,
 * environment variables or Env::Current(), put it back afterwards, because later tests in the same
 * process read it. The last tests check the recording kernel and the fake UUID source themselves,
 * so that other tests can build on them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/portable/library_loader.h"
#include "platform/portable/portable.h"
#include "platform/testing/case_label.h"
#include "platform/testing/fake_uuid_source.h"
#include "platform/testing/recording_kernel.h"
#include "platform/testing/temp_folder.h"

namespace zep::platform {
namespace {

using testing::PrintTo;
using testing::TempFolder;

// Binary mode keeps the bytes as stored, so comparisons see exact line ends. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The field sign is -1, 0 or 1, since a comparison promises only the sign of its result and not
// its size.
struct CompareCase {
  const char* label;
  const char* a;
  const char* b;
  int sign;
};

class CompareNoCaseTest : public ::testing::TestWithParam<CompareCase> {};

// Reduces a number to -1, 0 or 1: for -23 it computes 0 - 1 = -1. ModulePathTest also uses its
// address as a sample of program code.
int Sign(int v) { return (v > 0) - (v < 0); }

// Both comparison functions must agree on each row, and swapping the arguments must flip the sign,
// which catches folding applied to one side only. The multiplication sign row guards the edge of
// the Latin-1 letters: 0xD7 + 0x20 is 0xF7, so folding by range alone would call the two signs
// equal.
TEST_P(CompareNoCaseTest, FoldsLettersOfTheCodePage) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(Sign(CompareNoCase(c.a, c.b)), c.sign);
  EXPECT_EQ(Sign(MultibyteCompareNoCase(c.a, c.b)), c.sign);
  EXPECT_EQ(Sign(CompareNoCase(c.b, c.a)), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareNoCaseTest,
    ::testing::Values(CompareCase{"SameWordInOtherCase", "RegServer", "regserver", 0},
                      CompareCase{"BothEmpty", "", "", 0},
                      CompareCase{"PrefixFirst", "Service", "Service ", -1},
                      CompareCase{"LastLetterDecides", "abc", "abd", -1},
                      CompareCase{"CapitalsFoldBeforeComparing", "ABC", "abd", -1},
                      CompareCase{"CapitalDoesNotSortFirst", "b", "A", 1},
                      // Latin-1 capitals fold onto their small letters; the sign does not.
                      CompareCase{"Latin1CapitalsFold", "\xC9t\xE9", "\xE9T\xC9", 0},
                      CompareCase{"MultiplicationSignIsNoCapital", "\xD7", "\xF7", -1},
                      // Bytes above 0x7F order after ASCII, not as negative chars.
                      CompareCase{"HighByteAfterAscii", "\xE9", "z", 1}));

// A loop that steps with NextChar may call it once too often: at the terminator it returns the
// same pointer instead of running past the end. The byte 0xE9 counts as one character, not as the
// lead byte of a pair.
TEST(TextTest, NextCharStopsAtTheTerminator) {
  const char* text = "a\xE9";
  EXPECT_EQ(NextChar(text), text + 1);
  EXPECT_EQ(NextChar(text + 1), text + 2);
  EXPECT_EQ(NextChar(text + 2), text + 2);
}

TEST(TextTest, AnsiAndWideRoundTripLatin1) {
  std::string all;
  // The counter is an int because an unsigned char could never reach 256. Starting at 1 leaves out
  // NUL, so the character c sits at index c - 1.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::u16string wide = AnsiToWide(all);
  ASSERT_EQ(wide.size(), all.size());
  EXPECT_EQ(wide[0xE9 - 1], u'\u00E9');
  EXPECT_EQ(WideToAnsi(wide), all);
  // The euro sign has no Latin-1 byte, so it becomes a single question mark and its neighbours
  // stay as they are.
  EXPECT_EQ(WideToAnsi(u"a\u20ACb"), "a?b");
}

// The raw text is a std::string built from s literals, because a plain char pointer would end at
// the first NUL between the arguments.
struct JoinCase {
  const char* label;
  std::string raw;  // NUL-separated, as /proc/self/cmdline
  std::string line;
};

using namespace std::string_literals;

class JoinCommandLineTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinCommandLineTest, QuotesSoTheRunTimeSplitsItBack) {
  EXPECT_EQ(portable::JoinCommandLine(GetParam().raw), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinCommandLineTest,
    ::testing::Values(JoinCase{"PlainWords", "/opt/zep/zeptngagent\0-Service\0"s,
                               "/opt/zep/zeptngagent -Service"},
                      JoinCase{"BlankInThePath", "/opt/my dir/agent\0/RegServer\0"s,
                               "\"/opt/my dir/agent\" /RegServer"},
                      JoinCase{"EmptyArgument", "prog\0\0x\0"s, "prog \"\" x"},
                      JoinCase{"QuotesInside", "prog\0say \"hi\"\0"s, "prog \"say \\\"hi\\\"\""},
                      JoinCase{"BackslashBeforeTheClosingQuote", "prog\0a b\\\0"s,
                               "prog \"a b\\\\\""},
                      JoinCase{"NoTerminator", "prog"s, "prog"}));

// The test relies on the program file being called platform_tests; renaming the build target
// breaks it.
TEST(PortableKernelTest, CommandLineAndModulePathDescribeThisProcess) {
  portable::PortableKernel kernel;
  const std::string module = kernel.ModuleFileName();
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(module.front(), '/');
  EXPECT_NE(module.find("platform_tests"), std::string::npos);
  EXPECT_NE(kernel.CommandLine().find("platform_tests"), std::string::npos);
}

// Looks addresses up by the module that contains them. Static data and a function belong to the
// program file, while heap memory and null belong to no module and give an empty path.
TEST(ModulePathTest, NamesTheProgramForItsOwnAddressesAndNothingOutsideAModule) {
  static const int in_the_program = 0;
  const auto on_the_heap = std::make_unique<int>(0);
  struct Case {
    const char* label;
    const void* address;
    std::string path;
  };
  const Case cases[] = {
      {"program data", &in_the_program, portable::PortableKernel().ModuleFileName()},
      {"program code", reinterpret_cast<const void*>(&Sign),
       portable::PortableKernel().ModuleFileName()},
      {"heap", on_the_heap.get(), ""},
      {"null", nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ModulePathOf(c.address), c.path) << c.label;
}

// Makes the folder current while it lives.
class CurrentFolder {
 public:
  // The initializer reads the old folder before the body changes it. If the change throws, the
  // destructor does not run, and nothing needs restoring.
  explicit CurrentFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentFolder() { std::filesystem::current_path(previous_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

struct LoadedLibraryCase {
  const char* label;
  const char* current_folder;  // null: left as it is
  std::string name;            // what the library is loaded as
};

class LoadedLibraryPathTest : public ::testing::TestWithParam<LoadedLibraryCase> {};

// The library is asked for under its .dll name, yet the path reported is that of the .so file. The
// row with a relative name must give the same absolute path as the row with the full one.
TEST_P(LoadedLibraryPathTest, IsTheFullPathOfTheFileLoaded) {
  // Stays empty for a row without a folder. As it is declared before the loader, it is destroyed
  // after it, so the folder stays current for the loader's whole life.
  std::optional<CurrentFolder> current;
  if (GetParam().current_folder != nullptr) current.emplace(GetParam().current_folder);
  portable::SharedObjectLoader loader;
  Win32Error error = 0;
  const LibraryHandle library = loader.Load(GetParam().name.c_str(), &error);
  ASSERT_NE(library, 0u) << error;
  // The address of the procedure with ordinal 7 lies inside the library, which is what the lookup
  // needs. It must run before Free, after which the address may no longer be mapped.
  EXPECT_EQ(ModulePathOf(loader.ProcByOrdinal(library, 7)),
            std::string(ZEP_TEST_LIBRARY_DIR) + "/libZepTestLib.so");
  loader.Free(library);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LoadedLibraryPathTest,
    ::testing::Values(LoadedLibraryCase{"FullPath", nullptr,
                                        std::string(ZEP_TEST_LIBRARY_DIR) + "/ZepTestLib.dll"},
                      LoadedLibraryCase{"RelativeToTheCurrentFolder", ZEP_TEST_LIBRARY_DIR,
                                        "./ZepTestLib.dll"}));

TEST(PortableKernelTest, ThreadIdsDifferBetweenThreads) {
  portable::PortableKernel kernel;
  const std::uint32_t mine = kernel.CurrentThreadId();
  std::uint32_t other = 0;
  // The join comes before other is read, so the write in the thread is finished and there is no
  // race.
  std::thread([&] { other = kernel.CurrentThreadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(kernel.CurrentThreadId(), mine);
}

// The second append must extend the file and not replace it. The mode is compared exactly: only
// the owner may read and write.
TEST(PortableKernelTest, AppendToFileCreatesPrivateFileAndAppends) {
  TempFolder folder;
  portable::PortableKernel kernel;
  const std::string path = folder.File("trace.txt");
  ASSERT_TRUE(kernel.AppendToFile(path, "one\n"));
  ASSERT_TRUE(kernel.AppendToFile(path, "two\n"));
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The append must fail on the link itself and leave the file behind it untouched. A missing parent
// folder is also a failure; it is not created on the way.
TEST(PortableKernelTest, AppendToFileRefusesASymbolicLink) {
  TempFolder folder;
  portable::PortableKernel kernel;
  const std::string target = folder.File("victim");
  { std::ofstream(target) << "keep"; }
  const std::string link = folder.File("trace.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(kernel.AppendToFile(link, "planted\n"));
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_FALSE(kernel.AppendToFile(folder.File("missing/x.txt"), "x"));
}

// The program's last step: its output reaches the file although nothing flushed it, the
// exit code is the one given, and a thread still running is simply stopped; nothing
// registered to run at exit runs, so no static object is destroyed behind that thread.
TEST(EndProcessDeathTest, FlushesTheOutputAndEndsWithTheCodeTearingNothingDown) {
  TempFolder folder;
  const std::string path = folder.File("stdout.txt");
  // The block runs in a child process, so the redirected output, the endless thread and the exit
  // code stay out of the test runner. The 65536-byte buffer holds the short text in memory, so it
  // reaches the file only if EndProcess flushes it.
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::abort();
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        std::atexit([] { std::fputs(" and torn down", stdout); });
        std::thread([] {
          for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }).detach();
        std::fputs("written before the end", stdout);
        EndProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
  // Had the exit handlers run, the file would also hold the text written by the atexit lambda.
  EXPECT_EQ(ReadFile(path), "written before the end");
}

// Saves the machine folder variable around each test. An empty saved_ stands for a variable that
// was not set, so TearDown removes it then.
class MachineFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, because the pointer from getenv may become invalid at the next setenv.
    if (const char* old = std::getenv("ZEPTNG_MACHINE")) saved_ = old;
  }
  void TearDown() override {
    if (saved_.empty())
      ::unsetenv("ZEPTNG_MACHINE");
    else
      ::setenv("ZEPTNG_MACHINE", saved_.c_str(), 1);
  }
  std::string saved_;
};

TEST_F(MachineFolderTest, NamedByTheEnvironmentAndCreatedPrivate) {
  TempFolder folder;
  // Neither a nor b exists yet, so both levels have to be created.
  const std::string machine = folder.File("a/b");
  ::setenv("ZEPTNG_MACHINE", (machine + "/").c_str(), 1);
  // The variable was set with a trailing slash, which the result drops. The stat below finds the
  // folder although the test never made it, so asking for the path is what creates it.
  EXPECT_EQ(MachineFolder(), machine);
  EXPECT_EQ(TraceFilePath(), machine + "/ZEPTrace.txt");
  struct stat st {};
  ASSERT_EQ(::stat(machine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MachineFolderTest, DefaultsBelowHome) {
  TempFolder home;
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("ZEPTNG_MACHINE");
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(MachineFolder(), home.path() + "/.local/state/zeptng");
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(ScopedEnvTest, ReplacesOnlyTheGivenFacilitiesAndRestores) {
  Env& current = Env::Current();
  // The pointers are copied, because current is a reference and shows the replacements while a
  // ScopedEnv lives.
  Kernel* const real_kernel = current.kernel;
  UuidSource* const real_uuids = current.uuids;
  ASSERT_NE(real_kernel, nullptr);
  testing::RecordingKernel kernel;
  {
    // Fields not named in the initializer are null, and a null field leaves the present facility
    // in place. Each fake is declared before the scope that installs it, so it outlives its use.
    ScopedEnv outer(Env{.kernel = &kernel});
    EXPECT_EQ(Env::Current().kernel, &kernel);
    EXPECT_EQ(Env::Current().uuids, real_uuids);
    testing::FakeUuidSource uuids;
    {
      ScopedEnv inner(Env{.uuids = &uuids});
      EXPECT_EQ(Env::Current().kernel, &kernel);
      EXPECT_EQ(Env::Current().uuids, &uuids);
    }
    // Ending the inner scope brings back what was there when it began: the real UUID source, with
    // the outer kernel still installed.
    EXPECT_EQ(Env::Current().uuids, real_uuids);
  }
  EXPECT_EQ(Env::Current().kernel, real_kernel);
}

TEST(RecordingKernelTest, RecordsSleepsWithoutWaiting) {
  testing::RecordingKernel kernel;
  std::vector<std::uint32_t> seen;
  kernel.set_on_sleep([&](std::uint32_t ms) { seen.push_back(ms); });
  const auto start = std::chrono::steady_clock::now();
  // The sleeps add up to 24 * 5000 + 20 = 120020 ms, two minutes if they were real, so the
  // five-second limit leaves ample room on a slow machine.
  for (int i = 0; i < 24; ++i) kernel.Sleep(5000);
  kernel.Sleep(20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(kernel.sleeps().size(), 25u);
  EXPECT_EQ(kernel.total_sleep_ms(), 24u * 5000u + 20u);
  EXPECT_EQ(seen, kernel.sleeps());
}

// Until an answer is set the recording kernel passes the question to the real one; afterwards it
// returns the set text or number unchanged.
TEST(RecordingKernelTest, SettableAnswersAndPassThrough) {
  testing::RecordingKernel kernel;
  portable::PortableKernel real;
  EXPECT_EQ(kernel.CurrentThreadId(), real.CurrentThreadId());
  EXPECT_EQ(kernel.ModuleFileName(), real.ModuleFileName());
  kernel.set_command_line("\"c:\\zep\\ZEPTNGAgent.exe\" -Service");
  kernel.set_module_file_name("c:\\zep\\ZEPTNGAgent.exe");
  kernel.set_thread_id(77);
  EXPECT_EQ(kernel.CommandLine(), "\"c:\\zep\\ZEPTNGAgent.exe\" -Service");
  EXPECT_EQ(kernel.ModuleFileName(), "c:\\zep\\ZEPTNGAgent.exe");
  EXPECT_EQ(kernel.CurrentThreadId(), 77u);
}

TEST(RecordingKernelTest, AppendsForwardOrRecord) {
  TempFolder folder;
  testing::RecordingKernel kernel;
  const std::string path = folder.File("t.txt");
  EXPECT_TRUE(kernel.AppendToFile(path, "real\n"));
  EXPECT_EQ(ReadFile(path), "real\n");
  // From here on appends are kept in memory, and the argument is the result each of them returns.
  // With false a caller's handling of a failed write can be exercised while the text stays visible
  // in appends().
  kernel.RecordAppends(false);
  EXPECT_FALSE(kernel.AppendToFile(path, "kept\n"));
  EXPECT_EQ(ReadFile(path), "real\n");
  ASSERT_EQ(kernel.appends().size(), 1u);
  EXPECT_EQ(kernel.appends()[0].path, path);
  EXPECT_EQ(kernel.appends()[0].text, "kept\n");
}

// Scripted answers are used up in order before generated ones begin. They do not advance the
// numbering, so the third call gives Generated(1). The default status then replaces generated ids
// once no script is left, and calls() counts every Create, failed or not: five here.
TEST(FakeUuidSourceTest, ScriptedThenDistinctGenerated) {
  testing::FakeUuidSource uuids;
  testing::FakeUuidSource::Bytes fixed{};
  fixed.fill(0x11);
  uuids.Script(fixed);
  uuids.ScriptLocalOnly();
  std::uint8_t out[16];
  EXPECT_EQ(uuids.Create(out), kRpcSOk);
  EXPECT_EQ(out[7], 0x11);
  EXPECT_EQ(uuids.Create(out), kRpcSUuidLocalOnlyStatus);
  EXPECT_EQ(uuids.Create(out), kRpcSOk);
  EXPECT_EQ(out[15], testing::FakeUuidSource::Generated(1)[15]);
  std::uint8_t second[16];
  uuids.Create(second);
  EXPECT_NE(std::memcmp(out, second, 16), 0);
  uuids.set_default_status(kRpcSUuidLocalOnlyStatus);
  EXPECT_EQ(uuids.Create(out), kRpcSUuidLocalOnlyStatus);
  EXPECT_EQ(uuids.calls(), 5);
}

}  // namespace
}  // namespace zep::platform
