/*
 * Turns the text of the servers file into a table keyed by address and a list of texts about the
 * lines it skipped. ForEachFieldLine splits the text, and the callback checks and converts one
 * line at a time, so a bad line does not stop the ones after it.
 */
#include "standins/agentmgr/servers_file.h"

#include "standins/agentmgr/text_lines.h"

namespace zep::agentmgr {

ParsedServers ParseServers(std::string_view text, std::string_view source) {
  ParsedServers parsed;
  ForEachFieldLine(text, [&](int number, const std::vector<std::string_view>& fields) {
    auto skip = [&](const std::string& reason) {
      parsed.problems.push_back(std::string(source) + ":" + std::to_string(number) + ": " + reason);
    };
    if (fields.size() != 3) {
      skip("expected 'address status launch_value', found " + std::to_string(fields.size()) +
           " field(s)");
      return;
    }
    ServerEntry entry;
    if (!ParseInt32(fields[1], &entry.status)) {
      skip("status '" + std::string(fields[1]) + "' is not a 32-bit number");
      return;
    }
    if (!ParseInt32(fields[2], &entry.launch_value)) {
      skip("launch value '" + std::string(fields[2]) + "' is not a 32-bit number");
      return;
    }
    // emplace leaves an existing entry untouched and answers false. After "a 1 0", a line "a 2 0"
    // adds a problem and status 1 stays.
    if (!parsed.servers.emplace(std::string(fields[0]), entry).second)
      skip("address '" + std::string(fields[0]) + "' is listed already");
  });
  return parsed;
}

}  // namespace zep::agentmgr
