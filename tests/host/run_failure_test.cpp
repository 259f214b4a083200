// What the host says for each way a start can fail: the exit code and the line, for the
// causes the end-to-end test cannot bring about with the stand-ins; and how codes are named.
#include "host/run_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/host/case_label.h"
#include "tests/host/host_world.h"

namespace zep::host {
namespace {

using agent::StartFailure;
using testing::PrintTo;

// One cause of a failed start as the agent reports it, with the exit code and the line expected
// for it.
struct DescribeCase {
  const char* label;
  StartFailure failure;
  // Signed, so an HRESULT such as 0x80040154 has to be cast and becomes negative.
  std::int32_t code;
  // What the line names, such as the repository "R" or the scope key "K"; empty where the cause
  // has nothing to name.
  std::string subject;
  // Related causes share a code: both the business view and the notification window give 14.
  std::uint32_t exit_code;
  std::string message;
};

class DescribeTest : public testing::HostWorld,
                     public ::testing::WithParamInterface<DescribeCase> {};

TEST_P(DescribeTest, GivesTheCodeAndTheLine) {
  const DescribeCase& c = GetParam();
  agent::StartReport report;
  // Fills the report as a failing start would, so the wording is tested without running a host.
  report.Fail(c.failure, c.code, c.subject);
  const RunFailure failure = DescribeStartFailure(report);
  EXPECT_EQ(failure.exit_code, c.exit_code);
  EXPECT_EQ(failure.message, c.message);
}

// Spelled out here rather than taken from the host, so a change to the path in the message makes
// the test fail.
const std::string kSetting =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\ComputerAssociates\\CA-Unicenter/TNG\\WorldView\\Services\\"
    "ZepTngServ value \"SQLServer\"";

// The last two rows are the edges: a failure without a cause still gets a general line and code
// 18, while a stop is no failure and gives code 0 with no line.
INSTANTIATE_TEST_SUITE_P(
    Failures, DescribeTest,
    ::testing::Values(
        DescribeCase{"Application", StartFailure::kApplication, 5, "", 13,
                     "the repository client library refused to register the application "
                     "\"ZEP_V_1_1\" (code 5)"},
        DescribeCase{"DefaultRepository", StartFailure::kDefaultRepository, 8, "", 13,
                     "no repository to open: none is named in " + kSetting +
                         " and the client library has no default repository (code 8); name one "
                         "there"},
        DescribeCase{"BusinessView", StartFailure::kBusinessView, 0, "R", 14,
                     "the business view \"KOA_Business_View\" cannot be made in the repository "
                     "\"R\""},
        DescribeCase{"NotifyWindow", StartFailure::kNotifyWindow, 4, "R", 14,
                     "the repository \"R\" refused to deliver its notifications to the agent's "
                     "window (code 4)"},
        DescribeCase{"AgentManagerCreate", StartFailure::kAgentManagerCreate,
                     static_cast<std::int32_t>(0x80040154u), "", 15,
                     "the agent manager cannot be created after 24 attempts, 0x80040154 (class "
                     "not registered); register it (see README)"},
        DescribeCase{"ScopeUnreadableOtherwise", StartFailure::kScopeUnreadable, 1016, "K", 17,
                     "the discovery scope K cannot be read, error 1016 (the registry cannot be "
                     "read or written)"},
        DescribeCase{"Window", StartFailure::kWindow, 0, "", 18,
                     "the agent's window cannot be made"},
        // A double that failed without saying why.
        DescribeCase{"Unsaid", StartFailure::kNone, 0, "", 18, "the agent did not start"},
        DescribeCase{"Stopped", StartFailure::kStopped, 0, "", 0, ""}),
    [](const ::testing::TestParamInfo<DescribeCase>& info) {
      // The label becomes part of the test's name, so it must be unique within the suite and made
      // of letters and digits.
      return std::string(info.param.label);
    });

// A value with the top bit set is written in hex, any other in decimal. 0x80070005 holds the Win32
// error 5 in its low 16 bits and takes that error's words.
TEST(ResultTextTest, NamesHResultsInHexAndWin32ErrorsInDecimal) {
  EXPECT_EQ(ResultText(2), "error 2 (not found)");
  // A code without a known name stands alone, with no empty parentheses after it.
  EXPECT_EQ(ResultText(4711), "error 4711");
  EXPECT_EQ(ResultText(static_cast<std::int32_t>(0x80004005u)), "0x80004005 (unspecified failure)");
  // A Win32 error carried in an HRESULT reads as that error.
  EXPECT_EQ(ResultText(static_cast<std::int32_t>(0x80070005u)), "0x80070005 (access denied)");
  // The same holds for an HRESULT that has no name.
  EXPECT_EQ(ResultText(static_cast<std::int32_t>(0x8000ABCDu)), "0x8000ABCD");
}

TEST(RetryLineTest, TheLastAttemptPromisesNoOther) {
  // The attempt is counted from zero and shown from one: 0 reads "1 of 24", and 23 is the last,
  // where the promise of another attempt is dropped.
  EXPECT_EQ(RetryLine(0, 24, static_cast<std::int32_t>(0x80040202u)),
            "the agent manager is not reached, attempt 1 of 24, 0x80040202 (the connection "
            "cannot be made); next attempt in 5 s");
  EXPECT_EQ(RetryLine(23, 24, static_cast<std::int32_t>(0x80040202u)),
            "the agent manager is not reached, attempt 24 of 24, 0x80040202 (the connection "
            "cannot be made)");
}

}  // namespace
}  // namespace zep::host
