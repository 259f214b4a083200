// The program zeptngagent where it cannot do its job, run as an administrator runs it:
// for each cause, the exit code and the one line on standard error that says why, and
// what standard output shows; the usage and the version, answered before anything
// runs; one agent per machine; a stop while the agent manager is retried.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/portable/registry_tools.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/e2e_machine.h"

// Spawns the real program in a prepared machine folder and compares its exit code, standard output
// and standard error with what is expected. A case is a row of data: a function changes the
// fixture (machine files, program path, arguments, folder), and one parameterised test then builds
// the command line from the fixture and runs it. That order matters, because the child sees only
// what is on disk and in its environment when it starts. Tests that need several processes at
// once, or a signal in the middle of a run, drive the process wrapper themselves.
extern char** environ;

namespace zep::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Standard error without the lines in which the registry names a line of its file it
// cannot take: those say where the fault is, the program's own line says what it stops.
std::string WithoutRegistryReports(const std::string& err, const std::string& folder) {
  // Each kept line gets its newline back, so a last line without one compares as if it had it.
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(folder + "/registry.reg:", 0) != 0) kept += line + "\n";
  return kept;
}

// The program as a process of its own, its standard output and error kept apart.
class ProgramRun {
 public:
  // The first element of argv is the path to start and must be there. The machine folder reaches
  // the program through the environment, not as an argument.
  ProgramRun(const std::vector<std::string>& argv, const std::string& machine)
      : out_(logs_.File("out")), err_(logs_.File("err")) {
    // The test's own environment is passed on except for an inherited ZEPTNG_MACHINE, which would
    // otherwise stand beside the new one. The 15 characters compared include the equals sign, so a
    // longer name with the same beginning is kept.
    std::vector<std::string> environment = {"ZEPTNG_MACHINE=" + machine};
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, "ZEPTNG_MACHINE=", 15) != 0) environment.push_back(*entry);
    // The spawn call wants writable char pointers, hence the copy. Both string vectors must be
    // complete before their pointers are taken, as growth would move the strings, and they must
    // live until the call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> argp, envp;
    for (auto& text : args) argp.push_back(text.data());
    argp.push_back(nullptr);
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child. With /dev/null as its input the program cannot wait for
    // someone at the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path is used as it stands, with no search in PATH. A failed start leaves -1, so the
    // destructor signals nothing.
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Two copies would both kill and collect the same process.
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  // Ends a process that no Wait has collected, so a failed assertion leaves no agent running and
  // no zombie. The body runs before the members are destroyed, so the process is gone before its
  // log folder is.
  ~ProgramRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code, or -1 when it ended on a signal or did not end within the patience.
  int Wait(std::chrono::milliseconds patience) {
    // The lambda stores what each poll finds, so the code is at hand once the polling succeeds.
    std::optional<int> code;
    if (!WaitFor([&] { return (code = Reaped(pid_)).has_value(); }, patience)) return -1;
    // A collected process number may be given to another process, so it is forgotten here. After a
    // timeout it is kept, and the destructor ends the process.
    pid_ = -1;
    return *code;
  }
  // Only for a process that started and has not yet been collected by Wait.
  void Signal(int number) const { ::kill(pid_, number); }
  // Reads the file as it is now, so it also works while the program still runs.
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  // Must stay declared before the two paths, which are built from it in the constructor.
  platform::testing::TempFolder logs_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// A machine on which a run would do its job: both programs registered, a scope of one
// class, a repository with one host. Each case then takes one piece away.
class RunFailureTest : public ::testing::Test {
 public:
  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(machine.Register());
    ASSERT_NO_FATAL_FAILURE(machine.WriteScope({kWindowsClass}));
    ASSERT_NO_FATAL_FAILURE(machine.LoadRepository({{kWindowsClass, "srv1", "S", "10.1.2.3"}}));
  }

  // The key is given without its root: HKEY_LOCAL_MACHINE is implied.
  void SetRegistryText(const std::string& key, const std::string& name, const std::string& text) {
    ASSERT_EQ(platform::portable::SetTextValue(*platform::Env::Current().registry,
                                               platform::kHkeyLocalMachine, key, name, text),
              platform::kErrorSuccess);
  }

  // The program copied into a folder of the machine, without the libraries beside it.
  std::string CopiedProgram() {
    const std::string folder = machine.File("bin");
    std::filesystem::create_directories(folder);
    const std::string copy = folder + "/zeptngagent";
    std::filesystem::copy_file(ZEP_E2E_AGENT, copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
  }

  // Public, because the arrange functions of the cases are lambdas outside the class and change
  // these members.
  Machine machine;
  std::string program = ZEP_E2E_AGENT;
  // Empty: the machine's own folder.
  std::string machine_folder;
  std::vector<std::string> arguments;
};

