/*
 * Runs the real programs as child processes and gives the tests access to the files they share
 * with them. A test prepares the machine by registering the programs, writing the scope and
 * loading a repository, then starts the agent, changes the servers file and reads the results
 * back. Nothing is exchanged in memory: commands travel as files, options and signals, results as
 * the repository, logs and exit codes. Since the agent works in its own time, tests poll through
 * WaitFor. Failed steps are reported as test failures, or as -1 where a process is concerned.
 */
#include "tests/e2e/e2e_machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/portable/registry_tools.h"
#include "standins/worldview/object_text.h"

// POSIX leaves it to the program to declare this variable. It is handed to each child, which so
// inherits the environment of the test.
extern char** environ;

namespace zep::e2e {

namespace {

std::string RepositoryFolderOf(const std::string& machine) { return machine + "/worldview"; }

// Starts argv[0] and returns its process id, or -1 if it could not be started. argv must not be
// empty, and the program is taken as a path without a search through PATH.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending lets several runs share one log, such as both registrations or an agent that is
  // restarted.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions are carried out in the order they were added, so standard output already is the
  // log when standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. The cast is there because
  // posix_spawn takes non-const pointers.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

int WaitForExit(pid_t pid, std::chrono::milliseconds patience) {
  std::optional<int> code;
  // Reaped collects the process, so its code must be kept when it first appears; asking again
  // would give -1.
  WaitFor([&] { return (code = Reaped(pid)).has_value(); }, patience);
  // If time runs out, the process is killed and then waited for without a limit, so it neither
  // runs on into the next test nor stays behind as a zombie.
  if (code) return *code;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

std::string ObjectLine(const std::string& class_name, int n, const std::string& properties) {
  char uuid[48];
  // The number fills the last group as twelve hexadecimal digits, so n = 10 ends in 00000000000A.
  // Different numbers therefore give different uuids.
  std::snprintf(uuid, sizeof uuid, "{E2E00000-0000-4000-8000-%012X}", n);
  return class_name + " " + uuid + " " + properties + "\n";
}

void LoadText(const std::string& machine, const std::string& text) {
  worldview::ObjectText parsed;
  std::string error;
  ASSERT_TRUE(worldview::ParseObjectText(text, &parsed, &error)) << error << "\n" << text;
  wv::Result result = 0;
  auto store = worldview::Store::Open(RepositoryFolderOf(machine), kRepository, &result, &error);
  ASSERT_NE(store, nullptr) << error;
  std::size_t failed = 0;
  ASSERT_EQ(store->Load(parsed.objects, parsed.class_properties, &failed, &error), wv::kOk)
      << error;
}

const worldview::StoredProperty* Property(const Object& object, const char* property) {
  return object.Find(worldview::Fold(property));
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Asks without blocking: no value means the process still runs, otherwise the result is its exit
// code, or -1 if a signal ended it or there is no such child to wait for.
std::optional<int> Reaped(pid_t pid) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == 0) return std::nullopt;
  if (done != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The condition is tested before the clock, so it is tried at least once even with no patience,
// and once more after the last sleep. The steady clock keeps the limit right when the system time
// is changed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int RunProgram(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  return WaitForExit(pid, kPatience);
}

std::optional<std::string> TextOf(const Object& object, const char* property) {
  const worldview::StoredProperty* p = Property(object, property);
  // A property of another type counts as absent, so a test expecting text also fails when the
  // agent wrote the right value with the wrong type. IntOf and UuidOf follow the same rule.
  if (p == nullptr || p->type != wv::kTypeText) return std::nullopt;
  return p->ToValue().bytes;
}

std::optional<std::int32_t> IntOf(const Object& object, const char* property) {
  const worldview::StoredProperty* p = Property(object, property);
  if (p == nullptr || p->type != wv::kTypeInteger) return std::nullopt;
  return p->ToValue().AsInteger();
}

std::optional<Uuid> UuidOf(const Object& object, const char* property) {
  const worldview::StoredProperty* p = Property(object, property);
  if (p == nullptr || p->type != wv::kTypeUuid) return std::nullopt;
  return p->ToValue().AsUuid();
}

std::string UuidText(const Uuid& uuid) { return worldview::UuidToText(uuid); }

// The pointers belong to the snapshot and are valid only as long as it lives; this holds for the
// other lookups too.
std::vector<const Object*> Snapshot::OfClass(const std::string& class_name) const& {
  std::vector<const Object*> out;
  for (const auto& object : objects)
    if (worldview::EqualNoCase(object->class_name(), class_name)) out.push_back(object.get());
  return out;
}

const Object* Snapshot::Find(const Uuid& uuid) const& {
  for (const auto& object : objects)
    if (object->uuid() == uuid) return object.get();
  return nullptr;
}

// Returns nullptr if nothing matches. A second match is recorded as a test failure and the first
// one is returned, so the caller can go on.
const Object* Snapshot::Only(const std::string& class_name, const char* property,
                             const std::string& text) const& {
  const Object* found = nullptr;
  for (const Object* object : OfClass(class_name)) {
    if (TextOf(*object, property) != text) continue;
    if (found != nullptr) {
      ADD_FAILURE() << "more than one " << class_name << " with " << property << " " << text;
      break;
    }
    found = object;
  }
  return found;
}

std::vector<const Object*> Snapshot::LinksTo(const Uuid& child) const& {
  std::vector<const Object*> out;
  for (const Object* link : OfClass("Inclusion"))
    if (UuidOf(*link, "child_uuid") == child) out.push_back(link);
  return out;
}

std::vector<const Object*> Snapshot::LinksFrom(const Uuid& parent) const& {
  std::vector<const Object*> out;
  for (const Object* link : OfClass("Inclusion"))
    if (UuidOf(*link, "parent_uuid") == parent) out.push_back(link);
  return out;
}

// Follows a link upwards by its parent_class. The result is nullptr both when there is no such
// link and when the link names an object that is not in the snapshot.
const Object* Snapshot::ParentOfClass(const Uuid& child, const std::string& parent_class) const& {
  const Object* parent = nullptr;
  for (const Object* link : LinksTo(child)) {
    if (TextOf(*link, "parent_class") != parent_class) continue;
    if (parent != nullptr) {
      ADD_FAILURE() << "two links under a " << parent_class << " for " << UuidText(child);
      break;
    }
    const std::optional<Uuid> uuid = UuidOf(*link, "parent_uuid");
    parent = uuid ? Find(*uuid) : nullptr;
  }
  return parent;
}

const worldview::ClassDefinition* Snapshot::Class(const std::string& name) const& {
  for (const auto& definition : classes)
    if (worldview::EqualNoCase(definition.name, name)) return &definition;
  return nullptr;
}

Machine::Machine() { WriteAgentManagerKnobs(""); }

void Machine::WriteAgentManagerKnobs(const std::string& lines) {
  // The file is replaced whole, so settings from an earlier call are dropped while the short
  // polling interval stays. The temporary stream closes at the end of the statement, which puts
  // the text on disk before an agent is started.
  std::ofstream(File("agentmgr.knobs"), std::ios::trunc) << "poll_ms 50\n" << lines;
}

void Machine::Register() {
  const std::string log = File("install.log");
  ASSERT_EQ(RunProgram({ZEP_E2E_AGENT, "-RegServer"}, log), 0) << ReadFile(log);
  ASSERT_EQ(RunProgram({ZEP_E2E_AGENTMGR_REGISTER}, log), 0) << ReadFile(log);
}

void Machine::WriteScope(const std::vector<std::string>& classes, bool discover_all) {
  platform::Registry& registry = *platform::Env::Current().registry;
  const std::string root = "SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng";
  platform::RegKey key = 0;
  ASSERT_EQ(
      registry.CreateKey(platform::kHkeyLocalMachine, root.c_str(), platform::kKeyAllAccess, &key),
      platform::kErrorSuccess);
  const std::uint32_t all = discover_all ? 1 : 0;
  // The number is stored with its lowest byte first, so 1 becomes 1, 0, 0, 0.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(all), 0, 0, 0};
  ASSERT_EQ(registry.SetValue(key, "DiscoverAll", platform::kRegDword, bytes, 4),
            platform::kErrorSuccess);
  registry.CloseKey(key);
  // The classes go under the key that matches the flag, as values numbered from one: class1,
  // class2 and so on.
  const std::string scope = root + (discover_all ? "\\FullDiscovery" : "\\PartialDiscovery");
  for (std::size_t i = 0; i < classes.size(); ++i)
    ASSERT_EQ(platform::portable::SetTextValue(registry, platform::kHkeyLocalMachine, scope,
                                               "class" + std::to_string(i + 1), classes[i]),
              platform::kErrorSuccess);
}

void Machine::LoadRepository(const std::vector<Host>& hosts, const std::string& extra_lines) {
  std::string detail;
  ASSERT_EQ(worldview::Store::CreateFile(RepositoryFolderOf(path()), kRepository, &detail), wv::kOk)
      << detail;
  std::string text;
  // The counter belongs to the machine and moves on with each host, so a later call does not give
  // out the same uuids again.
  for (const Host& host : hosts)
    text += ObjectLine(host.class_name, next_uuid_++,
                       "name=\"" + host.name + "\" label=\"" + host.label + "\" address=\"" +
                           host.address + "\" address_type=int:1");
  text += extra_lines;
  LoadText(path(), text);
}

void Machine::LoadObjects(const std::string& lines) { LoadText(path(), lines); }

void Machine::WriteServers(const std::vector<std::string>& lines) {
  const std::string target = File("servers.txt");
  {
    // The list is written beside the real file and then renamed over it, so an agent polling at
    // that moment reads the old list or the new one, not half of one. The inner block closes the
    // stream before the rename; otherwise lines could still be in its buffer.
    std::ofstream out(target + ".new", std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }
  ASSERT_EQ(std::rename((target + ".new").c_str(), target.c_str()), 0);
}

// Opens the repository file anew on each call, also while the agent is running, so the result is a
// picture of that moment and does not follow later changes.
Snapshot Machine::Repository() const {
  Snapshot snapshot;
  wv::Result result = 0;
  std::string detail;
  auto store = worldview::Store::Open(RepositoryFolderOf(path()), kRepository, &result, &detail);
  if (store == nullptr) {
    ADD_FAILURE() << "the repository does not open: " << detail;
    return snapshot;
  }
  snapshot.objects = store->AllObjects(&detail);
  snapshot.classes = store->ClassDefinitions(&detail);
  return snapshot;
}

std::vector<std::string> Machine::LaunchLog() const {
  std::vector<std::string> lines;
  // A log that does not exist reads as empty text and gives no lines, so no launch yet is not an
  // error.
  std::istringstream in(ReadFile(File("launch.log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A test that ends early through a failed assertion would otherwise leave its agent running.
AgentProcess::~AgentProcess() {
  if (pid_ > 0) Kill();
}

void AgentProcess::Start(const std::vector<std::string>& options) {
  // A negative id means that no process is held. Starting over a running one would lose its id,
  // and nothing could stop it any more.
  ASSERT_LT(pid_, 0) << "the agent runs already";
  std::vector<std::string> argv{ZEP_E2E_AGENT};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_ = Spawn(argv, machine_.File("agent.log"));
  ASSERT_GT(pid_, 0) << "zeptngagent did not start";
}

int AgentProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return Reap(kPatience);
}

int AgentProcess::Wait() {
  if (pid_ <= 0) return -1;
  return Reap(kPatience);
}

void AgentProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(kPatience);
}

// Finding the process ended also collects it, and its exit code is dropped here. Stop or Wait
// called afterwards return -1.
bool AgentProcess::Running() {
  if (pid_ <= 0) return false;
  if (Reaped(pid_)) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string AgentProcess::Output() const { return ReadFile(machine_.File("agent.log")); }

int AgentProcess::Reap(std::chrono::milliseconds patience) {
  const int code = WaitForExit(pid_, patience);
  // The system may give the number to another process once this one is collected, so it is cleared
  // to keep later signals from hitting a stranger. It also allows the next Start.
  pid_ = -1;
  return code;
}

}  // namespace zep::e2e
