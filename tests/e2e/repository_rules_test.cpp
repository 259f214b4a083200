// The rules checker on small repositories: a whole picture passes, and each fault is
// named by its own rule and no other, at the moments where it counts.
#include "tests/e2e/repository_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "standins/worldview/object_text.h"

namespace zep::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The number fills the last twelve hexadecimal digits, so different numbers give different uuids
// and Id(10) ends in A. The text takes 38 characters and its terminator, which fits the buffer.
std::string Id(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "{00000000-0000-4000-8000-%012X}", n);
  return text;
}

// The extra text is appended as it stands, so it has to bring its own leading space. Neither end
// needs to exist, which is how the dangling-link cases are made.
std::string LinkLine(int n, const char* parent_class, int parent, const char* child_class,
                     int child, const std::string& extra = "") {
  return "Inclusion " + Id(n) + " parent_class=\"" + parent_class +
         "\" parent_uuid=uuid:" + Id(parent) + " child_class=\"" + child_class +
         "\" child_uuid=uuid:" + Id(child) + extra;
}

// 10.1.0.1 as a launch request carries it.
constexpr int kWParam = 10 | 1 << 8 | 0 << 16 | 1 << 24;

// A host with its managed system, a host without one, and someone else's Unispace object.
const std::map<std::string, std::string> kWhole = {
    {"host1", "Windows_NT_Server " + Id(1) + " name=\"h1\" address=\"10.1.0.1\""},
    {"host2", "Unix_Server " + Id(2) + " name=\"h2\" address=\"10.1.0.2\""},
    {"foreign", "Unispace " + Id(30) + " name=\"lonely\""},
    {"view", "BusinessView " + Id(10) + " name=\"KOA_Business_View\""},
    {"unispace", "Unispace " + Id(11) + " name=\"h1\""},
    {"host-unispace", LinkLine(21, "Windows_NT_Server", 1, "Unispace", 11)},
    {"system", "Korvane " + Id(12) + " name=\"KOA_h1\" address=\"10.1.0.1\" Launch_WParam=int:" +
                   std::to_string(kWParam) + " Launch_LParam=int:5"},
    {"unispace-system", LinkLine(22, "Unispace", 11, "Korvane", 12)},
    {"view-system", LinkLine(23, "BusinessView", 10, "Korvane", 12, " child_sequence_no=int:1")},
};
// Keys of the objects that were there before the system ran. The lonely Unispace object has no
// host and passes only because it is listed here.
const char* const kBaseline[] = {"host1", "host2", "foreign"};

// Takes the lines through the real text parser and a store on disk, so the checker sees objects as
// the store gives them back. The class definitions stay empty; the checker does not read them.
Snapshot SnapshotOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  Snapshot snapshot;
  worldview::ObjectText parsed;
  std::string error;
  EXPECT_TRUE(worldview::ParseObjectText(text, &parsed, &error)) << error << "\n" << text;
  // Declared before the store, so the store is destroyed first, while its folder object still
  // exists.
  platform::testing::TempFolder folder;
  wv::Result result = 0;
  EXPECT_EQ(worldview::Store::CreateFile(folder.path(), "R", &error), wv::kOk) << error;
  auto store = worldview::Store::Open(folder.path(), "R", &result, &error);
  // A fatal gtest assertion needs a function that returns void, so the failure is recorded by hand
  // and an empty snapshot returned before the null store could be used.
  if (store == nullptr) {
    ADD_FAILURE() << error;
    return snapshot;
  }
  std::size_t failed = 0;
  // The broken repositories must load as well: a link to a missing object is still expected to
  // give kOk here, otherwise the case would fail before the checker ran.
  EXPECT_EQ(store->Load(parsed.objects, parsed.class_properties, &failed, &error), wv::kOk)
      << error << "\n"
      << text;
  snapshot.objects = store->AllObjects(&error);
  return snapshot;
}

// One change to the whole picture and what the checker must say about it. The default servers
// match the whole picture, so a finished case names them only when the list itself is the fault.
// Leaving the field out gives that default, while an explicit {} gives an empty list, as the
// unlisted host case needs.
struct RuleCase {
  const char* label;
  Moment moment;
  std::vector<std::string> dropped;  // keys of the whole picture
  std::vector<std::string> added;    // object lines
  const char* rule;                  // the one rule broken, or null
  int half_made = 0;
  // For the finished moment: the listed servers and the earlier run's systems.
  std::map<std::string, std::int32_t> servers = {{"10.1.0.1", 5}};
  // Puts the uuid of the one managed system into the stale set; the repository itself stays as it
  // is.
  bool system_is_stale = false;
};

