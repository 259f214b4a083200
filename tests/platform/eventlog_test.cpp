/*
 * Checks the one-line text form of logged events and two logs that take events, one writing to a
 * file and one keeping them in memory. Tables of cases pin the exact bytes that FormatLine writes;
 * the odd texts are then fed to ParseLine to show that nothing is lost. ParseLine takes a line
 * without its newline, so callers strip it first. In both logs a source is a handle: 0 means that
 * opening failed, and reporting works only between OpenSource and CloseSource.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/env.h"
#include "platform/portable/file_event_log.h"
#include "platform/testing/case_label.h"
#include "platform/testing/recording_event_log.h"
#include "platform/testing/temp_folder.h"

namespace zep::platform {
namespace {

using portable::EventLogEntry;
using portable::FileEventLog;
using testing::PrintTo;

// Three of the cases give the type as a plain number, which pins the word written for it: 0 is
// success, 1 is error and 2 is warning.
struct LineCase {
  const char* label;
  std::uint16_t type;
  const char* text;
  const char* line;
};

class EventLineTest : public ::testing::TestWithParam<LineCase> {};

// The time is passed in rather than read from a clock, so the whole line can be compared:
// 1797648550 is 20806 days after the start of 1970 plus 10150 seconds, which is 02:49:10.
TEST_P(EventLineTest, OneLinePerEvent) {
  const LineCase& c = GetParam();
  // 2026-12-19T02:49:10Z
  EXPECT_EQ(
      FileEventLog::FormatLine(1797648550, "Tavix TNG-KOA AutoDiscovery", c.type, 0, 0, c.text),
      c.line);
}

// With an empty text the blank after the event id is still written. ParseLine needs it: a line
// that ends right after the event id is refused further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLineTest,
    ::testing::Values(
        LineCase{"Information", kEventlogInformationType, "Service started",
                 "2026-12-19T02:49:10Z \"Tavix TNG-KOA AutoDiscovery\" information 0 0 Service "
                 "started\n"},
        LineCase{"ErrorWithLineBreaks", 1, "two\r\nlines",
                 "2026-12-19T02:49:10Z \"Tavix TNG-KOA AutoDiscovery\" error 0 0 "
                 "two\\r\\nlines\n"},
        LineCase{"WarningWithPercent", 2, "100% done",
                 "2026-12-19T02:49:10Z \"Tavix TNG-KOA AutoDiscovery\" warning 0 0 "
                 "100% done\n"},
        LineCase{"SuccessWithoutText", 0, "",
                 "2026-12-19T02:49:10Z \"Tavix TNG-KOA AutoDiscovery\" success 0 0 \n"}));

// Texts that once made a line that read back as another text, or broke the line.
struct OddTextCase {
  // Also becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* label;
  // Handed over through c_str(), so a text with an inner NUL would be cut there and could not be
  // tested this way.
  std::string text;
  std::string written;  // what stands after "<category> <event id> "
};

class OddTextTest : public ::testing::TestWithParam<OddTextCase> {};

TEST_P(OddTextTest, IsWrittenOnOneLineAndReadsBackAsItWas) {
  const OddTextCase& c = GetParam();
  // The event id 70000 does not fit 16 bits; a field that narrow would give back 4464.
  const std::string line =
      FileEventLog::FormatLine(1797648550, "Zep", kEventlogErrorType, 3, 70000, c.text.c_str());
  const std::string head = "2026-12-19T02:49:10Z \"Zep\" error 3 70000 ";
  EXPECT_EQ(line, head + c.written + "\n");
  // The first newline must also be the last character. This is an ASSERT because the parse below
  // cuts off exactly one character and relies on the rest being a single line.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const std::optional<EventLogEntry> entry =
      FileEventLog::ParseLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(entry.has_value()) << line;
  EXPECT_EQ(entry->text, c.text);
  EXPECT_EQ(entry->source, "Zep");
  EXPECT_EQ(entry->time, "2026-12-19T02:49:10Z");
  EXPECT_EQ(entry->type, kEventlogErrorType);
  EXPECT_EQ(entry->category, 3u);
  EXPECT_EQ(entry->event_id, 70000u);
}

// Escapes are read from left to right. A backslash followed by a real line break is written as
// three backslashes and an n: the first two stand for the backslash, the third with the n for the
// break. Quotes stay bare because the text runs to the end of the line, and bytes from 0x80 up
// pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, OddTextTest,
    ::testing::Values(OddTextCase{"Plain", "Service started", "Service started"},
                      OddTextCase{"QuotesAndPercent", "say \"100%\" 'done'", "say \"100%\" 'done'"},
                      OddTextCase{"Path", "C:\\temp\\ZEPTrace.txt", "C:\\\\temp\\\\ZEPTrace.txt"},
                      // A backslash before an n is not a line break.
                      OddTextCase{"BackslashN", "a\\nb", "a\\\\nb"},
                      OddTextCase{"LineBreakAfterBackslash", "a\\\nb", "a\\\\\\nb"},
                      OddTextCase{"TrailingBackslash", "ends in \\", "ends in \\\\"},
                      OddTextCase{"OnlyBackslashes", "\\\\\\", "\\\\\\\\\\\\"},
                      OddTextCase{"LineBreaks", "two\r\nlines\n", "two\\r\\nlines\\n"},
                      OddTextCase{"Tab", "a\tb", "a\\tb"},
                      // A terminal escape in the log must not reach an administrator's terminal.
                      OddTextCase{"ControlBytes", "\x01\x1b[31mred\x7f", "\\x01\\x1b[31mred\\x7f"},
                      OddTextCase{"LooksLikeAnEscape", "\\x41 \\t", "\\\\x41 \\\\t"},
                      OddTextCase{"HighBytes", "caf\xe9 \xc3\xa9\xff", "caf\xe9 \xc3\xa9\xff"},
                      OddTextCase{"Blanks", "  two  blanks ", "  two  blanks "},
                      OddTextCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<OddTextCase>& info) {
      return std::string(info.param.label);
    });

// The source stands between quotes, so a quote inside it has to be escaped, while the same
// character in the text is not. Category and event id are at their upper limits, 65535 and
// 4294967295.
TEST(EventLogEntryTest, ASourceWithQuotesAndBackslashesReadsBack) {
  const EventLogEntry entry{
      "2026-12-19T02:49:10Z", "Odd \"source\" \\ \x02", 0x0010, 65535, 4294967295u,
      "text \"quoted\""};
  const std::string line = FileEventLog::FormatEntry(entry);
  EXPECT_EQ(line,
            "2026-12-19T02:49:10Z \"Odd \\\"source\\\" \\\\ \\x02\" audit-failure 65535 "
            "4294967295 text \"quoted\"\n");
  EXPECT_EQ(FileEventLog::ParseLine(std::string_view(line).substr(0, line.size() - 1)), entry);
}

// A line this log never writes is not read as some other entry.
TEST(EventLogEntryTest, RefusesLinesTheLogDoesNotWrite) {
  // The lines below vary this one. Checking first that it parses shows that a refusal comes from
  // the change and not from the common part.
  const std::string good = "2026-12-19T02:49:10Z \"Zep\" information 0 0 text";
  ASSERT_TRUE(FileEventLog::ParseLine(good).has_value());
  // Numbers must be in the form the log writes: 00 has a needless zero, and 65536 and 4294967296
  // are one past the limits. The same goes for escapes: \x41 is refused because an A is written
  // plainly, \x1B because hex digits are lower case, and \x0a because a line break has its own
  // short form.
  for (const std::string bad : {
           "",
           "2026-12-19T02:49:10Z",
           "2026-12-19T02:49:10Z Zep information 0 0 text",
           "2026-12-19T02:49:10Z \"Zep information 0 0 text",
           "2026-12-19T02:49:10Z \"Zep\"information 0 0 text",
           "2026-12-19T02:49:10Z \"Zep\" notice 0 0 text",
           "2026-12-19T02:49:10Z \"Zep\" information 00 0 text",
           "2026-12-19T02:49:10Z \"Zep\" information -1 0 text",
           "2026-12-19T02:49:10Z \"Zep\" information 65536 0 text",
           "2026-12-19T02:49:10Z \"Zep\" information 0 4294967296 text",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\\",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\\q",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\\\"",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\\x4",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\\x41",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\\x1B",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\\x0a",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\tb",
           "2026-12-19T02:49:10Z \"Zep\" information 0 0 a\nb",
           "2026-12-19T02:49:10Z \"Z\x01p\" information 0 0 text",
           "2026-12-19T02:49\x01:10Z \"Zep\" information 0 0 text",
       })
    EXPECT_EQ(FileEventLog::ParseLine(bad), std::nullopt) << bad;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FileEventLogTest, AppendsToTheMachineFolderLog) {
  testing::ScopedMachineFolder machine;
  EventLog& log = *Env::Default().event_log;
  // Naming another machine or giving an empty source name yields 0, the value that stands for no
  // source.
  EXPECT_EQ(log.OpenSource("\\\\elsewhere", "Zep"), 0u);
  EXPECT_EQ(log.OpenSource(nullptr, ""), 0u);
  const EventSource source = log.OpenSource(nullptr, "Tavix TNG-KOA AutoDiscovery");
  ASSERT_NE(source, 0u);
  EXPECT_TRUE(log.Report(source, kEventlogInformationType, 0, 0, "Service started"));
  EXPECT_TRUE(log.Report(source, kEventlogInformationType, 3, 17, "Service stopped"));
  EXPECT_TRUE(log.Report(source, kEventlogErrorType, 0, 0, "C:\\temp\\n\r\nnext"));
  EXPECT_TRUE(log.CloseSource(source));
  // A closed handle is dead for both calls. The pattern below ends after the third event, so it
  // also proves that this report left no line.
  EXPECT_FALSE(log.Report(source, kEventlogInformationType, 0, 0, "after close"));
  EXPECT_FALSE(log.CloseSource(source));
  const std::string text = ReadFile(machine.File("eventlog.txt"));
  // The times come from the running clock, hence a pattern, which has to match the whole file.
  // Eight backslashes in this source are four in the pattern, which match two in the file, which
  // stand for one in the reported text.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "[0-9-]+T[0-9:]+Z \"Tavix TNG-KOA AutoDiscovery\" information 0 0 "
                        "Service started\n"
                        "[0-9-]+T[0-9:]+Z \"Tavix TNG-KOA AutoDiscovery\" information 3 17 "
                        "Service stopped\n"
                        "[0-9-]+T[0-9:]+Z \"Tavix TNG-KOA AutoDiscovery\" error 0 0 "
                        "C:\\\\\\\\temp\\\\\\\\n\\\\r\\\\nnext\n"));
  // Each line of the file reads back as the event it was.
  std::istringstream lines(text);
  std::vector<std::string> texts;
  // getline drops the newline, as ParseLine expects. Splitting like this works because the line
  // break inside the third event is stored as an escape.
  for (std::string line; std::getline(lines, line);) {
    const std::optional<EventLogEntry> entry = FileEventLog::ParseLine(line);
    ASSERT_TRUE(entry.has_value()) << line;
    EXPECT_EQ(entry->source, "Tavix TNG-KOA AutoDiscovery");
    texts.push_back(entry->text);
  }
  EXPECT_THAT(texts,
              ::testing::ElementsAre("Service started", "Service stopped", "C:\\temp\\n\r\nnext"));
}

// Recorded events outlive their source: the one reported before CloseSource is still listed
// afterwards, and the late one is not added.
TEST(RecordingEventLogTest, RecordsEventsOfOpenSources) {
  testing::RecordingEventLog log;
  const EventSource source = log.OpenSource(nullptr, "Zep");
  ASSERT_NE(source, 0u);
  EXPECT_TRUE(log.Report(source, kEventlogInformationType, 0, 0, "Handler not installed"));
  EXPECT_EQ(log.open_sources(), 1);
  EXPECT_TRUE(log.CloseSource(source));
  EXPECT_FALSE(log.Report(source, kEventlogInformationType, 0, 0, "late"));
  EXPECT_EQ(log.open_sources(), 0);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].source, "Zep");
  EXPECT_EQ(log.events()[0].type, kEventlogInformationType);
  EXPECT_THAT(log.texts(), ::testing::ElementsAre("Handler not installed"));
  // The same name was opened at the start of the test, so the 0 comes from FailOpen and not from
  // the arguments.
  log.FailOpen();
  EXPECT_EQ(log.OpenSource(nullptr, "Zep"), 0u);
}

}  // namespace
}  // namespace zep::platform
