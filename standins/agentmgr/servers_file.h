// The servers file: the stand-in's picture of which servers run where.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zep::agentmgr {

inline constexpr const char* kServersFileName = "servers.txt";

struct ServerEntry {
  std::int32_t status = 0;
  std::int32_t launch_value = 0;
  bool operator==(const ServerEntry&) const = default;
};

using ServerTable = std::map<std::string, ServerEntry>;

struct ParsedServers {
  ServerTable servers;
  // One text per skipped line: "<source>:<line>: <reason>".
  std::vector<std::string> problems;
};

// One server a line: "address status launch_value". A line that does not have exactly
// these three fields with two 32-bit numbers is skipped, and so is a repeat of an
// address already listed (the first line stands).
ParsedServers ParseServers(std::string_view text, std::string_view source);

}  // namespace zep::agentmgr
