// The wvrepo tool as people run it: exit codes, messages, the dump and load round trip
// and the containment tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/case_label.h"
#include "platform/testing/temp_folder.h"

// Runs the wvrepo program as a child process and checks its exit code, standard output and
// standard error. A test writes its input with Write, starts the program through Run, and Finish
// waits for it and collects both streams from files. ZEPTNG_MACHINE points the child at a
// "machine" folder inside the test's temporary folder, so the commands of one test work on the
// same repositories and their order counts: create, then load, then dump or tree.
// RunWithoutWriteAccess takes the Fork path instead, since the child may have to change its user
// before it starts the program. WvrepoFails reuses the fixture for a table of refused commands.
extern char** environ;

namespace zep::worldview {
namespace {

using platform::testing::PrintTo;

// An exit of -1 means there was no normal exit, for example death by a signal; a real exit code
// lies between 0 and 255, so the two can't be confused.
struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture object for each test, so repositories made in one test are not
// seen by another.
class WvrepoTest : public ::testing::Test {
 protected:
  // Run as a user without write access: as root, drop to "nobody", whom permission bits
  // bind.
  Outcome RunWithoutWriteAccess(std::vector<std::string> args) {
    namespace fs = std::filesystem;
    // The folder must already exist, as the loop below lists it: a test has to create a repository
    // first.
    const std::string folder = temp_.File("machine") + "/worldview";
    // The owner keeps write access here because the test itself still puts out.txt, err.txt and
    // input files in this folder; other users may only list and enter it.
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    for (const auto& entry : fs::directory_iterator(folder))
      fs::permissions(entry.path(),
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The execute bit lets the child reach the files by path, while the missing write bit stops it
    // from creating new ones, such as a lock file, beside them.
    const auto read_only_folder = fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder, read_only_folder);
    fs::permissions(temp_.File("machine"), read_only_folder);
    return Run(std::move(args), true);
  }