// gtest finds this by argument-dependent lookup and prints the label for a failing case instead of
// the bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.label; }

// Each case is built so that one rule at most breaks, which often takes more than one edit.
// Dropping the view also drops its link, which would otherwise dangle, and a second Unispace
// object gets a host of its own, or it would be an orphan too. A changed object is dropped and
// added again with the same uuid. Several faults appear both after a stop and after a kill, to
// show that the moment alone turns a violation into a half-made object or into nothing.
const RuleCase kCases[] = {
    {"whole_when_finished", Moment::kFinished, {}, {}, nullptr},
    {"whole_after_a_kill", Moment::kAfterKill, {}, {}, nullptr},
    {"only_foreign_objects",
     Moment::kAfterStop,
     {"view", "unispace", "host-unispace", "system", "unispace-system", "view-system"},
     {},
     nullptr},
    {"link_to_a_missing_child",
     Moment::kAfterKill,
     {},
     {LinkLine(40, "Unispace", 11, "Korvane", 99)},
     kDanglingLink},
    {"link_from_a_missing_parent",
     Moment::kAfterKill,
     {},
     {LinkLine(40, "Unispace", 98, "Korvane", 12)},
     kDanglingLink},
    {"system_out_of_the_view_after_a_stop",
     Moment::kAfterStop,
     {"view-system"},
     {},
     kManagedSystemLinks},
    {"system_out_of_the_view_after_a_kill", Moment::kAfterKill, {"view-system"}, {}, nullptr, 1},
    {"system_without_its_unispace_link_after_a_stop",
     Moment::kAfterStop,
     {"unispace-system"},
     {},
     kManagedSystemLinks},
    {"system_twice_in_the_view_even_after_a_kill",
     Moment::kAfterKill,
     {},
     {LinkLine(40, "BusinessView", 10, "Korvane", 12)},
     kManagedSystemLinks},
    {"system_under_two_unispace_objects",
     Moment::kAfterStop,
     {},
     {"Unispace " + Id(41) + " name=\"h2\"", LinkLine(42, "Unix_Server", 2, "Unispace", 41),
      LinkLine(43, "Unispace", 41, "Korvane", 12)},
     kManagedSystemLinks},
    {"unispace_of_ours_under_no_host_after_a_stop",
     Moment::kAfterStop,
     {},
     {"Unispace " + Id(41) + " name=\"h2\""},
     kOrphanUnispace},
    {"unispace_of_ours_under_no_host_after_a_kill",
     Moment::kAfterKill,
     {},
     {"Unispace " + Id(41) + " name=\"h2\""},
     nullptr,
     1},
    {"unispace_under_two_hosts",
     Moment::kAfterKill,
     {},
     {LinkLine(40, "Unix_Server", 2, "Unispace", 11)},
     kOrphanUnispace},
    {"host_with_two_unispace_objects",
     Moment::kAfterKill,
     {},
     {"Unispace " + Id(41) + " name=\"h1\"", LinkLine(42, "Windows_NT_Server", 1, "Unispace", 41)},
     kSecondUnispace},
    {"host_with_two_managed_systems",
     Moment::kAfterStop,
     {},
     {"Korvane " + Id(41) + " name=\"KOA_h1\" address=\"10.1.0.1\" Launch_WParam=int:" +
          std::to_string(kWParam) + " Launch_LParam=int:5",
      LinkLine(42, "Unispace", 11, "Korvane", 41),
      LinkLine(43, "BusinessView", 10, "Korvane", 41, " child_sequence_no=int:1")},
     kSecondManagedSystem},
    {"two_business_views",
     Moment::kAfterKill,
     {},
     {"BusinessView " + Id(41) + " name=\"KOA_Business_View\""},
     kBusinessViews},
    {"no_business_view_but_a_system",
     Moment::kAfterKill,
     {"view", "view-system"},
     {},
     kBusinessViews,
     1},
    {"foreign_object_removed", Moment::kAfterKill, {"foreign"}, {}, kForeignTouched},
    {"foreign_object_changed",
     Moment::kAfterKill,
     {"foreign"},
     {"Unispace " + Id(30) + " name=\"lonely\" label=\"touched\""},
     kForeignTouched},
    {"system_without_launch_parameters_after_a_stop",
     Moment::kAfterStop,
     {"system"},
     {"Korvane " + Id(12) + " name=\"KOA_h1\" address=\"10.1.0.1\""},
     kManagedSystemIncomplete},
    {"system_without_launch_parameters_after_a_kill",
     Moment::kAfterKill,
     {"system"},
     {"Korvane " + Id(12) + " name=\"KOA_h1\" address=\"10.1.0.1\""},
     nullptr},
    {"system_at_another_address",
     Moment::kAfterStop,
     {"system"},
     {"Korvane " + Id(12) + " name=\"KOA_h1\" address=\"10.1.0.2\" Launch_WParam=int:" +
      std::to_string(kWParam) + " Launch_LParam=int:5"},
     kManagedSystemIncomplete},
    {"system_with_a_wrong_address_number",
     Moment::kAfterStop,
     {"system"},
     {"Korvane " + Id(12) +
      " name=\"KOA_h1\" address=\"10.1.0.1\" Launch_WParam=int:1 "
      "Launch_LParam=int:5"},
     kManagedSystemIncomplete},
    {"system_out_of_sequence_in_the_view",
     Moment::kAfterStop,
     {"view-system"},
     {LinkLine(23, "BusinessView", 10, "Korvane", 12)},
     kManagedSystemIncomplete},
    {"system_with_an_old_launch_value",
     Moment::kFinished,
     {},
     {},
     kManagedSystemIncomplete,
     0,
     {{"10.1.0.1", 6}}},
    {"listed_server_not_managed",
     Moment::kFinished,
     {},
     {},
     kMissingManagedSystem,
     0,
     {{"10.1.0.1", 5}, {"10.1.0.2", 1}}},
    {"listed_server_without_a_host_is_not_missing",
     Moment::kFinished,
     {},
     {},
     nullptr,
     0,
     {{"10.1.0.1", 5}, {"10.9.9.9", 1}}},
    {"unlisted_host_managed", Moment::kFinished, {}, {}, kUnlistedManagedSystem, 0, {}},
    {"system_of_an_earlier_run",
     Moment::kFinished,
     {},
     {},
     kStaleManagedSystem,
     0,
     {{"10.1.0.1", 5}},
     true},
    {"more_half_made_than_steps",
     Moment::kAfterKill,
     {},
     {"Unispace " + Id(41) + " name=\"a\"", "Unispace " + Id(42) + " name=\"b\"",
      "Unispace " + Id(43) + " name=\"c\""},
     kTooManyHalfMade,
     3},
};

