// A run that cannot do its job ends with one of these exit codes and says why in one
// line. Under the control manager the code is the service-specific exit code of the
// stopped report. They stay clear of the registry errors a run can end with (2 for a
// program never registered) and of 128 + a signal number.
#pragma once

#include <cstdint>
#include <string>

#include "agent/start_report.h"

namespace zep::host {

inline constexpr std::uint32_t kExitAlreadyRunning = 10;
inline constexpr std::uint32_t kExitMachineFolder = 11;
inline constexpr std::uint32_t kExitClientLibrary = 12;
inline constexpr std::uint32_t kExitRepositoryOpen = 13;
inline constexpr std::uint32_t kExitRepositoryRefused = 14;
inline constexpr std::uint32_t kExitAgentManager = 15;
inline constexpr std::uint32_t kExitNoScope = 16;
inline constexpr std::uint32_t kExitScopeUnreadable = 17;
inline constexpr std::uint32_t kExitAgentStart = 18;

struct ExitCodeMeaning {
  std::uint32_t code;
  const char* meaning;
};
// Every code above, for the usage text.
extern const ExitCodeMeaning kRunExitCodes[9];

struct RunFailure {
  std::uint32_t exit_code = 0;  // 0: the run did its job
  std::string message;
};

// "error 1016 (the registry cannot be read or written)": a Win32 error, named in full.
std::string Win32ErrorText(std::uint32_t error);
// "0x80040154 (class not registered)".
std::string HResultText(std::int32_t result);
// An option's or a registry open's result: an HRESULT when negative, else a Win32 error.
std::string ResultText(std::int32_t result);

// The failure a start report names, with the next step where there is one.
RunFailure DescribeStartFailure(const agent::StartReport& report);

// The line a plain process writes for each failed attempt to reach the agent manager.
std::string RetryLine(int attempt, int attempts, std::int32_t result);

}  // namespace zep::host