  // The result is read from out.txt and err.txt, which the next run truncates, so an Outcome holds
  // copies of the text and earlier ones stay valid.
  Outcome Run(std::vector<std::string> args, bool as_nobody = false) {
    if (as_nobody) return Fork(std::move(args));
    std::string out_file = temp_.File("out.txt");
    std::string err_file = temp_.File("err.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The test's own setting goes in first and an inherited one is filtered out below, so the
    // child sees exactly one ZEPTNG_MACHINE and can't touch a repository of the person running the
    // tests.
    std::vector<std::string> env_text{"ZEPTNG_MACHINE=" + temp_.File("machine")};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ZEPTNG_MACHINE=", 0) != 0) env_text.push_back(*e);
    // The pointers are taken only once env_text is complete: a later push_back could move the
    // strings and leave them dangling. The same holds for args and argv. Both arrays must end with
    // a null pointer.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    args.insert(args.begin(), ZEP_WVREPO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    if (::posix_spawn(&pid, ZEP_WVREPO, &actions, nullptr, argv.data(), env.data()) != 0) return o;
    posix_spawn_file_actions_destroy(&actions);
    return Finish(pid, out_file, err_file);
  }

  // Waiting comes before reading, because the files are complete only when the child has ended.
  // There is no time limit, so a child that hangs also hangs the test.
  static Outcome Finish(pid_t pid, const std::string& out_file, const std::string& err_file) {
    Outcome o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = Read(out_file);
    o.err = Read(err_file);
    return o;
  }

  // Strings and pointer arrays are built before the fork, so that the child only has to make
  // system calls. Unlike Run, this passes an environment with ZEPTNG_MACHINE alone.
  Outcome Fork(std::vector<std::string> args) {
    std::string out_file = temp_.File("out.txt");
    std::string err_file = temp_.File("err.txt");
    std::string machine = "ZEPTNG_MACHINE=" + temp_.File("machine");
    args.insert(args.begin(), ZEP_WVREPO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* env[] = {machine.data(), nullptr};
    // Opened before the fork, with the test's own rights: "nobody" may not create files in the
    // temporary folder, but open descriptors keep working after the change of user.
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
      constexpr uid_t kNobody = 65534;
      // The group must change first, since after setuid the process is no longer root and setgid
      // would fail. A test not run as root skips both, as permission bits bind it already. Exit
      // 126 tells a failed change from 127, a failed execve; _exit keeps the child from flushing
      // buffers or running exit handlers copied from the test process.
      if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(ZEP_WVREPO, argv.data(), env);
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    return Finish(pid, out_file, err_file);
  }

  // Replaces a file of the same name. Binary mode keeps the bytes as given, and the temporary
  // stream closes at the end of its statement, so the text is on disk before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(temp_.File(name), std::ios::binary) << text;
    return temp_.File(name);
  }

  // A file that can't be opened reads as an empty string, the same as an empty file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::testing::TempFolder temp_;
};

// One host with its Unispace object and managed system, the business view holding the
// managed system, a host without links, and a link to nothing.
constexpr const char* kPicture =
    "Windows_NT_Server {00000001-0000-0000-0000-000000000000} address=\"10.1.2.3\" "
    "address_type=int:1 label=\"Server 1\" name=\"srv1\"\n"
    "Windows_NT_Server {00000002-0000-0000-0000-000000000000} address=\"10.1.2.4\" name=\"srv2\"\n"
    "Unispace {00000003-0000-0000-0000-000000000000} label=\"Server 1\" name=\"srv1\"\n"
    "Korvane {00000004-0000-0000-0000-000000000000} Launch_LParam=int:7 "
    "Launch_WParam=int:50462986 address=\"10.1.2.3\" label=\"KOA_Server 1\" name=\"KOA_srv1\" "
    "severity=int:2\n"
    "BusinessView {00000005-0000-0000-0000-000000000000} label=\"KOA World View\" "
    "name=\"KOA_Business_View\"\n"
    "Inclusion {00000011-0000-0000-0000-000000000000} child_class=\"Unispace\" "
    "child_uuid=uuid:{00000003-0000-0000-0000-000000000000} parent_class=\"Windows_NT_Server\" "
    "parent_uuid=uuid:{00000001-0000-0000-0000-000000000000}\n"
    "Inclusion {00000012-0000-0000-0000-000000000000} child_class=\"Korvane\" "
    "child_uuid=uuid:{00000004-0000-0000-0000-000000000000} parent_class=\"Unispace\" "
    "parent_uuid=uuid:{00000003-0000-0000-0000-000000000000}\n"
    "Inclusion {00000013-0000-0000-0000-000000000000} child_class=\"Korvane\" "
    "child_sequence_no=int:1 child_uuid=uuid:{00000004-0000-0000-0000-000000000000} "
    "parent_class=\"BusinessView\" parent_uuid=uuid:{00000005-0000-0000-0000-000000000000}\n"
    "Inclusion {00000014-0000-0000-0000-000000000000} child_class=\"Korvane\" "
    "child_uuid=uuid:{00000099-0000-0000-0000-000000000000} parent_class=\"BusinessView\" "
    "parent_uuid=uuid:{00000005-0000-0000-0000-000000000000}\n"
    "@Korvane hWnd=int:4660 owner=\"Tavix\"\n";

TEST_F(WvrepoTest, DumpLoadsBackIntoAnotherRepositoryUnchanged) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  Outcome load = Run({"load", "TNGREP", Write("in.txt", kPicture)});
  ASSERT_EQ(load.exit, 0) << load.err;
  // Five things and four Inclusion links make the 9 objects. The @Korvane line counts as 1
  // although it sets two values.
  EXPECT_EQ(load.out, "loaded 9 objects and 1 class properties into TNGREP\n");
  Outcome dump = Run({"dump", "TNGREP"});
  ASSERT_EQ(dump.exit, 0);
  ASSERT_EQ(Run({"create", "Copy"}).exit, 0);
  ASSERT_EQ(Run({"load", "Copy", Write("dump.txt", dump.out)}).exit, 0);
  // The copy is compared with the first dump and not with kPicture, because dumping reorders
  // lines: kPicture has its @Korvane line last, the dump has it first.
  EXPECT_EQ(Run({"dump", "Copy"}).out, dump.out);
  // Class lines first, then objects by class: BusinessView, Inclusion, ...
  EXPECT_EQ(dump.out.rfind("@Korvane hWnd=int:4660 owner=\"Tavix\"\nBusinessView ", 0), 0u);
}

// Every value type and the texts that need escapes, over two records (two loads), in an
// order the dump must change: classes that differ only in case, uuids whose bytes sort
// otherwise than their text ({00000003-...} holds 03 first, {01000000-...} 00 first),
// property names in mixed case.
TEST_F(WvrepoTest, DumpPrintsEveryValueTypeAndOddTextsExactly) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  ASSERT_EQ(Run({"load", "TNGREP",
                 Write("first.txt",
                       "host {01000000-0000-0000-0000-000000000000} b=\"quote \\\" backslash "
                       "\\\\ end\" A=int:-2147483648\n"
                       "Host {00000002-0000-0000-0000-000000000000} text=\"\"\n"
                       "@Korvane hWnd=int:4660 owner=\"Ta\\\"vix\"\n")})
                .exit,
            0);
  // The é goes in as the raw bytes C3 A9 but is expected back as the escapes \xC3\xA9, while \xFF
  // is an escape on both sides. The integers of the two loads cover both ends of the 32-bit range.
  ASSERT_EQ(Run({"load", "TNGREP",
                 Write("second.txt",
                       "host {00000003-0000-0000-0000-000000000000} "
                       "odd=\"\\n\\r\\t\\x01\\x1F\\x7F caf\xC3\xA9 \\xFF\" Z=int:2147483647 "
                       "link=uuid:{89ABCDEF-0123-4567-89AB-CDEF01234567}\n"
                       "@Business Launch=int:0 owner=\"\\xE9t\\xE9\"\n"
                       "Host {00000001-0000-0000-0000-0000000000FF} name=\"a=b c#d\"\n")})
                .exit,
            0);
  Outcome dump = Run({"dump", "TNGREP"});
  ASSERT_EQ(dump.exit, 0) << dump.err;
  // @Business comes first although it was loaded second. "Host" precedes "host" because capitals
  // have lower byte values, and uuids follow their text, 00000003 before 01000000. Property names
  // ignore case: link, odd, Z, where byte order would put Z first.
  EXPECT_EQ(dump.out,
            "@Business Launch=int:0 owner=\"\\xE9t\\xE9\"\n"
            "@Korvane hWnd=int:4660 owner=\"Ta\\\"vix\"\n"
            "Host {00000001-0000-0000-0000-0000000000FF} name=\"a=b c#d\"\n"
            "Host {00000002-0000-0000-0000-000000000000} text=\"\"\n"
            "host {00000003-0000-0000-0000-000000000000} "
            "link=uuid:{89ABCDEF-0123-4567-89AB-CDEF01234567} "
            "odd=\"\\n\\r\\t\\x01\\x1F\\x7F caf\\xC3\\xA9 \\xFF\" Z=int:2147483647\n"
            "host {01000000-0000-0000-0000-000000000000} A=int:-2147483648 b=\"quote \\\" "
            "backslash \\\\ end\"\n");
  EXPECT_EQ(dump.err, "");
}

// The managed system hangs under both the Unispace object and the business view, so its line is
// printed twice but counted once in the summary. The object outside the tree is srv2, which has no
// links. Of the four Inclusions, the one whose child {00000099-...} does not exist is left out,
// which gives 3 links.
TEST_F(WvrepoTest, TreeShowsHostsThenTheBusinessView) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  ASSERT_EQ(Run({"load", "TNGREP", Write("in.txt", kPicture)}).exit, 0);
  Outcome tree = Run({"tree", "TNGREP"});
  ASSERT_EQ(tree.exit, 0) << tree.err;
  const char* korvane =
      "Korvane \"KOA_srv1\" address=\"10.1.2.3\" severity=int:2 Launch_WParam=int:50462986 "
      "Launch_LParam=int:7\n";
  EXPECT_EQ(tree.out,
            std::string("Windows_NT_Server \"srv1\" address=\"10.1.2.3\" label=\"Server 1\"\n"
                        "`-- Unispace \"srv1\" label=\"Server 1\"\n"
                        "    `-- ") +
                korvane +
                "BusinessView \"KOA_Business_View\" label=\"KOA World View\"\n"
                "`-- " +
                korvane +
                "summary: 1 hosts with links, 1 managed systems (severity 2: 1), 1 objects "
                "outside the tree, 3 links\n");
  Outcome dot = Run({"dot", "TNGREP"});
  ASSERT_EQ(dot.exit, 0);
  EXPECT_EQ(dot.out.rfind("digraph repository {", 0), 0u);
  // The edge label 1 is the child_sequence_no of the Inclusion between the business view and the
  // managed system.
  EXPECT_NE(dot.out.find("\"{00000005-0000-0000-0000-000000000000}\" -> "
                         "\"{00000004-0000-0000-0000-000000000000}\" [label=\"1\"];"),
            std::string::npos)
      << dot.out;
  EXPECT_EQ(dot.out.find("{00000002"), std::string::npos) << "an unlinked host is drawn";
}

