/*
 * Checks the text form of GUIDs and the memory layout and conversions of BSTR strings. GUID
 * parsing accepts either letter case but demands the exact braced shape, and leaves its output
 * alone on failure. BSTRs carry their length in front of the text, so they can hold nuls, and a
 * null one counts as empty. Strings allocated directly are freed by the test, while BstrOwner
 * looks after its own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com.h"

namespace zep::platform {
namespace {

constexpr Guid kAppId = {
    0x8DFED712, 0xAFA1, 0x11D2, {0xAB, 0xE6, 0x00, 0x04, 0xAC, 0x2E, 0xAF, 0x51}};

TEST(GuidTextTest, UpperCaseBracedFormRoundTrips) {
  EXPECT_EQ(GuidToString(kAppId), "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}");
  Guid back{};
  ASSERT_TRUE(GuidFromString("{8dfed712-afa1-11d2-abe6-0004ac2eaf51}", &back));
  EXPECT_TRUE(SameGuid(back, kAppId));
  EXPECT_FALSE(SameGuid(back, kIidIUnknown));
}

TEST(GuidTextTest, RejectsMalformedTexts) {
  // In order: nothing at all, no braces, a digit short, a letter in place of a dash, a non-hex
  // digit, and no closing brace.
  for (const char* bad :
       {"", "8DFED712-AFA1-11D2-ABE6-0004AC2EAF51", "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF5}",
        "{8DFED712AAFA1-11D2-ABE6-0004AC2EAF51}", "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF5G}",
        "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51"}) {
    Guid out = kIidIUnknown;
    EXPECT_FALSE(GuidFromString(bad, &out)) << bad;
    EXPECT_TRUE(SameGuid(out, kIidIUnknown)) << "changed on failure: " << bad;
  }
}

TEST(BstrTest, LayoutMatchesTheSystemAllocator) {
  Bstr text = BstrAlloc(u"Korvane");
  ASSERT_NE(text, nullptr);
  std::uint32_t prefix = 0;
  // The four bytes before the text hold its length in bytes, not characters: 7 characters of 2
  // bytes make 14, without the terminator.
  std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
  EXPECT_EQ(prefix, 14u);
  EXPECT_EQ(BstrLength(text), 7u);
  EXPECT_EQ(text[7], 0);
  BstrFree(text);
}

TEST(BstrTest, CountedTextsMayHoldNulsAndNullMeansEmpty) {
  const OleChar with_nul[] = {u'a', 0, u'b'};
  Bstr text = BstrAllocLen(with_nul, 3);
  EXPECT_EQ(BstrLength(text), 3u);
  EXPECT_EQ(text[2], u'b');
  EXPECT_EQ(text[3], 0);
  BstrFree(text);
  // A null source with a length still allocates that many characters; the caller fills them in.
  Bstr blank = BstrAllocLen(nullptr, 2);
  EXPECT_EQ(BstrLength(blank), 2u);
  EXPECT_EQ(blank[0], 0);
  BstrFree(blank);
  EXPECT_EQ(BstrAlloc(nullptr), nullptr);
  EXPECT_EQ(BstrLength(nullptr), 0u);
  BstrFree(nullptr);
  EXPECT_EQ(BstrToAnsi(nullptr), "");
}

TEST(BstrTest, AnsiConversionsRoundTrip) {
  BstrOwner owner(std::string("10.1.2.3 \xE9"));
  EXPECT_EQ(BstrLength(owner.get()), 10u);
  // The single byte E9 widens to the one character U+00E9, so the length stays 10.
  EXPECT_EQ(owner.get()[9], u'\u00E9');
  EXPECT_EQ(BstrToAnsi(owner.get()), "10.1.2.3 \xE9");
  Bstr empty = BstrFromAnsi("");
  // An empty text yields a real allocation, unlike a null source, which yields null.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(BstrLength(empty), 0u);
  BstrFree(empty);
}

}  // namespace
}  // namespace zep::platform
