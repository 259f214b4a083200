// The ANSI code page helpers and counted wide strings.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/com.h"
#include "platform/kernel.h"

namespace zep::platform {
namespace {

// Pins down the ANSI comparison, stepping and conversion helpers, then the counted BSTR functions.
// The comparison table runs through both CompareNoCase and MultibyteCompareNoCase, and each result
// is first reduced to -1, 0 or 1, so the tests depend on the order of two texts and not on the
// size of the number returned. Cases with an embedded NUL show that lengths come from a count and
// not from a terminator.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

struct CompareCase {
  const char* a;
  const char* b;
  int sign;
};

TEST(TextTest, CaseInsensitiveComparisons) {
  const CompareCase cases[] = {
      {"RegServer", "regserver", 0},
      {"UNREGSERVER", "UnregServer", 0},
      {"Service ", "Service", 1},  // a trailing blank is a difference
      {"Service", "Services", -1},
      {"a", "B", -1},
      {"Z", "a", 1},
      {"", "", 0},
      {"", "x", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(Sign(CompareNoCase(c.a, c.b)), c.sign);
    EXPECT_EQ(Sign(MultibyteCompareNoCase(c.a, c.b)), c.sign);
  }
}

TEST(TextTest, NextCharStepsOneCharacterAndStopsAtTheEnd) {
  const char* text = "-a";
  EXPECT_EQ(NextChar(text), text + 1);
  // text + 2 is the terminator of "-a"; a step from there must stay put, or a scan would run past
  // the string.
  EXPECT_EQ(NextChar(text + 2), text + 2);
  EXPECT_EQ(NextChar(nullptr), nullptr);
}

TEST(TextTest, AnsiAndWideConvertBothWays) {
  struct Case {
    std::string ansi;
    std::u16string wide;
  };
  const Case cases[] = {
      {"", u""},
      {"10.1.2.3", u"10.1.2.3"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ansi);
    EXPECT_EQ(AnsiToWide(c.ansi), c.wide);
    EXPECT_EQ(WideToAnsi(c.wide), c.ansi);
  }
  // Outside the code page: the system's default character.
  EXPECT_EQ(WideToAnsi(u"\u4E2D"), "?");
  // These mappings belong to code page 1252, so they are checked only where it is active.
  if (::GetACP() == 1252) {
    EXPECT_EQ(AnsiToWide("\xE9"), u"\u00E9");
    EXPECT_EQ(WideToAnsi(u"\u20AC"), "\x80");
  }
}

TEST(BstrTest, CountedStringsKeepTheirLengthAndConvert) {
  BstrOwner launch("Launch_ZEP");
  ASSERT_NE(launch.get(), nullptr);
  EXPECT_EQ(BstrLength(launch.get()), 10u);
  // Ten characters of two bytes each, without the terminator.
  EXPECT_EQ(::SysStringByteLen(launch.get()), 20u);
  EXPECT_EQ(BstrToAnsi(launch.get()), "Launch_ZEP");

  const OleChar with_nul[] = {L'a', L'\0', L'b'};
  BstrOwner counted(BstrAllocLen(with_nul, 3));
  EXPECT_EQ(BstrLength(counted.get()), 3u);
  EXPECT_EQ(BstrToAnsi(counted.get()), std::string("a\0b", 3));

  EXPECT_EQ(BstrToAnsi(nullptr), "");
  EXPECT_EQ(BstrLength(nullptr), 0u);
  BstrOwner empty("");
  ASSERT_NE(empty.get(), nullptr);  // an empty text is still a string, not null
  EXPECT_EQ(BstrLength(empty.get()), 0u);
}

}  // namespace
}  // namespace zep::platform
