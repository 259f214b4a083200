// The stand-in agent manager's servers file: every line with fields is either taken or
// named with its number as skipped; what is taken, written out again one server a line,
// reads back as the same table with nothing skipped.
#include <string>

#include "standins/agentmgr/servers_file.h"
#include "standins/agentmgr/text_lines.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zep::agentmgr;
  const std::string_view text = zep::fuzz::AsText(data, size);
  const ParsedServers parsed = ParseServers(text, "servers.txt");

  std::size_t lines_with_fields = 0;
  int last_line = 0;
  ForEachFieldLine(text, [&](int number, const std::vector<std::string_view>& fields) {
    ZEP_FUZZ_CHECK(number > last_line);
    ZEP_FUZZ_CHECK(!fields.empty());
    last_line = number;
    ++lines_with_fields;
  });
  ZEP_FUZZ_CHECK(parsed.servers.size() + parsed.problems.size() == lines_with_fields);
  int previous = 0;
  for (const std::string& problem : parsed.problems) {
    ZEP_FUZZ_CHECK(problem.rfind("servers.txt:", 0) == 0);
    const int number = std::atoi(problem.c_str() + 12);
    ZEP_FUZZ_CHECK(number > previous && number <= last_line);
    previous = number;
  }

  std::string written;
  for (const auto& [address, entry] : parsed.servers) {
    ZEP_FUZZ_CHECK(!address.empty());
    ZEP_FUZZ_CHECK(address.find_first_of(" \t\r\n\v\f#") == std::string::npos);
    written += address + " " + std::to_string(entry.status) + " " +
               std::to_string(entry.launch_value) + "\n";
  }
  const ParsedServers again = ParseServers(written, "again");
  ZEP_FUZZ_CHECK(again.problems.empty());
  ZEP_FUZZ_CHECK(again.servers == parsed.servers);
  return 0;
}
