/*
 * Checks how ParseAdmittedAccounts turns the semicolon-separated setting text into a list of
 * account SIDs. The table passes kUser as the token's account, and the last test passes an empty
 * one.
 */
#include "host/process_security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/case_label.h"

namespace zep::host {
namespace {

using testing::PrintTo;

constexpr const char* kUser = "S-1-5-21-1-2-3-1001";

struct SettingCase {
  const char* label;
  const char* text;
  std::vector<std::string> expected;
};

class AdmittedAccountsTest : public ::testing::TestWithParam<SettingCase> {};

// Vectors are compared in order, so entries must keep their place in the text. In DuplicatesOnce,
// TokenUser first becomes kUser, which makes the SID spelled out after it a repeat: four entries
// give two.
TEST_P(AdmittedAccountsTest, ReadsTheSettingText) {
  EXPECT_EQ(ParseAdmittedAccounts(GetParam().text, kUser), GetParam().expected);
}

const std::vector<std::string> kDefault = {"S-1-5-18", "S-1-5-32-544", kUser};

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
        SettingCase{"NothingUsable", "Everyone; ;", kDefault}),
    [](const ::testing::TestParamInfo<SettingCase>& info) {
      // googletest accepts only unique names of letters and digits here, so labels must keep to
      // that.
      return std::string(info.param.label);
    });

// With no account to put in its place, TokenUser must vanish rather than leave an empty entry.
TEST(AdmittedAccountsTest, TokenEntryIsDroppedWhenTheTokenAccountIsUnknown) {
  EXPECT_EQ(ParseAdmittedAccounts(kDefaultAdmittedAccounts, ""),
            (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

}  // namespace
}  // namespace zep::host
