// Removal of the system's repository schema for reconfiguration and uninstallation.
#include "agent/schema_removal.h"

#include <gtest/gtest.h>

#include "agent_world.h"

namespace zep::agent::testing {
namespace {

using Lines = std::vector<std::string>;

// The deletions and class removals, and the connection around them.
const std::set<int> kRemovalCalls = {1, 2, 3, 4, 25, 43, 45};

// Fills the in-memory repository with the objects that removal deals with, next to neighbours of
// the same classes that must stay. The tests then check two things: the recorded calls, narrowed
// to kRemovalCalls, and the objects left afterwards.
class SchemaRemovalTest : public AgentWorld {
 public:
  void SetUp() override {
    // Three links are made below: host to Unispace, Unispace to Korvane and own_view to Korvane.
    // Two of them have a Korvane child, so removing by child_class leaves one Inclusion object.
    Uuid host = AddHost("Server", "s1", "10.0.0.1");
    Uuid unispace = memory.Add("Unispace", {{"name", "s1"}});
    memory.AddLink(host, unispace);
    Uuid system = memory.Add("Korvane", {{"name", "KOA_s1"}});
    memory.AddLink(unispace, system);
    own_view = memory.Add("BusinessView", {{"name", "KOA_Business_View"}});
    memory.AddLink(own_view, system);
    other_view = memory.Add("BusinessView", {{"name", "Finance"}});
    memory.Add("KOA_Buisness_View", {{"name", "legacy"}});
    memory.Add("Popup_Menu", {{"name", "Korvane"}});
    memory.Add("Popup_Menu", {{"name", "Other"}});
    memory.Add("Method", {{"name", "Launch_ZEP"}});
    memory.Add("Method", {{"name", "Launch_Tavix_DMI"}});
    memory.Add("Method", {{"name", "Launch_Other"}});
  }

  std::vector<std::string> NamesOf(const std::string& class_name) const {
    std::vector<std::string> names;
    for (const auto& object : memory.Objects(class_name))
      names.push_back(MemoryRepository::TextOf(object, "name"));
    return names;
  }

