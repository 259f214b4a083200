#include "host/command_line.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/discovery_agent.h"
#include "agent/schema_removal.h"
#include "host/builtin_resources.h"
#include "host/handles.h"
#include "host/registration.h"
#include "host/run_failure.h"
#include "host/service_host.h"
#include "platform/env.h"
#include "repository/connection.h"

#ifndef ZEP_VERSION
#define ZEP_VERSION "0.0.0"
#endif

namespace zep::host {

using platform::Env;
using platform::HResult;
using platform::Win32Error;

namespace {

enum class Option { kUnregServer, kRegServer, kService, kConfig, kUninstall };

struct OptionName {
  const char* name;
  Option option;
};

// Compared in this order against the whole rest of the line.
constexpr OptionName kOptions[] = {
    {"UnregServer", Option::kUnregServer}, {"RegServer", Option::kRegServer},
    {"Service", Option::kService},         {"Config", Option::kConfig},
    {"Uninstall", Option::kUninstall},
};

constexpr const char* kHelpWords[] = {"-h", "--help", "/?", "-?"};
constexpr const char* kVersionWord = "--version";
// The name one agent per machine claims.
constexpr const char* kInstanceName = "ZEPTNGAgent";

const char* NameOf(Option option) {
  for (const OptionName& known : kOptions)
    if (known.option == option) return known.name;
  return "";
}

// A closed standard stream leaves nobody to tell, so what these writes answer is not used.
void PrintError(const std::string& line) {
  (void)std::fprintf(stderr, "%s\n", line.c_str());
  (void)std::fflush(stderr);
}

// Where the registry is kept, for messages about it; nothing where it is the machine's.
std::string RegistryFileNote() {
  const std::string file = platform::RegistryFilePath();
  return file.empty() ? std::string() : "; the registry is the file " + file;
}

// The words of the line behind the program's path: blank-separated, a double-quoted
// stretch kept in its word.
std::vector<std::string> ArgumentsOf(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  if (!words.empty()) words.erase(words.begin());
  return words;
}

std::string UsageText() {
  std::string text =
      "ZEPTNGAgent " ZEP_VERSION
      ": keeps the WorldView repository in step with the servers the agent manager discovers.\n"
      "\n"
      "Usage: zeptngagent [-RegServer | -Service | -Config | -Uninstall | -UnregServer]\n"
      "       zeptngagent -h | --help | -? | /?   this text\n"
      "       zeptngagent --version               the version\n"
      "\n"
      "An option counts only as the last text on the line, behind - or /, in any letter case.\n"
      "Without one the program runs: under the service control manager when it is registered\n"
      "as a service, else as a plain process until it is stopped (Ctrl+C, SIGTERM).\n"
      "\n"
      "Options:\n"
      "  -RegServer    register as a COM local server (AppID entries, type library); the\n"
      "                program then runs as a plain process\n"
      "  -Service      the same, and register the service \"Tavix TNG-KOA AutoDiscovery\"\n"
      "                (automatic start)\n"
      "  -Config       stop the service, remove the managed systems from the repository,\n"
      "                then as -Service\n"
      "  -Uninstall    stop the service and remove the program's schema from the repository\n"
      "  -UnregServer  remove the registration, the service entry and the type library\n"
      "\n"
      "Exit codes:\n"
      "  0      done; a run that was stopped\n"
      "  2      not registered (no AppID entries)\n";
  for (const ExitCodeMeaning& code : kRunExitCodes) {
    char line[128];
    // The meanings are short texts of ours: the line fits.
    (void)std::snprintf(line, sizeof line, "  %-6u %s\n", code.code, code.meaning);
    text += line;
  }
  text +=
      "  128+N  a second termination signal N ended a run still starting\n"
      "  other  the registry or COM error of an option or of reading the registration; where\n"
      "         an exit status keeps 8 bits, the message on standard error names it in full\n"
      "\n"
      "Settings (registry, under HKEY_LOCAL_MACHINE):\n"
      "  ";
  text += repository::kRepositoryKey;
  text +=
      "\n"
      "    \"SQLServer\": the repository to open (else the client library's default)\n"
      "  ";
  text += agent::kScopeKey;
  text +=
      "\n"
      "    \"DiscoverAll\": 1 takes the scope from \"FullDiscovery\", else from\n"
      "    \"PartialDiscovery\"; each value of that sub-key names one repository class of hosts\n"
      "    \"AdmittedAccounts\": the accounts COM lets call in\n";
  if (const std::string file = platform::RegistryFilePath(); !file.empty())
    text += "Registry file: " + file + "\n";
  text += "Trace: " + platform::TraceFilePath() + "\n";
  return text;
}

// -h, --help, /?, -? and --version come before any option, so that asking never
// registers, unregisters or runs anything. True when one was there.
bool AnsweredQuestion(const std::string& line, int* exit_code) {
  const std::vector<std::string> words = ArgumentsOf(line);
  for (const std::string& word : words) {
    for (const char* help : kHelpWords) {
      if (platform::CompareNoCase(word.c_str(), help) != 0) continue;
      (void)std::fputs(UsageText().c_str(), stdout);
      (void)std::fflush(stdout);
      *exit_code = 0;
      return true;
    }
  }
  for (const std::string& word : words) {
    if (platform::CompareNoCase(word.c_str(), kVersionWord) != 0) continue;
    (void)std::puts("ZEPTNGAgent " ZEP_VERSION);
    (void)std::fflush(stdout);
    *exit_code = 0;
    return true;
  }
  return false;
}

bool RemoveSchema(int flag) {
  if (theHost.remove_schema) return theHost.remove_schema(flag);
  return agent::RemoveSchema(flag);
}

// The service form of the registration. A service entry that could not be made
// leaves the COM registration in place but must not end in exit code 0, or an
// installer would take the missing service for an installed one.
int RegisterAsService() {
  Win32Error install_error = platform::kErrorSuccess;
  const HResult result =
      RegisterHost(/*register_type_library=*/true, /*as_service=*/true, &install_error);
  if (result != platform::kSOk) return result;
  return static_cast<int>(install_error);
}

int RunOptionItself(Option option) {
  switch (option) {
    case Option::kUnregServer:
      return UnregisterHost();
    case Option::kRegServer:
      return RegisterHost(/*register_type_library=*/true, /*as_service=*/false);
    case Option::kService:
      return RegisterAsService();
    case Option::kConfig:
    case Option::kUninstall: {
      // Nothing is removed under a service that still runs: it would publish its
      // class again, and its entry would go with its process.
      Win32Error error = platform::kErrorSuccess;
      if (!StopInstalledService(&error)) return static_cast<int>(error);
      if (option == Option::kUninstall) {
        RemoveSchema(1);
        return 0;
      }
      RemoveSchema(0);
      return RegisterAsService();
    }
  }
  return 0;
}

// A failed option says so on standard error too: the message boxes name only the
// control manager's steps, and an installer may show neither.
int RunOption(Option option) {
  const int result = RunOptionItself(option);
  if (result != 0)
    PrintError(std::string("-") + NameOf(option) +
               " failed: " + ResultText(static_cast<std::int32_t>(result)) + RegistryFileNote());
  return result;
}

// The AppID keys could not be opened: the run ends with that error, and says which.
int RegistrationUnreadable(Win32Error error) {
  const std::string key = std::string("HKEY_CLASSES_ROOT\\") + kAppIdKey + "\\" + kAppIdText;
  if (error == platform::kErrorFileNotFound)
    PrintError("not registered: " + key +
               " is missing; register the program first with -Service, or with -RegServer to "
               "run it as a plain process");
  else
    PrintError("the registration cannot be read: opening " + key + " answered " +
               Win32ErrorText(error) + RegistryFileNote());
  return static_cast<int>(error);
}

// No option: the AppID entries decide how the host runs.
int RunClaimedHost() {
  // One agent per machine, before the run touches anything. A claim held by another
  // process is said by the run itself, so a service reports it to the control manager.
  std::string holder;
  const Win32Error claimed =
      Env::Current().instances->Claim(kInstanceName, &theHost.instance_claim, &holder);
  if (claimed != platform::kErrorSuccess && claimed != platform::kErrorAlreadyExists) {
    PrintError(holder);
    return static_cast<int>(kExitMachineFolder);
  }

  auto& registry = *Env::Current().registry;
  ScopedKey app_ids;
  Win32Error error =
      registry.OpenKey(platform::kHkeyClassesRoot, kAppIdKey, 0, platform::kKeyRead, app_ids.out());
  if (error != platform::kErrorSuccess) return RegistrationUnreadable(error);
  ScopedKey app_id;
  error = registry.OpenKey(app_ids.get(), kAppIdText, 0, platform::kKeyRead, app_id.out());
  if (error != platform::kErrorSuccess) return RegistrationUnreadable(error);

  if (claimed == platform::kErrorAlreadyExists)
    theHost.failure = {kExitAlreadyRunning, "another ZEPTNGAgent runs on this machine (" + holder +
                                                "); stop it before starting one again"};

  std::uint8_t data[kLocalServiceBufferSize];
  std::uint32_t size = sizeof(data);
  std::uint32_t type = 0;
  theHost.as_service = registry.QueryValue(app_id.get(), kLocalServiceValue, &type, data, &size) ==
                       platform::kErrorSuccess;
  StartHost();
  if (theHost.failure.exit_code != 0) return static_cast<int>(theHost.failure.exit_code);
  std::lock_guard<std::mutex> guard(theHost.status_lock);
  return static_cast<int>(theHost.status.win32_exit_code);
}

// However the run ends, the claim goes with it (a service has let go of it already).
int RunHostByRegistration() {
  const int exit_code = RunClaimedHost();
  theHost.instance_claim.reset();
  return exit_code;
}

}  // namespace

const char* FindNextOption(const char* text, const char* delimiters) {
  if (text == nullptr) return nullptr;
  for (const char* p = text; *p != '\0'; p = platform::NextChar(p)) {
    if (std::strchr(delimiters, *p) != nullptr) return platform::NextChar(p);
  }
  return nullptr;
}

int HostMain(platform::ModuleHandle instance) {
  InstallBuiltinResources();
  const std::string line = Env::Current().kernel->CommandLine();
  if (int answered = 0; AnsweredQuestion(line, &answered)) return answered;
  InitHost(instance, kServiceNameId);
  theHost.as_service = true;

  for (const char* rest = FindNextOption(line.c_str(), kOptionDelimiters); rest != nullptr;
       rest = FindNextOption(rest, kOptionDelimiters)) {
    for (const OptionName& known : kOptions) {
      if (platform::CompareNoCase(rest, known.name) == 0) return RunOption(known.option);
    }
  }
  return RunHostByRegistration();
}

}  // namespace zep::host
