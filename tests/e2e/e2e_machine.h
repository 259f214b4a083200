// One machine for an end-to-end test: a fresh machine folder with the program and the
// stand-in agent manager registered, a discovery scope, a repository of the embedded
// repository, the servers file, and the program run as a process of its own. Nothing here
// replaces a piece of the system: the files are the ones the real parts read and write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "standins/worldview/store.h"

namespace zep::e2e {

using namespace std::chrono_literals;
using worldview::Object;
using worldview::Uuid;

// The default repository of the embedded repository, which the agent opens when no
// repository name is configured.
inline constexpr const char* kRepository = "TNGREP";
inline constexpr const char* kWindowsClass = "Windows_NT_Server";
inline constexpr const char* kUnixClass = "Unix_Server";
// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr std::chrono::milliseconds kPatience = 20s;

// Polls until `done` answers true or the patience runs out; true when it did.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience);

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The exit code of a process of the test that ended, -1 for an end by a signal; nothing
// while it runs. A process that ended is reaped.
std::optional<int> Reaped(pid_t pid);

// Runs a program of the build with the test's environment, its output going to `log`.
// Answers its exit code, or -1 when it could not run or did not end within the patience.
int RunProgram(const std::vector<std::string>& argv, const std::string& log);

// --- what the repository holds ----------------------------------------------------------

std::optional<std::string> TextOf(const Object& object, const char* property);
std::optional<std::int32_t> IntOf(const Object& object, const char* property);
std::optional<Uuid> UuidOf(const Object& object, const char* property);
std::string UuidText(const Uuid& uuid);

// The whole repository as one reading of its file.
struct Snapshot {
  std::vector<worldview::ObjectPtr> objects;
  std::vector<worldview::ClassDefinition> classes;

  // The answers point into the snapshot, so it must outlive them: none from a temporary.
  std::vector<const Object*> OfClass(const std::string& class_name) const&;
  const Object* Find(const Uuid& uuid) const&;
  // The one object of the class whose property has the text (null when none; the test
  // fails when there are several).
  const Object* Only(const std::string& class_name, const char* property,
                     const std::string& text) const&;
  const Object* ManagedSystemAt(const std::string& address) const& {
    return Only("Korvane", "address", address);
  }
  // Inclusion objects whose child (or parent) is the object with that uuid.
  std::vector<const Object*> LinksTo(const Uuid& child) const&;
  std::vector<const Object*> LinksFrom(const Uuid& parent) const&;
  // The parent of the one link of the object under a parent of that class.
  const Object* ParentOfClass(const Uuid& child, const std::string& parent_class) const&;
  const worldview::ClassDefinition* Class(const std::string& name) const&;

  std::vector<const Object*> OfClass(const std::string&) const&& = delete;
  const Object* Find(const Uuid&) const&& = delete;
  const Object* Only(const std::string&, const char*, const std::string&) const&& = delete;
  const Object* ManagedSystemAt(const std::string&) const&& = delete;
  std::vector<const Object*> LinksTo(const Uuid&) const&& = delete;
  std::vector<const Object*> LinksFrom(const Uuid&) const&& = delete;
  const Object* ParentOfClass(const Uuid&, const std::string&) const&& = delete;
  const worldview::ClassDefinition* Class(const std::string&) const&& = delete;
};

// --- the machine --------------------------------------------------------------------------

// A host object of a scope class, as an object line of the repository's text format.
struct Host {
  std::string class_name;
  std::string name;
  std::string label;
  std::string address;
};

class Machine {
 public:
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& path() const { return folder_.path(); }
  std::string File(const std::string& name) const { return folder_.File(name); }

  // zeptngagent -RegServer and agentmgr-register, as an installer runs them; the agent
  // manager looks at the servers file every 50 ms.
  void Register();
  // Knobs of the stand-in agent manager ("name value" lines), beside the servers poll.
  void WriteAgentManagerKnobs(const std::string& lines);
  // "PartialDiscovery" (or "FullDiscovery") with these classes, "DiscoverAll" to match.
  void WriteScope(const std::vector<std::string>& classes, bool discover_all = false);
  // Creates the default repository and loads the hosts (with fresh uuids) and the extra
  // object lines, as one change.
  void LoadRepository(const std::vector<Host>& hosts, const std::string& extra_lines = "");
  // Adds object lines to the existing repository.
  void LoadObjects(const std::string& lines);
  // Replaces the servers file in one step. Lines: "address status launch-value".
  void WriteServers(const std::vector<std::string>& lines);

  Snapshot Repository() const;
  // The launch log of the agent manager, line by line.
  std::vector<std::string> LaunchLog() const;

 private:
  platform::testing::ScopedMachineFolder folder_;
  int next_uuid_ = 1;
};

// zeptngagent run as a plain process on the machine, with its output kept in the folder.
class AgentProcess {
 public:
  explicit AgentProcess(const Machine& machine) : machine_(machine) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // A process still running at the end of a test is killed.
  ~AgentProcess();

  void Start(const std::vector<std::string>& options = {});
  // SIGTERM, then the exit code (-1 when it did not end within the patience, or ended by
  // a signal; it is killed then).
  int Stop();
  // Waits for the process to end by itself; its exit code as Stop gives it.
  int Wait();
  // SIGKILL, and waits for the end.
  void Kill();
  bool Running();
  // What the program wrote so far.
  std::string Output() const;

 private:
  int Reap(std::chrono::milliseconds patience);

  const Machine& machine_;
  pid_t pid_ = -1;
};

}  // namespace zep::e2e
