// The process's two repository objects at exit: destroying theConnection and
// theBusinessView makes no call to the client library, whether the repository is still
// open or was closed before. Run as `repository_exit_check open|closed`; the process
// ends with status 3 when the library is called during its exit.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fake_registry.h"
#include "platform/env.h"
#include "platform/testing/fake_uuid_source.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/testing/recording_library.h"

namespace {

using zep::wv::testing::Answer;
using zep::wv::testing::Call;
using zep::wv::testing::RecordingLibrary;

int Run(const std::string& state) {
  using zep::repository::theBusinessView;
  using zep::repository::theConnection;
  zep::repository::testing::FakeRegistry registry;
  registry.value = "Repo1";
  zep::platform::testing::FakeUuidSource uuids;
  zep::platform::Env replacement;
  replacement.registry = &registry;
  replacement.uuids = &uuids;
  zep::platform::ScopedEnv scoped(replacement);
  if (theConnection.Connect() != zep::wv::kOk) return 4;
  if (!theBusinessView.EnsureBusinessView(theConnection.repository_handle)) return 5;
  if (state == "closed") theConnection.Disconnect(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string state = argc > 1 ? argv[1] : "";
  if (state != "open" && state != "closed") {
    std::fprintf(stderr, "usage: %s open|closed\n", argv[0]);
    return 2;
  }
  // Bound until the process has ended, past the destruction of the static objects.
  static RecordingLibrary* const library = new RecordingLibrary;
  if (const int failed = Run(state); failed != 0) {
    std::fprintf(stderr, "setting up the %s connection failed (%d)\n", state.c_str(), failed);
    return failed;
  }
  if (library->LiveLists() != 0) return 6;
  for (const std::uint16_t ordinal : zep::wv::kOrdinals) {
    library->SetResponder(ordinal, [](const Call& call) -> std::optional<Answer> {
      std::fprintf(stderr, "%s called at process exit\n", call.ToString().c_str());
      std::_Exit(3);
    });
  }
  return 0;
}