// Written with its root, as the messages show it. The root and its backslash are 19 characters, so
// kScope + 19 is the key as SetRegistryText takes it.
constexpr const char* kScope = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng";
// Expected where the run fails after the service has started; causes found before that leave
// standard output empty.
constexpr const char* kStartedAndStopped = "Service started\nService stopped\n";
const std::string kUsageBegins = "ZEPTNGAgent 1.0.0: keeps the WorldView repository";

struct FailureCase {
  const char* label;
  // Gets the whole fixture, not just the machine, so a case can also choose the program, its
  // arguments or another machine folder.
  std::function<void(RunFailureTest&)> arrange;
  int exit_code;
  // In both texts {machine} and {bin} stand for the machine folder and the program's.
  Matcher<std::string> out;
  // Compared in full once the placeholders are filled in, so an empty text demands that nothing
  // but registry reports was written.
  std::string err;
};

// GoogleTest prints a parameter with this; without it a failure would show the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.label; }

class RunFailureCaseTest : public RunFailureTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailureCaseTest, EndsWithItsCodeAndSaysWhyOnce) {
  const FailureCase& c = GetParam();
  // Also notices a fatal failure in a helper whose result the arrange function did not check, so
  // no program is started on a half-prepared machine.
  ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Read after the arrange step, which may have set another folder or program.
  const std::string folder = machine_folder.empty() ? machine.path() : machine_folder;
  ProgramRun run(argv, folder);
  // Not an ASSERT: when the code is wrong, the texts compared below still show what the program
  // said.
  EXPECT_EQ(run.Wait(kPatience), c.exit_code);
  EXPECT_THAT(run.Out(), c.out);
  // For a copied program this is the machine's bin folder, otherwise the folder of the built one.
  const std::string bin = program.substr(0, program.find_last_of('/'));
  EXPECT_EQ(WithoutRegistryReports(run.Err(), folder),
            Replace(Replace(c.err, "{machine}", folder), "{bin}", bin));
}

const std::string kAppId = "HKEY_CLASSES_ROOT\\AppID\\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}";

// Only attempt 24 ends without the announcement of a next one, so RetryLines(2, ...) gives two
// lines that both end in "; next attempt in 5 s".
std::string RetryLines(int attempts, const std::string& result) {
  std::string lines;
  for (int i = 1; i <= attempts; ++i)
    lines += "the agent manager is not reached, attempt " + std::to_string(i) + " of 24, " +
             result + (i < 24 ? "; next attempt in 5 s\n" : "\n");
  return lines;
}

