// The process's one connection to the repository, and the rule by which queries wait
// for a busy repository.
#pragma once

#include <string>
#include <utility>

#include "repository/wv_api.h"

namespace zep::repository {

inline constexpr char kApplicationId[] = "ZEP_V_1_1";
inline constexpr char kRepositoryKey[] =
    "SOFTWARE\\ComputerAssociates\\CA-Unicenter/TNG\\WorldView\\Services\\ZepTngServ";
inline constexpr char kRepositoryValue[] = "SQLServer";
// Registry buffer for the configured name, terminator included.
inline constexpr std::uint32_t kRepositoryNameBufferSize = 256;
// The default repository's name: 30 characters and the terminator.
inline constexpr std::size_t kDefaultRepositoryBufferSize = 31;
inline constexpr std::uint32_t kBusyRetryMilliseconds = 1000;

// The step at which Connect failed, and for a client library that cannot be used why.
enum class ConnectStep { kNone, kLibrary, kRegister, kDefaultRepository, kOpen };
struct ConnectFailure {
  ConnectStep step = ConnectStep::kNone;
  wv::BindFailure library;
};

class RepositoryConnection {
 public:
  RepositoryConnection() = default;
  // Releases the name only; closing is always an explicit Disconnect.
  virtual ~RepositoryConnection() = default;

  // Registers the application, chooses the repository (configured, else the default)
  // and opens it. 0 when open; otherwise the code of the step that failed, and the
  // application registration has been released again (it is never left behind).
  // When no client library is bound yet, binds it first; a library that cannot be
  // bound answers wv::kLibraryNotLoaded or wv::kEntryMissing. `failure`, when given,
  // learns the step that failed.
  wv::Result Connect(ConnectFailure* failure = nullptr);
  // Ends the application registration first when `end_application`, then closes the
  // repository; answers the close's code. The fields are passed by address.
  wv::Result Disconnect(bool end_application);
  // The configured repository name; empty when none is configured or it cannot be read.
  std::string ReadRepositoryName();

  wv::Handle application_handle = 0;
  wv::Handle repository_handle = 0;
  std::string repository_name;
};

// The process's connection. Defined together with theBusinessView, which is
// constructed first.
extern RepositoryConnection theConnection;

// Waits kBusyRetryMilliseconds through the platform's kernel. Used between the
// attempts of a query that repeats while the repository is busy. False when the wait
// ended because the process stops.
bool WaitForBusyRepository();

// Runs `query` (a callable answering a wv::Result) until it answers something other
// than busy (61 or 12), waiting one second between attempts, without limit, unless the
// process stops: then the busy answer is the result, and callers treat it as a failure.
template <class Query>
wv::Result RetryWhileBusy(Query&& query) {
  for (;;) {
    const wv::Result result = query();
    if (!wv::IsBusy(result)) return result;
    if (!WaitForBusyRepository()) return result;
  }
}

}  // namespace zep::repository
