/*
 * Writes files for tests and wraps the manager's FindServer so that its out pointer becomes an
 * owning ComRef.
 */
#include "tests/standins/agentmgr/test_support.h"

#include <fstream>

namespace zep::agentmgr::testing {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ComRef<agent::IServerDescription> FindServer(agent::IAgentManager& manager,
                                             const std::string& address) {
  platform::BstrOwner text(address);
  agent::IServerDescription* server = nullptr;
  if (manager.FindServer(text.get(), &server) != platform::kSOk) {
    // Should a pointer come with a code other than S_OK, releasing it here keeps the reference
    // from leaking.
    if (server != nullptr) server->Release();
    return ComRef<agent::IServerDescription>();
  }
  return ComRef<agent::IServerDescription>::Adopt(server);
}

}  // namespace zep::agentmgr::testing