// The lambda at the end makes each label part of the test's name, so labels must be unique and
// hold only characters valid in an identifier.
INSTANTIATE_TEST_SUITE_P(
    Causes, RunFailureCaseTest,
    ::testing::Values(
        FailureCase{"NeverRegistered", [](RunFailureTest&) {}, 2, "",
                    "not registered: " + kAppId +
                        " is missing; register the program first with -Service, or with "
                        "-RegServer to run it as a plain process\n"},
        FailureCase{"NoScopeKey",
                    [](RunFailureTest& t) {
                      t.machine.Register();
                      t.machine.LoadRepository({});
                    },
                    16, kStartedAndStopped,
                    std::string("no discovery scope: ") + kScope +
                        " is missing; see README (discovery scope)\n"},
        FailureCase{"NoChosenScope",
                    [](RunFailureTest& t) {
                      t.machine.Register();
                      t.machine.LoadRepository({});
                      // FullDiscovery is there, but DiscoverAll chooses PartialDiscovery.
                      t.SetRegistryText(std::string(kScope + 19) + "\\FullDiscovery", "c",
                                        kWindowsClass);
                    },
                    16, kStartedAndStopped,
                    std::string("no discovery scope: ") + kScope +
                        "\\PartialDiscovery is missing; see README (discovery scope)\n"},
        FailureCase{"ClassNameTooLong",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // 300 characters, well over the 255 that the message allows.
                      t.machine.WriteScope({std::string(300, 'x')});
                    },
                    17, kStartedAndStopped,
                    std::string("the discovery scope ") + kScope +
                        "\\PartialDiscovery cannot be read, error 234 (a value's name or data is "
                        "too long); a class name has at most 255 characters\n"},
        FailureCase{
            "NamedRepositoryMissing",
            [](RunFailureTest& t) {
              t.Prepare();
              t.SetRegistryText(
                  "SOFTWARE\\ComputerAssociates\\CA-Unicenter/TNG\\WorldView\\Services\\"
                  "ZepTngServ",
                  "SQLServer", "NOSUCH");
            },
            13, kStartedAndStopped,
            "the repository \"NOSUCH\" cannot be opened (code 103); check that it "
            "exists, or name another in "
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\ComputerAssociates\\CA-Unicenter/TNG\\WorldView\\"
            "Services\\ZepTngServ value \"SQLServer\"\n"},
        FailureCase{"SubscriptionRefused",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // The 7 after the colon comes back as the code in the message. The temporary
                      // stream closes at the end of the statement, so the file is complete before
                      // the program starts.
                      std::ofstream(t.machine.File("worldview/knobs.txt"))
                          << "fail = subscribe:7\n";
                    },
                    14, kStartedAndStopped,
                    "the repository \"TNGREP\" refused the subscription to its notifications "
                    "(code 7)\n"},
        FailureCase{"ClientLibraryMissing",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // The run must use the copy: {bin} is derived from this path, and the folder
                      // of the copy holds no client library.
                      t.program = t.CopiedProgram();
                    },
                    12, kStartedAndStopped,
                    "the repository client library CAWVAPI.dll cannot be loaded, error 126 (the "
                    "module is not found); put it beside the program in {bin}\n"},
        FailureCase{"ClientLibraryIncomplete",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // Comes before the library is copied, because it creates the bin folder.
                      t.program = t.CopiedProgram();
                      std::filesystem::copy_file(ZEP_E2E_INCOMPLETE_LIBRARY,
                                                 t.machine.File("bin/libCAWVAPI.so"));
                    },
                    12, kStartedAndStopped,
                    "the repository client library CAWVAPI.dll lacks the operation of ordinal 2; "
                    "it is not the library this program needs\n"},
        FailureCase{"MachineFolderIsAFile",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // The lock file's path then leads through a plain file, which the system
                      // answers with "Not a directory". {machine} becomes this path too.
                      t.machine_folder = t.machine.File("not-a-folder");
                      std::ofstream(t.machine_folder) << "x";
                    },
                    11, "",
                    "the machine folder {machine} is unusable: cannot create "
                    "{machine}/ZEPTNGAgent.lock: Not a directory\n"},
        // The exit status keeps the low 8 bits of 1009.
        FailureCase{"RegistryUnreadable",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // Truncating replaces the whole registration by one unreadable line. The
                      // status is 1009 - 3 * 256 = 241.
                      std::ofstream(t.machine.File("registry.reg"), std::ios::trunc) << "garbage\n";
                    },
                    1009 & 0xFF, "",
                    "the registration cannot be read: opening " + kAppId +
                        " answered error 1009 (the registry is corrupt); the registry is the "
                        "file {machine}/registry.reg\n"},
        // A registry file with a line it cannot keep is read but never rewritten.
        FailureCase{"RegistryUnwritable",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // Appending keeps the registration readable; only the added line is bad. The
                      // low 8 bits of 0x8002801C are 0x1C, which is 28.
                      std::ofstream(t.machine.File("registry.reg"), std::ios::app) << "nonsense\n";
                      t.arguments = {"-RegServer"};
                    },
                    0x1C, "",
                    "-RegServer failed: 0x8002801C (the type library cannot be registered); the "
                    "registry is the file {machine}/registry.reg\n"},
        FailureCase{"DashH",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      t.arguments = {"-h"};
                    },
                    0, StartsWith(kUsageBegins), ""},
        FailureCase{"DoubleDashHelpBeforeAnOption",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // The second word would change the registration if it were acted on; the
                      // usage has to win.
                      t.arguments = {"--help", "-UnregServer"};
                    },
                    0, StartsWith(kUsageBegins), ""},
        FailureCase{"SlashQuestionMark",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      t.arguments = {"/?"};
                    },
                    0, StartsWith(kUsageBegins), ""},
        FailureCase{"DashQuestionMark",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      t.arguments = {"-?"};
                    },
                    0, StartsWith(kUsageBegins), ""},
        FailureCase{"Version",
                    [](RunFailureTest& t) {
                      t.Prepare();
                      // Matched whole, unlike the usage, of which only the beginning is fixed.
                      t.arguments = {"--version"};
                    },
                    0, "ZEPTNGAgent 1.0.0\n", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RunFailureTest, AskingForHelpNeitherRunsNorChangesTheRegistration) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string registry_before = ReadFile(machine.File("registry.reg"));
  // Each word is paired with an option that would alter the registry file, so the unchanged file
  // shows that the option was not carried out.
  for (const char* word : {"-h", "--help", "/?", "-?", "--version"}) {
    ProgramRun run({program, word, "-UnregServer"}, machine.path());
    EXPECT_EQ(run.Wait(kPatience), 0) << word;
  }
  EXPECT_EQ(ReadFile(machine.File("registry.reg")), registry_before);
  EXPECT_FALSE(std::filesystem::exists(machine.File("ZEPTrace.txt"))) << "an agent ran";
}