class RepositoryRulesTest : public ::testing::TestWithParam<RuleCase> {};

// Builds the repository of the case and its baseline, runs the checker, and compares both the
// broken rules and the half-made count.
TEST_P(RepositoryRulesTest, NamesTheRuleTheRepositoryBreaks) {
  const RuleCase& c = GetParam();
  std::vector<std::string> lines;
  // The map runs in the order of its keys, not in the order written above, so the host-unispace
  // link comes before host1, the object it names. The lines are loaded in one call.
  for (const auto& [key, line] : kWhole)
    if (std::find(c.dropped.begin(), c.dropped.end(), key) == c.dropped.end())
      lines.push_back(line);
  lines.insert(lines.end(), c.added.begin(), c.added.end());
  std::vector<std::string> baseline_lines;
  // Taken from the whole picture and not from the edited lines, so a case that drops or changes
  // the foreign object differs from its baseline.
  for (const char* key : kBaseline) baseline_lines.push_back(kWhole.at(key));
  const Snapshot now = SnapshotOf(lines);
  // A named variable, because the expectation keeps only its address and the checker reads through
  // it.
  const Snapshot baseline = SnapshotOf(baseline_lines);

  Expectation expected;
  expected.host_classes = {"Windows_NT_Server", "Unix_Server"};
  expected.baseline = &baseline;
  expected.servers = c.servers;
  // 12 is the number of the managed system in the whole picture.
  if (c.system_is_stale) expected.stale.insert(*worldview::UuidFromText(Id(12)));
  // The bound of 2 lets the cases with one half-made object pass, while three Unispace objects
  // without a host go over it.
  const RuleReport report = CheckRepository(now, expected, c.moment, 2);

  std::vector<std::string> broken;
  // The counts are dropped: a rule appears once here however many objects broke it.
  for (const auto& [rule, count] : report.violations) broken.push_back(rule);
  // The list must match exactly, so a case also fails when a second rule breaks beside the
  // expected one.
  if (c.rule == nullptr)
    EXPECT_THAT(broken, IsEmpty()) << report.Describe();
  else
    EXPECT_THAT(broken, ElementsAre(c.rule)) << report.Describe();
  // Compared in each case, so a case that names no number also proves that nothing was counted as
  // half made.
  EXPECT_EQ(report.half_made, c.half_made) << report.Describe();
}

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RepositoryRulesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zep::e2e
