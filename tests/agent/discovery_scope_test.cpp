// The discovery scope from the registry and the initial sweep.
#include <gtest/gtest.h>

#include <functional>

#include "agent_world.h"

namespace zep::agent::testing {
namespace {

using Lines = std::vector<std::string>;

// A text value's data, terminator included.
std::vector<std::uint8_t> Text(const std::string& text) {
  // Text("0") gives the two bytes 0x30 and 0, and Text("12345678") gives nine bytes. The rows on
  // value sizes below depend on that extra byte.
  std::vector<std::uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

// Public members let the rows' arrange lambdas, which stand outside the class, call SetRaw and
// WriteScope.
class ScopeTest : public AgentWorld {
 public:
  void SetUp() override {
    ConnectRepository();
    agent = &MakeAgent();
  }

  // Sets a raw value in a key below the scope key ("" for the scope key itself).
  void SetRaw(const char* subkey, const std::string& name, std::uint32_t type,
              const std::vector<std::uint8_t>& data) {
    // Each call goes through CreateKey again, which opens a key that is already there, so repeated
    // calls add values to the same sub-key in the order of the calls.
    platform::RegKey root = 0, key = 0;
    ASSERT_EQ(
        registry.CreateKey(platform::kHkeyLocalMachine, kScopeKey, platform::kKeyAllAccess, &root),
        0u);
    ASSERT_EQ(registry.CreateKey(root, subkey, platform::kKeyAllAccess, &key), 0u);
    ASSERT_EQ(registry.SetValue(key, name.c_str(), type, data.data(),
                                static_cast<std::uint32_t>(data.size())),
              0u);
    // Both handles have to be closed here, because tests expect `open_handles()` to be zero after
    // the load and would count these too.
    registry.CloseKey(key);
    registry.CloseKey(root);
  }

  // Compares the whole recorded line, so `detail` must be the full text, such as "Server *", and
  // not just the class name.
  int Queries(const std::string& detail) const {
    int n = 0;
    for (const auto& line : memory.Lines({47}))
      if (line == "47 " + detail) ++n;
    return n;
  }

  DiscoveryAgent* agent = nullptr;
};

struct DiscoverAllCase {
  const char* name;
  std::function<void(ScopeTest&)> arrange;
  // The exact list of class names expected in `class_names` after the load, order included.
  Lines scope;
};

std::ostream& operator<<(std::ostream& out, const DiscoverAllCase& c) { return out << c.name; }

class DiscoverAllTest : public ScopeTest, public ::testing::WithParamInterface<DiscoverAllCase> {};

TEST_P(DiscoverAllTest, ChoosesTheScopeSubKey) {
  // The two sub-keys hold different classes, so the loaded list tells which one was read. The
  // empty first argument leaves the value that chooses between them unset, for the row to add.
  WriteScope(std::nullopt, kFullScopeKey, {"FullClass"});
  WriteScope(std::nullopt, kPartialScopeKey, {"PartialClass"});
  GetParam().arrange(*this);
  EXPECT_TRUE(agent->LoadDiscoveryScope());
  EXPECT_EQ(agent->class_names, GetParam().scope);
  // Whichever sub-key is chosen, the load must close the keys it opened.
  EXPECT_EQ(registry.open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DiscoverAllTest,
    ::testing::Values(
        DiscoverAllCase{"Missing", [](ScopeTest&) {}, {"PartialClass"}},
        DiscoverAllCase{"NumberOne",
                        [](ScopeTest& t) {
                          // Registry numbers are stored with the low byte first, so these bytes
                          // are 1.
                          t.SetRaw("", kDiscoverAllValue, platform::kRegDword, {1, 0, 0, 0});
                        },
                        {"FullClass"}},
        DiscoverAllCase{"NumberZero",
                        [](ScopeTest& t) {
                          t.SetRaw("", kDiscoverAllValue, platform::kRegDword, {0, 0, 0, 0});
                        },
                        {"PartialClass"}},
        DiscoverAllCase{"HighByteOnly",
                        [](ScopeTest& t) {
                          // Low byte first, this is 0x01000000. A test of the first byte alone
                          // would take it for zero; all four bytes have to count.
                          t.SetRaw("", kDiscoverAllValue, platform::kRegDword, {0, 0, 0, 1});
                        },
                        {"FullClass"}},
        // Counted by its first bytes: the digit's byte is not zero.
        DiscoverAllCase{
            "TextZero",
            [](ScopeTest& t) { t.SetRaw("", kDiscoverAllValue, platform::kRegSz, Text("0")); },
            {"FullClass"}},
        // Too large for the 4-byte buffer: not read, so the partial scope.
        DiscoverAllCase{"LongerThanFourBytes",
                        [](ScopeTest& t) {
                          // Eight digits and the terminator make nine bytes.
                          t.SetRaw("", kDiscoverAllValue, platform::kRegSz, Text("12345678"));
                        },
                        {"PartialClass"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScopeTest, KeepsRegistryOrderAndDuplicatesAndValueNamesDoNotMatter) {
  // The names are set in the order "zzz", "", "aaa", so a load that sorted by value name would
  // give a different list.
  SetRaw(kPartialScopeKey, "zzz", platform::kRegSz, Text("Server"));
  SetRaw(kPartialScopeKey, "", platform::kRegSz, Text("Workstation"));
  SetRaw(kPartialScopeKey, "aaa", platform::kRegExpandSz, Text("Server"));
  // Binary data counts as text up to its first NUL.
  SetRaw(kPartialScopeKey, "bin", platform::kRegBinary, {'R', 'o', 'u', 't', 'e', 'r', 0, 'x'});
  EXPECT_TRUE(agent->LoadDiscoveryScope());
  // "Server" stays in twice, and "Router" ends at its NUL without the "x" behind it.
  EXPECT_EQ(agent->class_names, (Lines{"Server", "Workstation", "Server", "Router"}));
}

TEST_F(ScopeTest, ReloadingReplacesTheScope) {
  WriteScope(std::nullopt, kPartialScopeKey, {"A", "B"});
  ASSERT_TRUE(agent->LoadDiscoveryScope());
  // The second load must clear the list first; appending would give A, B, A, B.
  ASSERT_TRUE(agent->LoadDiscoveryScope());
  EXPECT_EQ(agent->class_names, (Lines{"A", "B"}));
}

// `loaded` and `scope` are checked apart because a load that fails midway returns false and still
// leaves the names it had read by then in the list.
struct ScopeFailureCase {
  const char* name;
  std::function<void(ScopeTest&)> arrange;
  bool loaded;
  Lines scope;
};

std::ostream& operator<<(std::ostream& out, const ScopeFailureCase& c) { return out << c.name; }

class ScopeFailureTest : public ScopeTest,
                         public ::testing::WithParamInterface<ScopeFailureCase> {};

TEST_P(ScopeFailureTest, StopsAsTheEnumerationStops) {
  GetParam().arrange(*this);
  EXPECT_EQ(agent->LoadDiscoveryScope(), GetParam().loaded);
  EXPECT_EQ(agent->class_names, GetParam().scope);
  EXPECT_EQ(registry.open_handles(), 0u);
}

// A sub-key without values is a success with an empty scope, while a missing one is a failure.
// "NoChosenSubKey" asks for the full scope when only the partial one exists, and the load does not
// fall back to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScopeFailureTest,
    ::testing::Values(
        ScopeFailureCase{"NoScopeKey", [](ScopeTest&) {}, false, {}},
        ScopeFailureCase{"NoChosenSubKey",
                         [](ScopeTest& t) { t.WriteScope(1, kPartialScopeKey, {"A"}); },
                         false,
                         {}},
        ScopeFailureCase{"EmptySubKey",
                         [](ScopeTest& t) { t.WriteScope(std::nullopt, kPartialScopeKey, {}); },
                         true,
                         {}},
        ScopeFailureCase{"DataOf300Bytes",
                         [](ScopeTest& t) {
                           // 299 characters and the terminator make 300 bytes. That ends the
                           // enumeration, so "After" is never reached although it would fit.
                           t.WriteScope(std::nullopt, kPartialScopeKey,
                                        {"Before", std::string(299, 'x'), "After"});
                         },
                         false,
                         {"Before"}},
        ScopeFailureCase{"ValueNameOf256Characters",
                         [](ScopeTest& t) {
                           t.SetRaw(kPartialScopeKey, "a", platform::kRegSz, Text("Before"));
                           // The data is short here; it is the length of the value's name that
                           // ends the enumeration.
                           t.SetRaw(kPartialScopeKey, std::string(256, 'n'), platform::kRegSz,
                                    Text("Named"));
                         },
                         false,
                         {"Before"}},
        // 255 characters and the terminator fill the buffer exactly.
        ScopeFailureCase{"NameOf255Characters",
                         [](ScopeTest& t) {
                           t.WriteScope(std::nullopt, kPartialScopeKey, {std::string(255, 'c')});
                         },
                         true,
                         {std::string(255, 'c')}},
        // 256 bytes without a terminator would not fit the class-name buffers: left out.
        ScopeFailureCase{"UnterminatedNameOf256Bytes",
                         [](ScopeTest& t) {
                           // These 256 bytes still fit the enumeration's data, so unlike the
                           // 300-byte value they do not end the load. Only this entry is dropped,
                           // and "Next" is still read.
                           t.SetRaw(kPartialScopeKey, "a", platform::kRegBinary,
                                    std::vector<std::uint8_t>(256, 'b'));
                           t.SetRaw(kPartialScopeKey, "b", platform::kRegSz, Text("Next"));
                         },
                         true,
                         {"Next"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScopeTest, TheSweepHandsEveryScopeObjectsAddressOverWithFlagOne) {
  // "Server" is listed twice on purpose: the sweep does not remove duplicates, so s1 is handed
  // over before and again after the two workstations, which makes four submissions.
  WriteScope(std::nullopt, kPartialScopeKey, {"Server", "Workstation", "Server"});
  AddHost("Server", "s1", "10.0.0.1");
  AddHost("Workstation", "w1", "10.0.0.1");
  AddHost("Workstation", "w2", "12.34", 4);
  memory.Add("Workstation", {{"address", "10.0.0.9"}});  // no name: Read fails, skipped
  AddHost("Elsewhere", "e1", "10.0.0.5");

  ASSERT_TRUE(agent->InitialSweep());

  std::vector<std::pair<std::string, std::int32_t>> submitted;
  for (const auto& s : manager->submissions()) submitted.emplace_back(s.address, s.flag);
  EXPECT_EQ(submitted, (std::vector<std::pair<std::string, std::int32_t>>{
                           {"10.0.0.1", 1}, {"10.0.0.1", 1}, {"1234", 1}, {"10.0.0.1", 1}}));
  EXPECT_EQ(Queries("Server *"), 2);
  EXPECT_EQ(Queries("Workstation *"), 1);
  EXPECT_EQ(Queries("Elsewhere *"), 0);
  // The object that could not be read must not leave its query result open either.
  EXPECT_EQ(memory.OpenResults(), 0);
}

struct ClassNameLength {
  std::size_t length;
  bool swept;
};

// GoogleTest finds this function by argument lookup and prints just the length in place of the
// struct's bytes.
void PrintTo(const ClassNameLength& c, std::ostream* out) { *out << c.length; }

class ClassNameLengthTest : public ScopeTest,
                            public ::testing::WithParamInterface<ClassNameLength> {};

// 255 characters fit the 256-byte class-name buffers with their terminator; 256 do not.
TEST_P(ClassNameLengthTest, OnlyNamesThatFitTheBuffersAreSwept) {
  const std::string name(GetParam().length, 'c');
  // Stored without a terminator, so 256 characters still fit the enumeration's data.
  SetRaw(kPartialScopeKey, "long", platform::kRegSz,
         std::vector<std::uint8_t>(name.begin(), name.end()));
  AddHost(name, "h1", "10.0.0.1");
  // The sweep succeeds for 256 characters too: a name that does not fit is left out and is not an
  // error.
  ASSERT_TRUE(agent->InitialSweep());
  EXPECT_EQ(Queries(name + " *"), GetParam().swept ? 1 : 0);
  EXPECT_EQ(manager->submissions().size(), GetParam().swept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ClassNameLengthTest,
                         ::testing::Values(ClassNameLength{254, true}, ClassNameLength{255, true},
                                           ClassNameLength{256, false}));

TEST_F(ScopeTest, WithoutAgentManagerTheSweepStillQueriesAndReads) {
  WriteScope(std::nullopt, kPartialScopeKey, {"Server"});
  AddHost("Server", "s1", "10.0.0.1");
  // Only the agent's pointer is dropped. The fixture's `manager` stays usable, so the test can
  // still check that nothing was submitted.
  agent->agent_manager.Reset();
  ASSERT_TRUE(agent->InitialSweep());
  EXPECT_EQ(Queries("Server *"), 1);
  EXPECT_EQ(memory.Lines({53}).empty(), false);
  EXPECT_TRUE(manager->submissions().empty());
}

TEST_F(ScopeTest, StaleSystemsGoWithTheirLinksUnlessTheyCannotBeRead) {
  WriteScope(std::nullopt, kPartialScopeKey, {});
  Uuid host = AddHost("Server", "s1", "10.0.0.1");
  Uuid unispace = memory.Add("Unispace", {{"name", "s1"}});
  memory.AddLink(host, unispace);
  Uuid stale = memory.Add("Korvane", {{"name", "KOA_s1"},
                                      {"address", "10.0.0.1"},
                                      {"Launch_WParam", 0x0100000A},
                                      {"Launch_LParam", 0}});
  memory.AddLink(unispace, stale);
  // The system now has two parents, and the sweep has to clear both links along with the object.
  memory.AddLink(repository::theBusinessView.uuid, stale);
  // Without a name the record cannot be read: the object stays.
  Uuid unreadable =
      memory.Add("Korvane", {{"address", "10.0.0.2"}, {"Launch_WParam", 0}, {"Launch_LParam", 0}});
  int busy = 2;
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    // `busy` is only counted down by the matching query: it answers busy at 2 and at 1 and goes
    // through at 0, hence the two sleeps expected below.
    if (call.ordinal == 47 && call.detail == "Korvane *" && busy-- > 0) return wv::kBusy;
    return std::nullopt;
  });

  ASSERT_TRUE(agent->InitialSweep());

  const auto left = memory.Objects("Korvane");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(MemoryRepository::UuidOf(left[0]), unreadable);
  EXPECT_TRUE(memory.Children(unispace, "Korvane").empty());
  EXPECT_TRUE(memory.Children(repository::theBusinessView.uuid, "Korvane").empty());
  // Only the managed system goes; the Unispace object between it and the host is kept.
  EXPECT_EQ(memory.Children(host, "Unispace").size(), 1u);
  EXPECT_EQ(kernel.sleeps(), (std::vector<std::uint32_t>{1000, 1000}));
}

TEST_F(ScopeTest, AnOverlongValueFailsTheStartAfterTheStaleSystemsAreGone) {
  // CreateDiscoveryAgent makes an agent of its own, so the one from SetUp has to go first.
  delete agent;
  agent = nullptr;
  WriteScope(std::nullopt, kPartialScopeKey, {"Server", std::string(299, 'x')});
  Uuid stale = memory.Add("Korvane", {{"name", "KOA_old"},
                                      {"address", "10.0.0.1"},
                                      {"Launch_WParam", 0x0100000A},
                                      {"Launch_LParam", 0}});
  memory.AddLink(repository::theBusinessView.uuid, stale);

  EXPECT_FALSE(CreateDiscoveryAgent());

  EXPECT_TRUE(memory.Objects("Korvane").empty());
  EXPECT_TRUE(memory.Children(repository::theBusinessView.uuid, "Korvane").empty());
  // "Server" was read before the overlong value stopped the load, yet its objects are not queried:
  // a failed load ends the start before any address is handed over.
  EXPECT_EQ(Queries("Server *"), 0);
  // The whole list is compared, so a missing, additional or reordered call among these ordinals
  // fails the test.
  EXPECT_EQ(memory.Lines({72, 75}), (Lines{"72 2", "72 0", "75"}));
}

TEST_F(ScopeTest, IsDiscoveryClassIgnoresLetterCase) {
  struct Case {
    Lines scope;
    const char* name;
    bool expected;
  };
  // "Serve" and "Servers" are one letter shorter and longer than the scope's class, which rules
  // out a comparison that only looks at a common beginning.
  const Case cases[] = {
      {{}, "Server", false},
      {{"Server"}, "Server", true},
      {{"Workstation", "Server"}, "sERVER", true},
      {{"Server"}, "Serve", false},
      {{"Server"}, "Servers", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent->class_names = c.scope;
    EXPECT_EQ(agent->IsDiscoveryClass(c.name), c.expected);
  }
}

}  // namespace
}  // namespace zep::agent::testing