  Uuid own_view{}, other_view{};
};

// Each entry is a call's ordinal followed by its text. Links go before the objects they point at,
// and the Korvane objects go before the class itself (call 25). Call 43 belongs to the second half
// of the method step: it is absent when the deletion of Launch_ZEP fails.
const Lines kRemovalOrder = {"1 ZEP_V_1_1",
                             "3 MemoryRepository",
                             "45 Inclusion [child_class=Korvane]",
                             "45 Korvane [class_name=Korvane]",
                             "45 KOA_Buisness_View [class_name=KOA_Buisness_View]",
                             "25 Korvane",
                             "45 Popup_Menu [name=Korvane]",
                             "45 Method [name=Launch_ZEP]",
                             "43",
                             "45 Method [name=Launch_Tavix_DMI]",
                             "2",
                             "4"};

TEST_F(SchemaRemovalTest, ReconfigurationRemovesInOrderAndLeavesTheBusinessViews) {
  EXPECT_TRUE(RemoveSchema(0));

  EXPECT_EQ(memory.Lines(kRemovalCalls), kRemovalOrder);
  EXPECT_TRUE(memory.Objects("Korvane").empty());
  EXPECT_TRUE(memory.Objects("KOA_Buisness_View").empty());
  EXPECT_EQ(NamesOf("BusinessView"), (Lines{"KOA_Business_View", "Finance"}));
  EXPECT_EQ(NamesOf("Popup_Menu"), Lines{"Other"});
  EXPECT_EQ(NamesOf("Method"), Lines{"Launch_Other"});
  // Only the links to managed systems go; the host keeps its Unispace object.
  EXPECT_EQ(memory.Objects("Inclusion").size(), 1u);
  // KOA_Buisness_View loses its objects but not its class definition, so Korvane is the single
  // entry here.
  EXPECT_EQ(memory.DeletedClasses(), Lines{"Korvane"});
  EXPECT_EQ(memory.OpenLists(), 0);
}

TEST_F(SchemaRemovalTest, UninstallationRemovesOnlyTheSystemsOwnBusinessView) {
  EXPECT_TRUE(RemoveSchema(1));

  Lines expected = kRemovalOrder;
  // Index 5 is the place of "25 Korvane": the connection takes two entries and the first three
  // deletions take the next three. The view's deletion therefore comes just before the class
  // removal. It carries a name as well as a class, which is what spares "Finance".
  expected.insert(expected.begin() + 5,
                  "45 BusinessView [class_name=BusinessView,name=KOA_Business_View]");
  EXPECT_EQ(memory.Lines(kRemovalCalls), expected);
  EXPECT_EQ(NamesOf("BusinessView"), Lines{"Finance"});
  EXPECT_TRUE(memory.Find(other_view).has_value());
}

TEST_F(SchemaRemovalTest, NothingIsRemovedWhenTheRepositoryCannotBeOpened) {
  // A returned value becomes the result of the call, while nullopt lets the call run normally.
  // Here the call listed as "3 MemoryRepository" fails, so neither an object deletion (45) nor a
  // class removal (25) may be attempted.
  memory.set_fault([](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    return call.ordinal == 3 ? std::optional<wv::Result>(17) : std::nullopt;
  });
  EXPECT_FALSE(RemoveSchema(1));
  EXPECT_TRUE(memory.Lines({25, 45}).empty());
  EXPECT_EQ(memory.Objects("Korvane").size(), 1u);
}

TEST_F(SchemaRemovalTest, EveryStepRunsWhateverTheDeletionsAnswer) {
  memory.set_fault([](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == 45 || call.ordinal == 25) return 4;
    return std::nullopt;
  });
  // The answer stays true although each deletion fails, so callers can't read from it whether
  // anything was removed.
  EXPECT_TRUE(RemoveSchema(0));
  // The failing deletion of Launch_ZEP ends the method step: Launch_Tavix_DMI is not
  // attempted. Every other step still runs, and the connection is closed.
  EXPECT_EQ(memory.Lines(kRemovalCalls),
            (Lines{"1 ZEP_V_1_1", "3 MemoryRepository", "45 Inclusion [child_class=Korvane]",
                   "45 Korvane [class_name=Korvane]",
                   "45 KOA_Buisness_View [class_name=KOA_Buisness_View]", "25 Korvane",
                   "45 Popup_Menu [name=Korvane]", "45 Method [name=Launch_ZEP]", "2", "4"}));
  EXPECT_EQ(memory.OpenLists(), 0);
}

TEST_F(SchemaRemovalTest, TheTwoFailureStyles) {
  // The steps are called directly here, without RemoveSchema, so the test has to connect first.
  ASSERT_EQ(repository::theConnection.Connect(), wv::kOk);
  struct Case {
    const char* name;
    int ordinal;   // the call that fails
    int nth;       // its occurrence, from 1
    bool popup;    // RemovePopupMenu's answer
    bool methods;  // RemoveLaunchMethods' answer
    // Counts attempts by both functions together. A failing deletion is recorded too, so a full
    // run gives 3: one menu and two methods.
    std::size_t deletions;
  };
  // Occurrences are counted across both functions. Criterion 1 is the menu's, 2 is Launch_ZEP's
  // and 3 is Launch_Tavix_DMI's, so failing the third still leaves the menu and Launch_ZEP
  // deletions, which makes 2. The first case already removes the objects, so later cases also need
  // a deletion that finds nothing to count as success.
  const Case cases[] = {
      {"Nothing fails", 0, 0, true, true, 3},     {"First list creation", 41, 1, false, true, 2},
      {"First criterion", 42, 1, false, true, 2}, {"Second criterion", 42, 3, true, false, 2},
      {"Last deletion", 45, 3, true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.ClearCalls();
    int seen = 0;
    memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
      // The counter moves only on the chosen ordinal, because && stops early. It is at least 1
      // when compared, so an nth of 0 never causes a failure.
      if (call.ordinal == c.ordinal && ++seen == c.nth) return 6;
      return std::nullopt;
    });
    EXPECT_EQ(RemovePopupMenu(repo()), c.popup);
    EXPECT_EQ(RemoveLaunchMethods(repo()), c.methods);
    EXPECT_EQ(memory.Lines({45}).size(), c.deletions);
    EXPECT_EQ(memory.OpenLists(), 0);
  }
  // The link and object steps skip only what depends on a failed call.
  memory.ClearCalls();
  memory.set_fault([](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    return call.ordinal == 42 ? std::optional<wv::Result>(6) : std::nullopt;
  });
  RemoveInclusionsOfClass(repo(), "Korvane");
  RemoveObjectsOfClass(repo(), "Korvane");
  // Without its criterion a deletion must not be sent at all. Call 44 still comes once per step,
  // so the rest of each step goes on.
  EXPECT_TRUE(memory.Lines({45}).empty());
  EXPECT_EQ(memory.Lines({44}).size(), 2u);
}

}  // namespace
}  // namespace zep::agent::testing
