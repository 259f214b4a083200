// The object text format: values and their escapes, errors with their line, and dumps
// that load back unchanged.
#include "standins/worldview/object_text.h"

#include <gtest/gtest.h>

#include "platform/testing/case_label.h"
#include "platform/testing/temp_folder.h"
#include "tests/standins/worldview/engine_fixture.h"

namespace zep::worldview::testing {
namespace {

using platform::testing::PrintTo;

// Tests the object text format in both directions. Single values are formatted and parsed back,
// good and bad lines go through the parser, and a whole repository is dumped, loaded into a second
// store and dumped again. The parser fills an ObjectText with objects, their line numbers and the
// class properties. When it refuses a text, it gives one message that begins with the line.
struct ValueCase {
  const char* label;
  Value value;
  const char* text;
};

class ValueText : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueText, FormatsAndParsesBack) {
  EXPECT_EQ(FormatValue(GetParam().value), GetParam().text);
  ObjectText parsed;
  std::string error;
  std::string line = "C {00000001-0000-0000-0000-00000000005A} v=" + std::string(GetParam().text);
  ASSERT_TRUE(ParseObjectText(line, &parsed, &error)) << error;
  ASSERT_EQ(parsed.objects.size(), 1u);
  // The uuid written after the class name becomes the first value of the object, so the value
  // under test is the last one.
  EXPECT_EQ(parsed.objects[0].values.back().second, GetParam().value);
}

// The uuid case shows the byte order: 12 34 56 78 is printed as 78563412, 9A BC as BC9A and DE F0
// as F0DE, while the last eight bytes keep their order. The smallest integer is written as a
// subtraction because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueText,
    ::testing::Values(
        ValueCase{"PlainText", Value::Text("plain text"), "\"plain text\""},
        ValueCase{"EmptyText", Value::Text(""), "\"\""},
        ValueCase{"QuotesAndBackslash", Value::Text("say \"hi\" \\ back"),
                  "\"say \\\"hi\\\" \\\\ back\""},
        ValueCase{"LineBreaksAndTab", Value::Text("a\nb\rc\td"), "\"a\\nb\\rc\\td\""},
        ValueCase{"ControlAndHighBytes", Value::Text("\x01\x7f\xe9"), "\"\\x01\\x7F\\xE9\""},
        ValueCase{"CommentSignAndEquals", Value::Text("# not a comment = x"),
                  "\"# not a comment = x\""},
        ValueCase{"IntegerZero", Value::Integer(0), "int:0"},
        ValueCase{"SmallestInteger", Value::Integer(-2147483647 - 1), "int:-2147483648"},
        ValueCase{"LargestInteger", Value::Integer(2147483647), "int:2147483647"},
        ValueCase{"Uuid",
                  Value::FromUuid(Uuid{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4,
                                       5, 6, 7, 8}),
                  "uuid:{78563412-BC9A-F0DE-0102-030405060708}"}));

TEST(ObjectTextParse, LowerCaseHexAndBlankLinesAndCommentsAreAccepted) {
  ObjectText parsed;
  std::string error;
  ASSERT_TRUE(
      ParseObjectText("# hosts\n\n  \nHost {0000000a-0000-0000-0000-00000000005a}\t"
                      "name=\"x\\x41\"\r\n@Korvane hWnd=int:5 owner=\"Tavix\"\n",
                      &parsed, &error))
      << error;
  ASSERT_EQ(parsed.objects.size(), 1u);
  EXPECT_EQ(parsed.object_lines[0], 4);
  EXPECT_EQ(parsed.objects[0].values[0].second, Value::FromUuid(MakeUuid(10)));
  EXPECT_EQ(parsed.objects[0].values[1].second, Value::Text("xA"));
  // Indexing with a missing class name would add an empty entry. The size check catches that
  // before element 0 is read.
  ASSERT_EQ(parsed.class_properties["Korvane"].size(), 1u);
  EXPECT_EQ(parsed.class_properties["Korvane"][0].owner, "Tavix");
}

struct BadLine {
  const char* label;
  const char* text;
  // A fragment that may stand anywhere in the message after the line number.
  const char* error;
};

class ObjectTextRefuses : public ::testing::TestWithParam<BadLine> {};