// The repository's file as it stands on the disk.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

TEST_F(RunFailureTest, ASecondAgentOnTheMachineIsRefusedWithoutTouchingTheRepository) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  machine.WriteServers({"10.1.2.3 0 1"});
  ProgramRun first({program}, machine.path());
  // Without this wait the two starts would race, and either could be the one refused. Each poll
  // takes a new snapshot, since the object or its property may not be there yet.
  ASSERT_TRUE(WaitFor([&] {
    const Snapshot now = machine.Repository();
    const Object* system = now.ManagedSystemAt("10.1.2.3");
    return system != nullptr && IntOf(*system, "Launch_LParam").has_value();
  })) << first.Err();
  // The first agent has done its work when its files stay as they are.
  const auto repository_files = [&] {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(machine.File("worldview")))
      files.push_back(entry.path().string() + " " + FileStamp(entry.path().string()));
    // Directory order is unspecified; unsorted, two listings of the same files could differ.
    std::sort(files.begin(), files.end());
    return files;
  };
  std::vector<std::string> before = repository_files();
  // Settled means that two listings at least 300 ms apart are equal. The older one is replaced at
  // each poll, so afterwards before holds the settled state that the second agent is measured
  // against.
  ASSERT_TRUE(WaitFor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> now = repository_files();
    const bool settled = now == before;
    before = std::move(now);
    return settled;
  }));
  // Taken after the files have settled, so that late lines of the first agent are not blamed on
  // the second.
  const std::string trace_before = ReadFile(machine.File("ZEPTrace.txt"));

  ProgramRun second({program}, machine.path());
  EXPECT_EQ(second.Wait(kPatience), 10);
  // The start and the end are checked apart because the process number between them differs from
  // run to run.
  EXPECT_THAT(second.Err(), StartsWith("another ZEPTNGAgent runs on this machine (" +
                                       machine.File("ZEPTNGAgent.lock") + " is held by process "));
  EXPECT_THAT(second.Err(), HasSubstr("); stop it before starting one again\n"));
  const std::string refusal = second.Err();
  // The ending checked above holds a newline; as it is the only one, no further line follows.
  EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
  EXPECT_EQ(second.Out(), "") << "a refused run never says it started";

  EXPECT_EQ(repository_files(), before);
  EXPECT_EQ(ReadFile(machine.File("ZEPTrace.txt")), trace_before);

  // The first one still runs, and ends as a stopped run does.
  first.Signal(SIGTERM);
  // Collecting the first agent here is what lets the third start on a free machine.
  EXPECT_EQ(first.Wait(kPatience), 0);
  EXPECT_EQ(first.Out(), kStartedAndStopped);
  EXPECT_EQ(first.Err(), "");
  // Once it has ended, the machine takes a new agent.
  ProgramRun third({program}, machine.path());
  // The refused run left the trace as it was, so growth shows that the third got past the check.
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(machine.File("ZEPTrace.txt")).size() > trace_before.size(); }));
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(kPatience), 0);
}

// The agent manager that never takes the agent, through all 24 attempts and the line
// and exit code that end the run, is the in-process test's: there the waits are
// recorded, here they are real.
TEST_F(RunFailureTest, AStopWhileTheAgentManagerIsRetriedEndsTheRunAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // Far more failures than the 24 attempts, so the agent cannot get through while the test runs.
  machine.WriteAgentManagerKnobs("attach_failures 1000\n");
  ProgramRun run({program}, machine.path());
  // The second attempt's line appears only after a full wait of 5 s, so the stop arrives while the
  // retries are under way.
  ASSERT_TRUE(WaitFor([&] { return run.Err().find("attempt 2 of 24") != std::string::npos; }))
      << run.Err();
  // Taken before the signal, so its delivery counts too. The limit of 2 s is below the 5 s between
  // attempts: a run that sat out the wait would normally exceed it.
  const auto signalled = std::chrono::steady_clock::now();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kPatience), 0);
  // The wait between attempts ends at the stop; a second signal is not needed.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(run.Out(), kStartedAndStopped);
  // Only the beginning is compared, which leaves room for anything written after the second
  // attempt.
  EXPECT_THAT(run.Err(), StartsWith(RetryLines(2, "0x80040202 (the connection cannot be made)")));
  EXPECT_THAT(run.Err(), ::testing::Not(HasSubstr("did not take")));
}

}  // namespace
}  // namespace zep::e2e
