/*
 * Checks how a setting text, a list of accounts separated by semicolons, becomes the accounts
 * admitted to the process, and which SID texts are accepted. Tables of labelled cases drive both
 * checks, and each row runs as a test of its own. The two belong together: an entry that is
 * neither the token entry nor a valid SID text is skipped, and a list with nothing usable gives
 * way to the default. No fixture state is shared, so the tests can run in any order.
 */
#include "host/process_security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/case_label.h"

namespace zep::host {
namespace {

using testing::PrintTo;

// Passed as the token's account, so its presence in a result shows that the TokenUser entry was
// replaced.
constexpr const char* kUser = "S-1-5-21-1-2-3-1001";

struct SettingCase {
  const char* label;
  const char* text;
  // Compared as a vector, so the order of the accounts counts as well as their presence.
  std::vector<std::string> expected;
};

class AdmittedAccountsTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(AdmittedAccountsTest, ReadsTheSettingText) {
  EXPECT_EQ(ParseAdmittedAccounts(GetParam().text, kUser), GetParam().expected);
}

const std::vector<std::string> kDefault = {"S-1-5-18", "S-1-5-32-544", kUser};

// In DuplicatesOnce the third entry turns into kUser and the fourth spells out the same SID, so
// duplicates must be found after the replacement. Four entries give two accounts, in order of
// first appearance.
INSTANTIATE_TEST_SUITE_P(
    Settings, AdmittedAccountsTest,
    ::testing::Values(
        SettingCase{"Missing", "", kDefault},
        SettingCase{"DefaultText", kDefaultAdmittedAccounts, kDefault},
        SettingCase{"OnlyAdministrators", "S-1-5-32-544", {"S-1-5-32-544"}},
        SettingCase{"TokenEntryInAnyCaseWithBlanks", " tokenuser ; S-1-5-18 ", {kUser, "S-1-5-18"}},
        SettingCase{"DuplicatesOnce",
                    "S-1-5-18;S-1-5-18;TokenUser;"
                    "S-1-5-21-1-2-3-1001",
                    {"S-1-5-18", kUser}},
        SettingCase{"UnusableEntriesSkipped", "Everyone;;S-1-5-18;Administrators", {"S-1-5-18"}},
        // A list that would admit nobody cuts every caller off; the default applies.
        SettingCase{"NothingUsable", "Everyone; ;", kDefault},
        SettingCase{"LowerCaseLetterTakenAsTheSystemDoes", "s-1-5-18", {"S-1-5-18"}},
        SettingCase{"BrokenSidsSkippedOneByOne",
                    "S-1-5-;S-1-5--18;S-1-;S-2-5-18;S-1-5-18 x;S-1-x-18;S-1-5-32-544",
                    {"S-1-5-32-544"}}),
    [](const ::testing::TestParamInfo<SettingCase>& info) {
      // The label becomes part of the test's name, so it must be unique in its table and made of
      // letters, digits or underscores.
      return std::string(info.param.label);
    });

// Surrounding blanks are removed before an entry is listed, and the empty entry between two
// semicolons is not reported.
TEST(AdmittedAccountsTest, SkippedEntriesAreListedAsWritten) {
  std::vector<std::string> skipped;
  EXPECT_EQ(ParseAdmittedAccounts(" Everyone ;S-1-5-18;;S-1-5-", kUser, &skipped),
            (std::vector<std::string>{"S-1-5-18"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"Everyone", "S-1-5-"}));
}

// The text form the system converts, up to its limits.
struct SidTextCase {
  const char* label;
  // Owns its text because some rows build it at run time; a plain pointer into such a temporary
  // would dangle.
  std::string text;
  bool valid;
};

// Appends the numbers 1 to count, so a count of 2 gives "S-1-5-1-2".
std::string WithSubAuthorities(int count) {
  std::string sid = "S-1-5";
  for (int i = 1; i <= count; ++i) sid += "-" + std::to_string(i);
  return sid;
}

class SidTextTest : public ::testing::TestWithParam<SidTextCase> {};

TEST_P(SidTextTest, AcceptsExactlyTheWholeSyntax) {
  EXPECT_EQ(platform::IsSidText(GetParam().text), GetParam().valid) << GetParam().text;
}

// Limits come in pairs, the last value accepted and the first refused: 4294967295 is the largest
// 32-bit number and 281474976710655 the largest 48-bit one. For a hex authority the digits count,
// not the value: twelve pass, while thirteen zeros fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, SidTextTest,
    ::testing::Values(
        SidTextCase{"LocalSystem", "S-1-5-18", true}, SidTextCase{"NoSubAuthority", "S-1-5", true},
        SidTextCase{"FifteenSubAuthorities", WithSubAuthorities(15), true},
        SidTextCase{"SixteenSubAuthorities", WithSubAuthorities(16), false},
        SidTextCase{"LargestSubAuthority", "S-1-5-4294967295", true},
        SidTextCase{"SubAuthorityOver32Bits", "S-1-5-4294967296", false},
        SidTextCase{"LargestAuthority", "S-1-281474976710655-1", true},
        SidTextCase{"AuthorityOver48Bits", "S-1-281474976710656-1", false},
        SidTextCase{"HexAuthority", "S-1-0x00000000000F-1", true},
        SidTextCase{"HexAuthorityTooLong", "S-1-0x0000000000000-1", false},
        SidTextCase{"EmptyHexAuthority", "S-1-0x-1", false},
        SidTextCase{"TrailingDash", "S-1-5-18-", false},
        SidTextCase{"EmptyPart", "S-1-5--18", false}, SidTextCase{"NoAuthority", "S-1-", false},
        SidTextCase{"OtherRevision", "S-2-5-18", false}, SidTextCase{"Letters", "S-1-5-18a", false},
        SidTextCase{"Sign", "S-1-5-+18", false}, SidTextCase{"Blank", "S-1-5- 18", false},
        SidTextCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<SidTextCase>& info) {
      return std::string(info.param.label);
    });

// An empty account must not enter the list as an empty string; the two fixed accounts of the
// default remain.
TEST(AdmittedAccountsTest, TokenEntryIsDroppedWhenTheTokenAccountIsUnknown) {
  EXPECT_EQ(ParseAdmittedAccounts(kDefaultAdmittedAccounts, ""),
            (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

}  // namespace
}  // namespace zep::host
