/*
 * Checks how numbers, server lists and knob settings are read from text, mostly by running tables
 * of inputs against the expected values and problem messages. A bad line is reported with its
 * source name and its number, counted from 1, and costs only itself: the good lines around it
 * still take effect. Knobs are layered: defaults first, then the file, then environment variables,
 * and a refused value leaves the layer below standing. Most cases pass their text straight in; the
 * last test goes through a real file in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "standins/agentmgr/knobs.h"
#include "standins/agentmgr/servers_file.h"
#include "standins/agentmgr/text_lines.h"

namespace zep::agentmgr {
namespace {

// Decimal and hex have different limits. Decimal must fit the signed range, so 2147483648 is
// refused, while hex may fill all 32 bits, so 0xFFFFFFFF is taken and reads as -1. Anything left
// over after the number, as in "12abc", refuses the whole field.
TEST(ParseInt32Test, TakesWholeFieldsInRangeOnly) {
  struct Case {
    const char* field;
    bool ok;
    std::int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"17", true, 17},
      {"-5", true, -5},
      {"+5", true, 5},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"0xFFFFFFFF", true, -1},  // hex is the bit pattern
      {"0x100000000", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"+-3", false, 0},
      {"12abc", false, 0},
      {"1.5", false, 0},
      {"abc", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a number that no case expects, so a call that reports success without storing a
    // value is caught. After a refusal the value isn't checked.
    std::int32_t value = 12345;
    EXPECT_EQ(ParseInt32(c.field, &value), c.ok) << "'" << c.field << "'";
    if (c.ok) {
      EXPECT_EQ(value, c.value) << "'" << c.field << "'";
    }
  }
}

TEST(ParseServersTest, ListsGoodLinesAndNamesEachSkippedLine) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, ServerEntry> servers;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"empty", "", {}, {}},
      {"one line without final newline", "10.0.0.1 3 7", {{"10.0.0.1", {3, 7}}}, {}},
      {"comments, blank lines, tabs and CRLF",
       "# servers\n\n  10.0.0.1\t3  7   # primary\r\n\t\n10.0.0.2 -1 0x10\r\n",
       {{"10.0.0.1", {3, 7}}, {"10.0.0.2", {-1, 16}}},
       {}},
      {"too few and too many fields",
       "10.0.0.1 3\n10.0.0.2 1 2\n10.0.0.3 1 2 3\n",
       {{"10.0.0.2", {1, 2}}},
       {"servers.txt:1: expected 'address status launch_value', found 2 field(s)",
        "servers.txt:3: expected 'address status launch_value', found 4 field(s)"}},
      {"numbers that are not",
       "a x 1\nb 1 y\nc 1 99999999999\n",
       {},
       {"servers.txt:1: status 'x' is not a 32-bit number",
        "servers.txt:2: launch value 'y' is not a 32-bit number",
        "servers.txt:3: launch value '99999999999' is not a 32-bit number"}},
      {"a repeated address keeps the first line",
       "a 1 1\nb 2 2\na 3 3\n",
       {{"a", {1, 1}}, {"b", {2, 2}}},
       {"servers.txt:3: address 'a' is listed already"}},
      {"addresses are compared exactly",
       "host.A 1 1\nhost.a 2 2\n",
       {{"host.A", {1, 1}}, {"host.a", {2, 2}}},
       {}},
      {"a comment right after a field", "a 1 2# note\n", {{"a", {1, 2}}}, {}},
  };
  for (const Case& c : cases) {
    const ParsedServers parsed = ParseServers(c.text, "servers.txt");
    // The expected map is copied into a ServerTable so that both sides of the comparison have the
    // same type.
    EXPECT_EQ(parsed.servers, (ServerTable(c.servers.begin(), c.servers.end()))) << c.name;
    EXPECT_EQ(parsed.problems, c.problems) << c.name;
  }
}

TEST(KnobsTest, FileLinesSetKnobsAndBadOnesAreNamed) {
  struct Case {
    const char* name;
    const char* text;
    Knobs expected;
    std::vector<std::string> problems;
  };
  // The expected Knobs are listed as attach_failures, event_delay_ms, workers, poll_ms. Everything
  // after the name counts as the value, so "workers 2 3" is refused as '2 3', and the 2 set by an
  // earlier line stays.
  const Case cases[] = {
      {"defaults", "", Knobs{0, 0, 4, 200}, {}},
      {"every knob",
       "attach_failures 3\nevent_delay_ms 250 # slow\nworkers 2\npoll_ms 0\n",
       Knobs{3, 250, 2, 0},
       {}},
      {"out of range and malformed",
       "workers 0\nevent_delay_ms -1\nattach_failures many\npoll_ms\n",
       Knobs{0, 0, 4, 200},
       {"agentmgr.knobs:1: workers wants a number from 1 to 64, not '0'",
        "agentmgr.knobs:2: event_delay_ms wants a number from 0 to 600000, not '-1'",
        "agentmgr.knobs:3: attach_failures wants a number from 0 to 1000000, not 'many'",
        "agentmgr.knobs:4: expected 'name value' or 'name = value'"}},
      {"both spellings, as the repository's knobs file takes them",
       "attach_failures = 3\nevent_delay_ms=250\nworkers\t2  # comment\npoll_ms = \nworkers 2 3\n",
       Knobs{3, 250, 2, 200},
       {"agentmgr.knobs:4: expected 'name value' or 'name = value'",
        "agentmgr.knobs:5: workers wants a number from 1 to 64, not '2 3'"}},
      {"unknown knob",
       "speed 9\nworkers 8\n",
       Knobs{0, 0, 8, 200},
       {"agentmgr.knobs:1: unknown knob 'speed'"}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a knob that a case doesn't set, or sets wrongly, must show its
    // default: 0, 0, 4 and 200.
    Knobs knobs;
    std::vector<std::string> problems;
    ParseKnobs(c.text, "agentmgr.knobs", &knobs, &problems);
    EXPECT_EQ(knobs.attach_failures, c.expected.attach_failures) << c.name;
    EXPECT_EQ(knobs.event_delay_ms, c.expected.event_delay_ms) << c.name;
    EXPECT_EQ(knobs.workers, c.expected.workers) << c.name;
    EXPECT_EQ(knobs.poll_ms, c.expected.poll_ms) << c.name;
    EXPECT_EQ(problems, c.problems) << c.name;
  }
}

TEST(KnobsTest, EnvironmentOverridesTheFileAndIgnoresEmptyValues) {
  const std::map<std::string, std::string> environment = {
      {"ZEPTNG_AGENTMGR_ATTACH_FAILURES", "5"},
      {"ZEPTNG_AGENTMGR_EVENT_DELAY_MS", ""},
      {"ZEPTNG_AGENTMGR_WORKERS", "100"},
  };
  Knobs knobs;
  std::vector<std::string> problems;
  // The file goes first. In the other order its lines would overwrite what the environment had
  // set.
  ParseKnobs("attach_failures 1\nevent_delay_ms 40\nworkers 2\n", "agentmgr.knobs", &knobs,
             &problems);
  // The lookup is passed in as a function, so this test reads its own map and the variables of the
  // real process play no part.
  ApplyKnobEnvironment(
      [&](const char* name) -> const char* {
        // Answers as getenv does, with null for a variable that isn't set. The pointer leads into
        // the map's own string, which outlives the call.
        auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second.c_str();
      },
      &knobs, &problems);
  EXPECT_EQ(knobs.attach_failures, 5);
  EXPECT_EQ(knobs.event_delay_ms, 40);  // empty variable: the file's value stands
  EXPECT_EQ(knobs.workers, 2);          // refused variable: the file's value stands
  // Only the out-of-range 100 is reported; the empty variable passes without a message.
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "ZEPTNG_AGENTMGR_WORKERS: workers wants a number from 1 to 64, not '100'"}));
}

TEST(KnobsTest, LoadReadsTheKnobsFileOfTheFolder) {
  platform::testing::TempFolder folder;
  {
    std::vector<std::string> problems;
    // A missing file is an ordinary case that leaves the defaults in place.
    const Knobs knobs = LoadKnobs(folder.path(), &problems);  // no file: defaults
    EXPECT_EQ(knobs.workers, 4);
    EXPECT_EQ(knobs.poll_ms, 200);
  }
  FILE* file = std::fopen(folder.File("agentmgr.knobs").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("workers 3\nevent_delay_ms 12\n", file);
  // Closing writes out the buffered text, so it must come before the file is loaded.
  std::fclose(file);
  std::vector<std::string> problems;
  const Knobs knobs = LoadKnobs(folder.path(), &problems);
  EXPECT_EQ(knobs.workers, 3);
  EXPECT_EQ(knobs.event_delay_ms, 12);
}

}  // namespace
}  // namespace zep::agentmgr