// One refused command: its arguments, the expected exit code and a piece of text that standard
// error must contain.
struct Failure {
  const char* label;
  std::vector<std::string> args;
  const char* file;  // written to in.txt when not null
  int exit;
  const char* message;
};

class WvrepoFails : public WvrepoTest, public ::testing::WithParamInterface<Failure> {};

// TNGREP exists and holds kPicture before the command under test runs, so cases can collide with
// its name or its uuids.
TEST_P(WvrepoFails, WithItsExitCodeAndAClearMessage) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  ASSERT_EQ(Run({"load", "TNGREP", Write("first.txt", kPicture)}).exit, 0);
  std::vector<std::string> args = GetParam().args;
  // "IN" stands for the path of in.txt, known only at run time. A case that uses it must give a
  // file text, since Write builds a string from the pointer and null is not allowed there.
  for (auto& a : args)
    if (a == "IN") a = Write("in.txt", GetParam().file);
  Outcome o = Run(args);
  EXPECT_EQ(o.exit, GetParam().exit) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  // A refused command must leave standard output empty, so that a redirected dump never holds an
  // error text.
  EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WvrepoFails,
    ::testing::Values(
        Failure{"CreateWhatExists", {"create", "TNGREP"}, nullptr, 1, "exists"},
        Failure{"DumpOfAMissingRepository",
                {"dump", "NOSUCH"},
                nullptr,
                1,
                "create it with: wvrepo create NOSUCH"},
        Failure{"LoadOfABadLine",
                {"load", "TNGREP", "IN"},
                "# ok\nHost {bad}\n",
                3,
                "in.txt: line 2: "},
        Failure{"LoadOfAUuidInTheRepository",
                {"load", "TNGREP", "IN"},
                "Host {00000007-0000-0000-0000-000000000000}\n"
                "Host {00000001-0000-0000-0000-000000000000}\n",
                3,
                "line 2: an object with uuid {00000001-0000-0000-0000-000000000000} exists"},
        Failure{"LoadOfAUuidTwiceInTheFile",
                {"load", "TNGREP", "IN"},
                "Host {00000007-0000-0000-0000-000000000000}\n"
                "Host {00000007-0000-0000-0000-000000000000}\n",
                3,
                "line 2: uuid {00000007-0000-0000-0000-000000000000} is given to two objects"},
        Failure{"LoadOfABareInteger",
                {"load", "TNGREP", "IN"},
                "Host {00000007-0000-0000-0000-000000000000} address_type=1\n",
                3,
                "line 1: address_type: bad value 1 (an integer is written int:1)"},
        Failure{"LoadOfAMissingFile",
                {"load", "TNGREP", "/nonexistent/file"},
                nullptr,
                1,
                "cannot read /nonexistent/file: No such file or directory"},
        Failure{"InvalidRepositoryName",
                {"dump", "bad\tname"},
                nullptr,
                2,
                "invalid repository name \"bad\tname\": a repository name has 1 to 128 printable "
                "characters"},
        Failure{"SalvageIntoAnExistingRepository",
                {"salvage", "TNGREP", "tngrep"},
                nullptr,
                1,
                "exists (salvage writes into a new repository)"},
        Failure{"SalvageWithoutATarget", {"salvage", "TNGREP"}, nullptr, 2, "usage"},
        Failure{"UnknownCommand", {"frobnicate", "TNGREP"}, nullptr, 2, "usage"},
        Failure{"DumpWithoutAName", {"dump"}, nullptr, 2, "usage"},
        Failure{"DumpWithAnExtraArgument", {"dump", "TNGREP", "extra"}, nullptr, 2, "usage"}));

