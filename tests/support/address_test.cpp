#include "support/address.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace zep::support {
namespace {

constexpr std::uint32_t Bytes(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2,
                              std::uint32_t b3) {
  return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

struct FromTextCase {
  const char* text;
  std::uint32_t number;
};

// Quoted, with control characters escaped so that the test name stays on one line.
std::string Describe(const char* text) {
  if (text == nullptr) return "null";
  std::string quoted = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\t') {
      quoted += "\\t";
    } else if (static_cast<unsigned char>(*c) < 0x20) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(*c));
      quoted += escape;
    } else {
      quoted += *c;
    }
  }
  return quoted + '"';
}

void PrintTo(const FromTextCase& c, std::ostream* out) { *out << Describe(c.text); }

class AddressFromTextTest : public ::testing::TestWithParam<FromTextCase> {};

TEST_P(AddressFromTextTest, GivesTheNumber) {
  const FromTextCase& c = GetParam();
  EXPECT_EQ(AddressFromText(c.text), c.number) << Describe(c.text);
}

const std::string kLongDigits(40, '7');                      // far beyond int
const std::string kLongSpaces = std::string(31, ' ') + "9";  // digit past the 31st character
const std::string kLongPart = "1.2.3." + std::string(28, ' ') + "4";  // 29 characters: counts

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressFromTextTest,
    ::testing::Values(
        FromTextCase{"10.1.2.3", Bytes(10, 1, 2, 3)},
        FromTextCase{"192.168.0.1", Bytes(192, 168, 0, 1)}, FromTextCase{"0.0.0.0", 0},
        FromTextCase{"", 0}, FromTextCase{nullptr, 0}, FromTextCase{"255.255.255.255", 0xFFFFFFFFu},
        // Parts are not limited to 255: the excess reaches into the next byte.
        FromTextCase{"256.0.0.0", Bytes(0, 1, 0, 0)}, FromTextCase{"0.1.0.0", 256},
        FromTextCase{"1000.0.0.0", 1000},
        FromTextCase{"0.0.0.256", 0},  // the top byte's excess leaves the number
        // Fewer than four parts leave the higher bytes 0; a trailing dot is an empty part.
        FromTextCase{"10.1", 266}, FromTextCase{"10", 10}, FromTextCase{"10.", 10},
        FromTextCase{"10.1.2.", Bytes(10, 1, 2, 0)}, FromTextCase{"...", 0},
        // Each part as atoi reads it: decimal, white space, sign, stop at a non-digit.
        FromTextCase{"010.1.2.3", Bytes(10, 1, 2, 3)},
        FromTextCase{" 10.\t1.+2.3", Bytes(10, 1, 2, 3)},
        FromTextCase{"10x.1y.2.3z", Bytes(10, 1, 2, 3)}, FromTextCase{"a.b.c.d", 0},
        FromTextCase{"0x10.1.2.3", Bytes(0, 1, 2, 3)},
        FromTextCase{"10 1.2.3.4", Bytes(10, 2, 3, 4)}, FromTextCase{"-1", 0xFFFFFFFFu},
        FromTextCase{"1.-1", 0xFFFFFF01u},
        // Parts after the fourth would be shifted past the top of the number: ignored.
        FromTextCase{"1.2.3.4.5", Bytes(1, 2, 3, 4)},
        FromTextCase{"1.2.3.4.5.6.7.8.9", Bytes(1, 2, 3, 4)},
        FromTextCase{"1.2.3.4.", Bytes(1, 2, 3, 4)},
        // Out-of-range parts saturate as the C run time's atoi does on Windows.
        FromTextCase{"2147483647", 0x7FFFFFFFu}, FromTextCase{"2147483648", 0x7FFFFFFFu},
        FromTextCase{"-2147483648", 0x80000000u}, FromTextCase{"-99999999999", 0x80000000u},
        FromTextCase{kLongDigits.c_str(), 0x7FFFFFFFu},
        // Only the first 31 characters of a part are read.
        FromTextCase{kLongSpaces.c_str(), 0}, FromTextCase{kLongPart.c_str(), Bytes(1, 2, 3, 4)}));

TEST(AddressFromTextTest, LongPartDoesNotShiftTheFollowingParts) {
  const std::string text = std::string(100, '1') + ".2.3.4";
  EXPECT_EQ(AddressFromText(text.c_str()), 0x7FFFFFFFu | Bytes(0, 2, 3, 4));
}

struct ToTextCase {
  std::uint32_t number;
  const char* text;
};

void PrintTo(const ToTextCase& c, std::ostream* out) { *out << c.number << " -> " << c.text; }

class AddressToTextTest : public ::testing::TestWithParam<ToTextCase> {};

TEST_P(AddressToTextTest, WritesDottedText) {
  const ToTextCase& c = GetParam();
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(AddressToText(c.number, buffer));
  EXPECT_STREQ(buffer, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressToTextTest,
                         ::testing::Values(ToTextCase{Bytes(10, 1, 2, 3), "10.1.2.3"},
                                           ToTextCase{Bytes(192, 168, 0, 1), "192.168.0.1"},
                                           ToTextCase{0, "0.0.0.0"}, ToTextCase{266, "10.1.0.0"},
                                           ToTextCase{256, "0.1.0.0"},
                                           ToTextCase{0xFFFFFFFFu, "255.255.255.255"},
                                           ToTextCase{0x01000000u, "0.0.0.1"}));

TEST(AddressToTextTest, LongestTextFitsSixteenBytes) {
  // One byte more than the text needs, guarded on both sides: nothing is written past it.
  char buffer[18];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_TRUE(AddressToText(0xFFFFFFFFu, buffer + 1));
  EXPECT_STREQ(buffer + 1, "255.255.255.255");
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(buffer[17], '#');
}

TEST(AddressRoundTrip, TextOfEveryByteValueReadsBack) {
  char buffer[32];
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint32_t number = Bytes(b, 255 - b, (b * 7) & 0xFF, (b * 13) & 0xFF);
    ASSERT_TRUE(AddressToText(number, buffer));
    EXPECT_EQ(AddressFromText(buffer), number) << buffer;
  }
}

}  // namespace
}  // namespace zep::support
