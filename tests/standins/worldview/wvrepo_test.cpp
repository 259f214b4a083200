// The wvrepo tool as people run it: exit codes, messages, the dump and load round trip
// and the containment tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/case_label.h"
#include "platform/testing/temp_folder.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zep::worldview {
namespace {

using platform::testing::PrintTo;

// An exit of -1 means that the tool did not start or did not end by itself. It cannot be mistaken
// for a real exit code, which lies between 0 and 255.
struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the real program in a child process. All runs within a test share one temporary folder, so
// a repository made by one command is there for the next, while other tests do not see it.
class WvrepoTest : public ::testing::Test {
 protected:
  // Sends the tool's two output streams to files, waits for it to end and reads the files back.
  // Files need no reader while the tool runs, so long output cannot block it as a full pipe would.
  Outcome Run(std::vector<std::string> args) {
    std::string out_file = temp_.File("out.txt");
    std::string err_file = temp_.File("err.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each run reuses the same two files. O_TRUNC keeps a short output from being followed by the
    // rest of a longer one from an earlier run.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Points the tool at a machine folder of this test. The inherited entry of the same name is
    // left out below, because with two entries it would be uncertain which one the tool reads.
    std::vector<std::string> env_text{"ZEPTNG_MACHINE=" + temp_.File("machine")};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ZEPTNG_MACHINE=", 0) != 0) env_text.push_back(*e);
    // Holds pointers into env_text, so it is filled only once that vector is complete. A later
    // push_back could move the strings and leave the pointers dangling. The list ends with a null
    // pointer, as posix_spawn requires.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // The program's own path goes in as the first argument before any pointers into args are
    // taken, for the same reason.
    args.insert(args.begin(), ZEP_WVREPO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    // posix_spawn returns an error number rather than setting errno. On failure the caller gets
    // the untouched Outcome with exit -1.
    if (::posix_spawn(&pid, ZEP_WVREPO, &actions, nullptr, argv.data(), env.data()) != 0) return o;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool killed by a signal has no exit code and gives -1, so a crash fails every comparison
    // with an expected code.
    o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the wait, when the tool can write no more.
    o.out = Read(out_file);
    o.err = Read(err_file);
    return o;
  }

  // The stream is a temporary and closes at the end of its statement, so the text is on disk
  // before the path is handed to the tool.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(temp_.File(name), std::ios::binary) << text;
    return temp_.File(name);
  }

  // A file that is missing or empty gives an empty string. Binary mode keeps the bytes as they are
  // for exact comparison.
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

// Loads the picture, dumps it, loads the dump into a second repository and dumps that. Equal text
// shows that nothing is lost on the way and that the order of a dump does not depend on the order
// of loading.
TEST_F(WvrepoTest, DumpLoadsBackIntoAnotherRepositoryUnchanged) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  Outcome load = Run({"load", "TNGREP", Write("in.txt", kPicture)});
  ASSERT_EQ(load.exit, 0) << load.err;
  // The nine objects are two hosts, one Unispace, one Korvane, one BusinessView and four
  // Inclusions. The last line of the picture, which starts with @, is counted apart as the class
  // property.
  EXPECT_EQ(load.out, "loaded 9 objects and 1 class properties into TNGREP\n");
  Outcome dump = Run({"dump", "TNGREP"});
  ASSERT_EQ(dump.exit, 0);
  ASSERT_EQ(Run({"create", "Copy"}).exit, 0);
  ASSERT_EQ(Run({"load", "Copy", Write("dump.txt", dump.out)}).exit, 0);
  EXPECT_EQ(Run({"dump", "Copy"}).out, dump.out);
  // Class lines first, then objects by class: BusinessView, Inclusion, ...
  EXPECT_EQ(dump.out.rfind("@Korvane hWnd=int:4660 owner=\"Tavix\"\nBusinessView ", 0), 0u);
}

TEST_F(WvrepoTest, TreeShowsHostsThenTheBusinessView) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  ASSERT_EQ(Run({"load", "TNGREP", Write("in.txt", kPicture)}).exit, 0);
  Outcome tree = Run({"tree", "TNGREP"});
  ASSERT_EQ(tree.exit, 0) << tree.err;
  // The same line is expected twice, since the object is linked from both the Unispace and the
  // business view.
  const char* korvane =
      "Korvane \"KOA_srv1\" address=\"10.1.2.3\" severity=int:2 Launch_WParam=int:50462986 "
      "Launch_LParam=int:7\n";
  // Although it is printed twice, the managed system counts once. The object outside the tree is
  // srv2, which has no links. The picture holds four Inclusions, but one points to a uuid that no
  // object has, which leaves 3 links.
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
  // The label 1 matches the child_sequence_no of the Inclusion that joins these two objects.
  EXPECT_NE(dot.out.find("\"{00000005-0000-0000-0000-000000000000}\" -> "
                         "\"{00000004-0000-0000-0000-000000000000}\" [label=\"1\"];"),
            std::string::npos)
      << dot.out;
  EXPECT_EQ(dot.out.find("{00000002"), std::string::npos) << "an unlinked host is drawn";
}

// One command line that must fail. An argument "IN" stands for the path of a file holding the
// given text, so a case that uses it must set file: a null pointer cannot be turned into a string.
struct Failure {
  const char* label;
  std::vector<std::string> args;
  const char* file;  // written to in.txt when not null
  // The cases expect 1 when a repository or file cannot be created, found or read, 2 for a wrong
  // command line and 3 when the content of a load is refused.
  int exit;
  const char* message;
};

class WvrepoFails : public WvrepoTest, public ::testing::WithParamInterface<Failure> {};

// The repository already holds the picture, so the cases can collide with its name and its uuids.
// Only part of the error text is compared, but standard output must be empty: a failing command
// prints no partial result.
TEST_P(WvrepoFails, WithItsExitCodeAndAClearMessage) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  ASSERT_EQ(Run({"load", "TNGREP", Write("first.txt", kPicture)}).exit, 0);
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args)
    if (a == "IN") a = Write("in.txt", GetParam().file);
  Outcome o = Run(args);
  EXPECT_EQ(o.exit, GetParam().exit) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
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
        Failure{"LoadOfADuplicateUuid",
                {"load", "TNGREP", "IN"},
                "Host {00000007-0000-0000-0000-000000000000}\n"
                "Host {00000001-0000-0000-0000-000000000000}\n",
                3,
                "line 2: an object with uuid {00000001-0000-0000-0000-000000000000} exists"},
        Failure{"LoadOfAMissingFile",
                {"load", "TNGREP", "/nonexistent/file"},
                nullptr,
                1,
                "cannot read"},
        Failure{"UnknownCommand", {"frobnicate", "TNGREP"}, nullptr, 2, "usage"},
        Failure{"DumpWithoutAName", {"dump"}, nullptr, 2, "usage"},
        Failure{"DumpWithAnExtraArgument", {"dump", "TNGREP", "extra"}, nullptr, 2, "usage"}));

// Here the two lines clash with each other, not with the repository. The first is valid alone and
// would show up in the dump if lines were stored as they are read.
TEST_F(WvrepoTest, ARefusedLoadLoadsNothing) {
  ASSERT_EQ(Run({"create", "TNGREP"}).exit, 0);
  std::string file = Write("in.txt",
                           "Host {00000001-0000-0000-0000-000000000000}\n"
                           "Host {00000001-0000-0000-0000-000000000000}\n");
  EXPECT_EQ(Run({"load", "TNGREP", file}).exit, 3);
  EXPECT_EQ(Run({"dump", "TNGREP"}).out, "");
}

}  // namespace
}  // namespace zep::worldview