// The first line is valid alone and only the second repeats its uuid; the empty dump shows that
// the first was not kept either.
TEST_F(WvrepoTest, ARefusedLoadLoadsNothing) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  std::string file = Write("in.txt",
                           "Host {00000001-0000-0000-0000-000000000000}\n"
                           "Host {00000001-0000-0000-0000-000000000000}\n");
  EXPECT_EQ(Run({"load", "TNGREP", file}).exit, 3);
  EXPECT_EQ(Run({"dump", "TNGREP"}).out, "");
}

TEST_F(WvrepoTest, HelpGoesToStandardOutputWithExitZero) {
  for (const char* flag : {"-h", "--help", "/?", "-?"}) {
    Outcome o = Run({flag});
    EXPECT_EQ(o.exit, 0) << flag;
    EXPECT_EQ(o.out.rfind("usage: wvrepo create", 0), 0u) << flag << ": " << o.out;
    EXPECT_NE(o.out.find("salvage"), std::string::npos);
    EXPECT_EQ(o.err, "") << flag;
  }
  // The help flag wins even after a full command: TNGREP was not created in this test, and a plain
  // dump of a missing repository exits with 1.
  EXPECT_EQ(Run({"dump", "TNGREP", "--help"}).exit, 0);
}

TEST_F(WvrepoTest, AFileWithAByteOrderMarkLoads) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  Outcome load = Run({"load", "TNGREP", Write("in.txt", "\xEF\xBB\xBF" + std::string(kPicture))});
  EXPECT_EQ(load.exit, 0) << load.err;
  EXPECT_EQ(load.out, "loaded 9 objects and 1 class properties into TNGREP\n");
}

