/*
 * Tests the event log that writes to a text file and the recording one that other tests can
 * inspect. Both follow the same order: open a source, report through its handle, close it, after
 * which the handle is refused. For the file log, the line format is checked apart from the file
 * handling, with a fixed time, so its expected lines can be exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/portable/file_event_log.h"
#include "platform/testing/case_label.h"
#include "platform/testing/recording_event_log.h"
#include "platform/testing/temp_folder.h"

namespace zep::platform {
namespace {

using portable::FileEventLog;
using testing::PrintTo;

struct LineCase {
  const char* label;
  std::uint16_t type;
  const char* text;
  const char* line;
};

class EventLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(EventLineTest, OneLinePerEvent) {
  const LineCase& c = GetParam();
  // 2026-12-19T02:49:10Z
  EXPECT_EQ(
      FileEventLog::FormatLine(1797648550, "Tavix TNG-KOA AutoDiscovery", c.type, 0, 0, c.text),
      c.line);
}

// Line breaks in the text are written as visible \r and \n escapes, which keeps each event on one
// line, while a percent sign passes through unchanged. An event without text still ends with the
// separating space.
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

// Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
// string, so the caller's comparison fails, not this function.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FileEventLogTest, AppendsToTheMachineFolderLog) {
  // Must come before the log is used, so that eventlog.txt is written to the temporary machine
  // folder, where the test reads it back.
  testing::ScopedMachineFolder machine;
  EventLog& log = *Env::Default().event_log;
  // A source on another machine is refused; 0 is the failure value of OpenSource.
  EXPECT_EQ(log.OpenSource("\\\\elsewhere", "Zep"), 0u);
  EXPECT_EQ(log.OpenSource(nullptr, ""), 0u);
  const EventSource source = log.OpenSource(nullptr, "Tavix TNG-KOA AutoDiscovery");
  ASSERT_NE(source, 0u);
  EXPECT_TRUE(log.Report(source, kEventlogInformationType, 0, 0, "Service started"));
  EXPECT_TRUE(log.Report(source, kEventlogInformationType, 3, 17, "Service stopped"));
  EXPECT_TRUE(log.CloseSource(source));
  EXPECT_FALSE(log.Report(source, kEventlogInformationType, 0, 0, "after close"));
  EXPECT_FALSE(log.CloseSource(source));
  const std::string text = ReadFile(machine.File("eventlog.txt"));
  // The default log stamps lines with the current time, so only the shape of the time is checked.
  // The pattern has to match the whole file, which also proves that the report after closing wrote
  // nothing.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "[0-9-]+T[0-9:]+Z \"Tavix TNG-KOA AutoDiscovery\" information 0 0 "
                        "Service started\n"
                        "[0-9-]+T[0-9:]+Z \"Tavix TNG-KOA AutoDiscovery\" information 3 17 "
                        "Service stopped\n"));
}

TEST(RecordingEventLogTest, RecordsEventsOfOpenSources) {
  testing::RecordingEventLog log;
  const EventSource source = log.OpenSource(nullptr, "Zep");
  ASSERT_NE(source, 0u);
  EXPECT_TRUE(log.Report(source, kEventlogInformationType, 0, 0, "Handler not installed"));
  EXPECT_EQ(log.open_sources(), 1);
  EXPECT_TRUE(log.CloseSource(source));
  EXPECT_FALSE(log.Report(source, kEventlogInformationType, 0, 0, "late"));
  EXPECT_EQ(log.open_sources(), 0);
  // Only the first report counts; the late one was refused and must not be recorded.
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].source, "Zep");
  EXPECT_EQ(log.events()[0].type, kEventlogInformationType);
  EXPECT_THAT(log.texts(), ::testing::ElementsAre("Handler not installed"));
  // Makes opening fail on demand, so that code under test can be led down its error path.
  log.FailOpen();
  EXPECT_EQ(log.OpenSource(nullptr, "Zep"), 0u);
}

}  // namespace
}  // namespace zep::platform
