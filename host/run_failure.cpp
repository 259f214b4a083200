#include "host/run_failure.h"

#include <cstdio>

#include "agent/discovery_agent.h"
#include "platform/env.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/wv_api.h"

namespace zep::host {

using agent::StartFailure;

const ExitCodeMeaning kRunExitCodes[9] = {
    {kExitAlreadyRunning, "another agent runs on this machine"},
    {kExitMachineFolder, "the machine folder is unusable"},
    {kExitClientLibrary, "the repository client library is missing or lacks an operation"},
    {kExitRepositoryOpen, "the repository cannot be opened"},
    {kExitRepositoryRefused, "the repository refused a step of the start"},
    {kExitAgentManager, "the agent manager cannot be created or reached"},
    {kExitNoScope, "no discovery scope in the registry"},
    {kExitScopeUnreadable, "the discovery scope cannot be read"},
    {kExitAgentStart, "the agent cannot be started"},
};

namespace {

struct Named {
  std::uint32_t code;
  const char* text;
};

// The codes this program meets; others are named by their number alone.
constexpr Named kWin32Errors[] = {
    {2, "not found"},
    {3, "the path is not found"},
    {5, "access denied"},
    {29, "the device cannot be written"},
    {126, "the module is not found"},
    {127, "the procedure is not found"},
    {183, "it exists already"},
    {193, "not a valid library for this system"},
    {234, "a value's name or data is too long"},
    {1009, "the registry is corrupt"},
    {1016, "the registry cannot be read or written"},
    {1060, "the service is not installed"},
    {1072, "the service is marked for deletion"},
    {1073, "the service exists already"},
};

constexpr Named kHResults[] = {
    {0x80004001u, "not implemented"},
    {0x8002801Cu, "the type library cannot be registered"},
    {0x80040202u, "the connection cannot be made"},
    {0x80004002u, "no such interface"},
    {0x80004003u, "invalid pointer"},
    {0x80004005u, "unspecified failure"},
    {0x8000FFFFu, "catastrophic failure"},
    {0x80040154u, "class not registered"},
    {0x800401F0u, "COM is not initialised"},
    {0x80080005u, "server execution failed"},
    {0x8007000Eu, "out of memory"},
    {0x80070057u, "invalid argument"},
    {0x800706BAu, "the RPC server is unavailable"},
};

const char* Lookup(const Named* table, std::size_t size, std::uint32_t code) {
  for (std::size_t i = 0; i < size; ++i)
    if (table[i].code == code) return table[i].text;
  return nullptr;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ProgramFolder() {
  const std::string path = platform::Env::Current().kernel->ModuleFileName();
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const std::string kRepositoryNameSetting = std::string("HKEY_LOCAL_MACHINE\\") +
                                           repository::kRepositoryKey + " value \"" +
                                           repository::kRepositoryValue + "\"";

RunFailure Failure(std::uint32_t code, std::string message) { return {code, std::move(message)}; }

}  // namespace

std::string Win32ErrorText(std::uint32_t error) {
  std::string text = "error " + std::to_string(error);
  if (const char* name = Lookup(kWin32Errors, std::size(kWin32Errors), error))
    text += std::string(" (") + name + ")";
  return text;
}

std::string HResultText(std::int32_t result) {
  const auto code = static_cast<std::uint32_t>(result);
  char hex[16];
  (void)std::snprintf(hex, sizeof hex, "0x%08X", code);  // 10 characters
  const char* name = Lookup(kHResults, std::size(kHResults), code);
  // A Win32 error carried as an HRESULT reads as that error.
  if (name == nullptr && (code & 0xFFFF0000u) == 0x80070000u)
    name = Lookup(kWin32Errors, std::size(kWin32Errors), code & 0xFFFFu);
  return name != nullptr ? std::string(hex) + " (" + name + ")" : std::string(hex);
}

std::string ResultText(std::int32_t result) {
  return result < 0 ? HResultText(result) : Win32ErrorText(static_cast<std::uint32_t>(result));
}

RunFailure DescribeStartFailure(const agent::StartReport& report) {
  const std::string library = wv::kClientLibraryName;
  const std::string code = "code " + std::to_string(report.code);
  switch (report.failure) {
    case StartFailure::kClientLibrary:
      return Failure(kExitClientLibrary,
                     "the repository client library " + library + " cannot be loaded, " +
                         Win32ErrorText(static_cast<std::uint32_t>(report.code)) +
                         "; put it beside the program in " + ProgramFolder());
    case StartFailure::kClientOperation:
      return Failure(kExitClientLibrary, "the repository client library " + library +
                                             " lacks the operation of ordinal " +
                                             std::to_string(report.code) +
                                             "; it is not the library this program needs");
    case StartFailure::kApplication:
      return Failure(kExitRepositoryOpen,
                     "the repository client library refused to register the application " +
                         Quoted(repository::kApplicationId) + " (" + code + ")");
    case StartFailure::kDefaultRepository:
      return Failure(kExitRepositoryOpen,
                     "no repository to open: none is named in " + kRepositoryNameSetting +
                         " and the client library has no default repository (" + code +
                         "); name one there");
    case StartFailure::kRepositoryOpen:
      return Failure(kExitRepositoryOpen,
                     "the repository " + Quoted(report.subject) + " cannot be opened (" + code +
                         "); check that it exists, or name another in " + kRepositoryNameSetting);
    case StartFailure::kSubscription:
      return Failure(kExitRepositoryRefused,
                     "the repository " + Quoted(report.subject) +
                         " refused the subscription to its notifications (" + code + ")");
    case StartFailure::kBusinessView:
      return Failure(kExitRepositoryRefused,
                     std::string("the business view ") + Quoted(repository::kBusinessViewName) +
                         " cannot be made in the repository " + Quoted(report.subject));
    case StartFailure::kNotifyWindow:
      return Failure(kExitRepositoryRefused,
                     "the repository " + Quoted(report.subject) +
                         " refused to deliver its notifications to the agent's window (" + code +
                         ")");
    case StartFailure::kAgentManagerCreate:
      return Failure(kExitAgentManager, "the agent manager cannot be created after " +
                                            std::to_string(agent::kAgentManagerAttempts) +
                                            " attempts, " + HResultText(report.code) +
                                            "; register it (see README)");
    case StartFailure::kAgentManagerAttach:
      return Failure(kExitAgentManager, "the agent manager did not take the agent after " +
                                            std::to_string(agent::kAgentManagerAttempts) +
                                            " attempts, " + HResultText(report.code));
    case StartFailure::kScopeMissing:
      return Failure(kExitNoScope, "no discovery scope: " + report.subject +
                                       " is missing; see README (discovery scope)");
    case StartFailure::kScopeUnreadable:
      return Failure(kExitScopeUnreadable,
                     "the discovery scope " + report.subject + " cannot be read, " +
                         Win32ErrorText(static_cast<std::uint32_t>(report.code)) +
                         (report.code == static_cast<std::int32_t>(platform::kErrorMoreData)
                              ? "; a class name has at most 255 characters"
                              : ""));
    case StartFailure::kWindow:
      return Failure(kExitAgentStart, "the agent's window cannot be made");
    case StartFailure::kStopped:
      return {};
    case StartFailure::kNone:
      break;
  }
  return Failure(kExitAgentStart, "the agent did not start");
}

std::string RetryLine(int attempt, int attempts, std::int32_t result) {
  std::string line = "the agent manager is not reached, attempt " + std::to_string(attempt + 1) +
                     " of " + std::to_string(attempts) + ", " + HResultText(result);
  if (attempt + 1 < attempts)
    line += "; next attempt in " + std::to_string(agent::kAgentManagerRetryMs / 1000) + " s";
  return line;
}

}  // namespace zep::host