// Loaded objects must survive the next open: what replay would refuse is refused here.
TEST_F(WvrepoTest, ATextWithARawNulIsRefusedNamingTheLine) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  std::string text =
      "Host {00000001-0000-0000-0000-000000000000} name=\"a\"\nHost "
      "{00000002-0000-0000-0000-000000000000} name=\"a";
  // Added as a single char, because appending a string literal would stop at the NUL and lose it.
  text += '\0';
  text += "b\"\n";
  Outcome load = Run({"load", "TNGREP", Write("in.txt", text)});
  EXPECT_EQ(load.exit, 3);
  EXPECT_NE(load.err.find("in.txt: line 2: a NUL byte"), std::string::npos) << load.err;
  // kPicture uses the uuids of both refused hosts, so this load would fail had either been stored.
  ASSERT_EQ(Run({"load", "TNGREP", Write("ok.txt", kPicture)}).exit, 0);
  Outcome dump = Run({"dump", "TNGREP"});
  EXPECT_EQ(dump.exit, 0);
  EXPECT_NE(dump.out.find("srv1"), std::string::npos);
}

// The repositories and the expected texts are made first, while writing is still allowed; the
// first RunWithoutWriteAccess takes write access from the repository folder for the rest of the
// test.
TEST_F(WvrepoTest, ReadingNeedsNoWriteAccess) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  ASSERT_EQ(Run({"create", "Fresh"}).exit, 0);  // never opened: it has no lock file yet
  ASSERT_EQ(Run({"load", "TNGREP", Write("in.txt", kPicture)}).exit, 0);
  std::string dump = Run({"dump", "TNGREP"}).out;
  std::string tree = Run({"tree", "TNGREP"}).out;
  Outcome o = RunWithoutWriteAccess({"dump", "TNGREP"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, dump);
  o = RunWithoutWriteAccess({"tree", "TNGREP"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, tree);
  o = RunWithoutWriteAccess({"dump", "Fresh"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // The input file is readable and valid, so the refusal must come from opening the repository for
  // writing.
  o = RunWithoutWriteAccess(
      {"load", "TNGREP", Write("more.txt", "Host {00000077-0000-0000-0000-000000000000}\n")});
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("cannot open"), std::string::npos) << o.err;
}

TEST_F(WvrepoTest, ADamagedRepositoryIsRefusedAndSalvagedIntoANewOne) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  ASSERT_EQ(Run({"load", "TNGREP", Write("in.txt", kPicture)}).exit, 0);
  // The file name is the repository name in lower case.
  const std::string path = temp_.File("machine") + "/worldview/tngrep.wvr";
  // The size after the first load marks where its data ends, so that the damage below can be
  // placed in front of the second load.
  const std::size_t picture_end = std::filesystem::file_size(path);
  ASSERT_EQ(Run({"load", "TNGREP",
                 Write("more.txt", "Host {00000077-0000-0000-0000-000000000000} name=\"later\"\n")})
                .exit,
            0);
  {
    // Opening with both in and out changes a byte in place; out alone would empty the file. The
    // block closes the stream, so the change is written before the next command reads the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(picture_end - 40));  // inside the first load
    f.put('#');
  }
  const std::string damaged = Read(path);
  // Nothing may be printed before the damage is noticed, or a partial dump could pass for a whole
  // one.
  for (const char* command : {"dump", "tree"}) {
    Outcome o = Run({command, "TNGREP"});
    EXPECT_EQ(o.exit, 1) << command;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("is damaged at offset "), std::string::npos) << o.err;
  }
  Outcome load =
      Run({"load", "TNGREP", Write("x.txt", "Host {00000078-0000-0000-0000-000000000000}\n")});
  EXPECT_EQ(load.exit, 1);
  EXPECT_NE(load.err.find("is damaged at offset "), std::string::npos) << load.err;
  EXPECT_EQ(Read(path), damaged) << "a refused repository file was changed";

  Outcome salvage = Run({"salvage", "TNGREP", "Rescued"});
  EXPECT_EQ(salvage.exit, 0) << salvage.err;
  // The 9 objects and the class line of the first load are lost with the damaged region; only the
  // host from the second load is recovered.
  EXPECT_EQ(salvage.out,
            "salvaged 1 objects and 0 class properties from 2 records of TNGREP into Rescued; 1 "
            "damaged regions skipped\n");
  EXPECT_NE(salvage.err.find("tngrep.wvr: skipped "), std::string::npos) << salvage.err;
  // Salvage writes to Rescued alone and leaves the damaged source byte for byte as it was.
  EXPECT_EQ(Read(path), damaged);
  Outcome rescued = Run({"dump", "Rescued"});
  EXPECT_EQ(rescued.exit, 0) << rescued.err;
  EXPECT_EQ(rescued.out, "Host {00000077-0000-0000-0000-000000000000} name=\"later\"\n");
}

}  // namespace
}  // namespace zep::worldview