TEST_P(ObjectTextRefuses, NamesTheLineAndTheReason) {
  ObjectText parsed;
  std::string error;
  std::string text = "# first line is fine\nHost {00000001-0000-0000-0000-00000000005A}\n" +
                     std::string(GetParam().text) + "\n";
  ASSERT_FALSE(ParseObjectText(text, &parsed, &error));
  EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// A macro, since the compiler joins neighbouring string literals but cannot join a literal with a
// constant.
#define UUID_ "{00000002-0000-0000-0000-00000000005A}"
// In the two cases with many properties, the uuid and p1 to p15 make sixteen values. P3 follows
// directly and repeats an early name, while P17 repeats a name that itself came after the
// sixteenth. Together they check a repeat across the step and one wholly beyond it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ObjectTextRefuses,
    ::testing::Values(
        BadLine{"ClassWithoutUuid", "Host", "uuid"},
        BadLine{"UuidNotAUuid", "Host {not-a-uuid}", "uuid"},
        BadLine{"BadClassName", "Bad!Class " UUID_, "class name"},
        BadLine{"TextNotQuoted", "Host " UUID_ " name=srv1", "name: bad value \"srv1\""},
        BadLine{"BareInteger", "Host " UUID_ " address_type=1",
                "address_type: bad value 1 (an integer is written int:1)"},
        BadLine{"UnterminatedText", "Host " UUID_ " name=\"open", "unterminated"},
        BadLine{"NoBlankBetweenValues", "Host " UUID_ " name=\"a\"x=\"b\"", "blank after"},
        BadLine{"PropertyTwiceInOtherCase", "Host " UUID_ " name=\"a\" NAME=\"b\"", "twice"},
        // Past the first sixteen names a line's names are kept in a set: across that step
        // too.
        BadLine{"PropertyTwiceAmongMany",
                "Host " UUID_
                " p1=int:1 p2=int:2 p3=int:3 p4=int:4 p5=int:5 p6=int:6 p7=int:7 p8=int:8 "
                "p9=int:9 p10=int:10 p11=int:11 p12=int:12 p13=int:13 p14=int:14 p15=int:15 "
                "P3=int:0",
                "property P3 given twice"},
        BadLine{"PropertyTwiceLateAmongMany",
                "Host " UUID_
                " p1=int:1 p2=int:2 p3=int:3 p4=int:4 p5=int:5 p6=int:6 p7=int:7 p8=int:8 "
                "p9=int:9 p10=int:10 p11=int:11 p12=int:12 p13=int:13 p14=int:14 p15=int:15 "
                "p16=int:16 p17=int:17 P17=int:0",
                "property P17 given twice"},
        BadLine{"UuidGivenTwice", "Host " UUID_ " uuid=uuid:" UUID_, "twice"},
        BadLine{"ClassNameGivenTwice", "Host " UUID_ " class_name=\"Other\"", "twice"},
        BadLine{"IntegerTooLarge", "Host " UUID_ " n=int:2147483648", "bad integer"},
        BadLine{"IntegerWithoutDigits", "Host " UUID_ " n=int:", "bad integer"},
        BadLine{"UuidValueTooShort", "Host " UUID_ " u=uuid:{1}", "bad uuid"},
        BadLine{"UnknownEscape", "Host " UUID_ " t=\"\\q\"", "unknown escape"},
        BadLine{"NulEscape", "Host " UUID_ " t=\"\\x00\"", "\\x escape"},
        BadLine{"ValueWithoutName", "Host " UUID_ " =\"v\"", "name=value"},
        BadLine{"ClassPropertyWithoutOwner", "@Korvane hWnd=int:1", "owner"},
        BadLine{"TextAfterTheOwner", "@Korvane hWnd=int:1 owner=\"a\" more", "after the owner"}));
#undef UUID_

// Class names compare without regard to case, as property names do.
TEST(ObjectTextParse, AClassPropertyGivenTwiceIsRefusedWhateverTheSpelling) {
  // The second line differs from the first in the case of the property, then of the class, then of
  // both. Each time it is the second line that gets refused.
  for (const char* text : {"@K a=int:1 owner=\"o\"\n@K A=int:2 owner=\"o\"\n",
                           "@K a=int:1 owner=\"o\"\n@k a=int:2 owner=\"o\"\n",
                           "@Korvane hWnd=int:1 owner=\"o\"\n@KORVANE HWND=int:2 owner=\"o\"\n"}) {
    ObjectText parsed;
    std::string error;
    EXPECT_FALSE(ParseObjectText(text, &parsed, &error)) << text;
    EXPECT_EQ(error.rfind("line 2: class property ", 0), 0u) << error;
  }
}

// The spelling seen first, korvane, names the class for both lines. The properties stay in the
// order of their lines, b before a, so the parser does not sort them.
TEST(ObjectTextParse, ClassLinesOfOneClassInTwoSpellingsMakeOneClassInLineOrder) {
  ObjectText parsed;
  std::string error;
  ASSERT_TRUE(ParseObjectText("@korvane b=int:1 owner=\"o\"\n@Korvane a=int:2 owner=\"o\"\n",
                              &parsed, &error))
      << error;
  ASSERT_EQ(parsed.class_properties.size(), 1u);
  const auto& [name, props] = *parsed.class_properties.begin();
  EXPECT_EQ(name, "korvane");
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].name, "b");
  EXPECT_EQ(props[1].name, "a");
}

