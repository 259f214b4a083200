// Why the agent's start ended without a running agent, in terms the host can put into
// words: which step failed, the code it answered and what it concerned. The host also
// hands in who hears of each failed attempt to reach the agent manager.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zep::agent {

enum class StartFailure {
  kNone,
  kWindow,              // the hidden window could not be made
  kClientLibrary,       // the client library cannot be loaded; code: the loader's error
  kClientOperation,     // the library lacks an operation; code: its ordinal
  kApplication,         // the library refused the application registration; code: its result
  kDefaultRepository,   // no default repository to fall back on; code: the library's result
  kRepositoryOpen,      // subject: the repository's name; code: the library's result
  kSubscription,        // subject: the repository; code: the library's result
  kBusinessView,        // subject: the repository
  kNotifyWindow,        // subject: the repository; code: the library's result
  kAgentManagerCreate,  // code: the HRESULT of the last creation
  kAgentManagerAttach,  // code: the HRESULT of the last hand-over of the sink
  kScopeMissing,        // subject: the registry key; code: the registry's error
  kScopeUnreadable,     // subject: the registry key; code: the registry's error
  kStopped,             // a stop request ended the start: no fault
};

struct StartReport {
  StartFailure failure = StartFailure::kNone;
  std::int32_t code = 0;
  std::string subject;
  // After each failed attempt to hand the sink to the agent manager, before its wait:
  // the attempt (from 0), the number of attempts in all and the attempt's HRESULT.
  std::function<void(int attempt, int attempts, std::int32_t result)> on_retry;

  void Fail(StartFailure why, std::int32_t result, std::string about = {}) {
    failure = why;
    code = result;
    subject = std::move(about);
  }
};

}  // namespace zep::agent
