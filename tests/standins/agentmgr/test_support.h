// Small helpers shared by the stand-in's tests.
#pragma once

#include <string>

#include "agent/agent_manager.h"
#include "standins/agentmgr/com_ref.h"

namespace zep::agentmgr::testing {

void WriteFile(const std::string& path, const std::string& text);

// The description FindServer gives for the address; null unless it answered S_OK.
ComRef<agent::IServerDescription> FindServer(agent::IAgentManager& manager,
                                             const std::string& address);

}  // namespace zep::agentmgr::testing