TEST(ObjectTextParse, ALineWithManyPropertiesKeepsThemAll) {
  std::string line = "Host {00000001-0000-0000-0000-00000000005A}";
  for (int i = 0; i < 40; ++i) line += " p" + std::to_string(i) + "=int:" + std::to_string(i);
  ObjectText parsed;
  std::string error;
  ASSERT_TRUE(ParseObjectText(line, &parsed, &error)) << error;
  ASSERT_EQ(parsed.objects.size(), 1u);
  // Forty properties and the uuid make 41 values. That is well past the first sixteen names, where
  // the check for repeated names changes its method.
  EXPECT_EQ(parsed.objects[0].values.size(), 41u);
  EXPECT_EQ(parsed.objects[0].values.back(),
            (std::pair<std::string, Value>{"p39", Value::Integer(39)}));
}

TEST(ObjectTextParse, ALeadingByteOrderMarkIsSkippedAndARawNulIsRefused) {
  ObjectText parsed;
  std::string error;
  ASSERT_TRUE(
      ParseObjectText("\xEF\xBB\xBFHost {00000001-0000-0000-0000-00000000005A}\n", &parsed, &error))
      << error;
  EXPECT_EQ(parsed.objects.size(), 1u);
  std::string nul =
      "Host {00000001-0000-0000-0000-00000000005A}\nHost "
      "{00000002-0000-0000-0000-00000000005A} t=\"a";
  // The NUL is appended as a single character because a literal converted to a string would end at
  // it. The quoted text around it is otherwise well formed, so the NUL is the only reason to
  // refuse the line.
  nul += '\0';
  nul += "b\"\n";
  EXPECT_FALSE(ParseObjectText(nul, &parsed, &error));
  EXPECT_EQ(error, "line 2: a NUL byte (a text holds no NUL)");
}

// The fixture numbers the objects in order of creation: Zeta is 1, alpha 2 and Alpha 3. The
// expected dump therefore shows that the class name decides the order, not the uuid or the time of
// creation.
TEST_F(EngineFixture, DumpIsSortedAndLoadsBackUnchanged) {
  CreateWithUuid("Zeta", {{"name", Value::Text("last class")}});
  CreateWithUuid("alpha", {{"b", Value::Text("tricky \"\\\n\t\x01\xff")},
                           {"A", Value::Integer(-1)},
                           {"link", Value::FromUuid(MakeUuid(1))}});
  CreateWithUuid("Alpha", {{"name", Value::Text("")}});
  Store& store = *engine_->StoreOf(repo_);
  std::string detail;
  ASSERT_EQ(store.SetClassProperties("Korvane",
                                     {{"Launch_MessageID", Value::Integer(49153), "Tavix"},
                                      {"hWnd", Value::Integer(4660), "Tavix"}},
                                     &detail),
            wv::kOk);
  std::string dump = DumpText(store.AllObjects(&detail), store.ClassDefinitions(&detail));
  // Class lines come before objects. Names are sorted without regard to case, so hWnd stands
  // before Launch_MessageID and alpha before Zeta, although plain byte order would reverse both
  // pairs. Alpha and alpha differ only in case, and the upper-case spelling comes first. The uuid
  // appears once, after the class name, and not again among the properties.
  EXPECT_EQ(dump,
            "@Korvane hWnd=int:4660 owner=\"Tavix\"\n"
            "@Korvane Launch_MessageID=int:49153 owner=\"Tavix\"\n"
            "Alpha {00000003-0000-0000-0000-00000000005A} name=\"\"\n"
            "alpha {00000002-0000-0000-0000-00000000005A} A=int:-1 b=\"tricky "
            "\\\"\\\\\\n\\t\\x01\\xFF\" link=uuid:{00000001-0000-0000-0000-00000000005A}\n"
            "Zeta {00000001-0000-0000-0000-00000000005A} name=\"last class\"\n");

  ObjectText parsed;
  std::string error;
  ASSERT_TRUE(ParseObjectText(dump, &parsed, &error)) << error;
  // The file has to exist before Open can use it. It lies in the fixture's folder, next to the
  // repository the dump came from.
  ASSERT_EQ(Store::CreateFile(host_.folder, "Copy", &detail), wv::kOk);
  Result r = 0;
  auto copy = Store::Open(host_.folder, "Copy", &r, &detail);
  std::size_t failed = 0;
  ASSERT_EQ(copy->Load(parsed.objects, parsed.class_properties, &failed, &detail), wv::kOk);
  // Comparing the two dumps covers objects, values and class properties at once. The sorting makes
  // this possible, since the copy was loaded in dump order and not in the order the objects were
  // first created.
  EXPECT_EQ(DumpText(copy->AllObjects(&detail), copy->ClassDefinitions(&detail)), dump);
}

}  // namespace
}  // namespace zep::worldview::testing
