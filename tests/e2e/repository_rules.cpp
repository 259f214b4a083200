/*
 * Holds one reading of the repository against a fixed set of rules and collects the broken ones by
 * name. The check first indexes the snapshot by uuid and by link end, then compares the baseline
 * objects, then the links, the business view, the Unispace objects and last the managed systems,
 * since the later steps use the hosts and views found by the earlier ones. The moment decides how
 * strict it is: after a kill, missing links are counted as half made instead of reported, and the
 * launch values are not looked at. A tally then sums such reports over many moments. The index and
 * the intermediate lists hold plain pointers into the snapshot, which has to stay alive
 * throughout.
 */
#include "tests/e2e/repository_rules.h"

#include <sstream>

#include "standins/worldview/object_text.h"

namespace zep::e2e {

namespace {

// These two limits bound only what a report prints; violations past the third are still counted.
constexpr std::size_t kExamplesKept = 3;
constexpr std::size_t kExampleChars = 240;

// A longer line is cut at 240 bytes and marked with three dots, so the cut text serves for reading
// and not for comparing; the baseline check formats the full lines itself.
std::string Line(const Object& object) {
  std::string line = worldview::FormatObjectLine(object);
  if (line.size() > kExampleChars) line = line.substr(0, kExampleChars) + "...";
  return line;
}

// Class names compare without regard to case, so counting by class must go through here and not
// through a plain string comparison.
bool IsClass(const Object& object, const char* class_name) {
  return worldview::EqualNoCase(object.class_name(), class_name);
}

// The address as a launch request carries it: the first part in the lowest byte.
std::optional<std::int32_t> AddressNumber(const std::string& text) {
  std::uint32_t number = 0;
  int part = 0;
  std::istringstream in(text);
  for (std::string piece; std::getline(in, piece, '.'); ++part) {
    // A fifth part is refused here, before the shift below would reach 32 bits, which is
    // undefined. The limit of three characters keeps std::stoi far from overflow.
    if (part > 3 || piece.empty() || piece.size() > 3) return std::nullopt;
    const int value = std::stoi(piece);
    if (value > 255) return std::nullopt;
    number |= static_cast<std::uint32_t>(value) << (8 * part);
  }
  // Too few parts are noticed only at the end: "10.1" leaves the loop with part at 2.
  if (part != 4) return std::nullopt;
  return static_cast<std::int32_t>(number);
}

// One reading of the repository with the lookups the rules need.
class Picture {
 public:
  // Keeps a reference to the host classes and pointers to the snapshot's objects, so both must
  // outlive the picture. If two objects had the same uuid, the later one would win the lookup.
  Picture(const Snapshot& now, const std::set<std::string>& host_classes)
      : host_classes_(host_classes) {
    for (const auto& object : now.objects) {
      by_uuid_[object->uuid()] = object.get();
      if (!IsClass(*object, "Inclusion")) continue;
      // The link is kept before its ends are read, so one that lacks a uuid property still reaches
      // the dangling-link rule, though it enters only the maps for the ends it has.
      links_.push_back(object.get());
      if (const auto child = UuidOf(*object, "child_uuid"))
        links_to_[*child].push_back(object.get());
      if (const auto parent = UuidOf(*object, "parent_uuid"))
        links_from_[*parent].push_back(object.get());
    }
  }

  // Takes an optional so that a property that is absent and a uuid that names no object both come
  // out as null; callers need one test for the two.
  const Object* Find(const std::optional<Uuid>& uuid) const {
    if (!uuid) return nullptr;
    const auto found = by_uuid_.find(*uuid);
    return found == by_uuid_.end() ? nullptr : found->second;
  }
  const std::vector<const Object*>& Links() const { return links_; }

  // Walks the set instead of looking the name up in it, because the set orders its names by case
  // and class names must match without it.
  bool IsHost(const Object& object) const {
    for (const std::string& host_class : host_classes_)
      if (IsClass(object, host_class.c_str())) return true;
    return false;
  }

  // The existing parents of the object's links, whose class passes the test.
  template <typename Test>
  std::vector<const Object*> Parents(const Uuid& child, Test test) const {
    // One entry per link, not per distinct parent: two links from the same host give two entries,
    // which the caller then counts as two hosts. Links whose parent is missing are left out, as
    // the dangling-link rule reports those.
    std::vector<const Object*> out;
    const auto links = links_to_.find(child);
    if (links == links_to_.end()) return out;
    for (const Object* link : links->second) {
      const Object* parent = Find(UuidOf(*link, "parent_uuid"));
      if (parent != nullptr && test(*parent)) out.push_back(parent);
    }
    return out;
  }
  // Returns the links themselves, because the caller counts them and also reads the sequence
  // number that is stored on the link.
  std::vector<const Object*> LinksBetween(const Uuid& parent, const Uuid& child) const {
    std::vector<const Object*> out;
    const auto links = links_to_.find(child);
    if (links == links_to_.end()) return out;
    for (const Object* link : links->second)
      if (UuidOf(*link, "parent_uuid") == parent) out.push_back(link);
    return out;
  }
  // Counts by link as Parents does, so a child linked twice under one parent appears twice.
  std::vector<const Object*> Children(const Uuid& parent, const char* child_class) const {
    std::vector<const Object*> out;
    const auto links = links_from_.find(parent);
    if (links == links_from_.end()) return out;
    for (const Object* link : links->second) {
      const Object* child = Find(UuidOf(*link, "child_uuid"));
      if (child != nullptr && IsClass(*child, child_class)) out.push_back(child);
    }
    return out;
  }

 private:
  const std::set<std::string>& host_classes_;
  std::map<Uuid, const Object*> by_uuid_;
  std::vector<const Object*> links_;
  std::map<Uuid, std::vector<const Object*>> links_to_;
  std::map<Uuid, std::vector<const Object*>> links_from_;
};

}  // namespace

void RuleReport::Add(const std::string& rule, const std::string& example) {
  // Both maps get their entry in the same call, and the first example is always kept. The two
  // Describe methods and the tally rely on this when they use at() and front() on the examples.
  ++violations[rule];
  std::vector<std::string>& kept = examples[rule];
  if (kept.size() < kExamplesKept) kept.push_back(example);
}

std::string RuleReport::Describe() const {
  std::ostringstream out;
  for (const auto& [rule, count] : violations) {
    out << "  " << rule << ": " << count << "\n";
    for (const std::string& example : examples.at(rule)) out << "    " << example << "\n";
  }
  return out.str();
}

RuleReport CheckRepository(const Snapshot& now, const Expectation& expected, Moment moment,
                           int max_half_made) {
  RuleReport report;
  const Picture picture(now, expected.host_classes);
  // Uuids that were there before the system ran. The view and Unispace rules pass over them, so
  // someone else's Unispace object without a host is no orphan of ours.
  std::set<Uuid> foreign;
  if (expected.baseline != nullptr) {
    for (const auto& before : expected.baseline->objects) {
      foreign.insert(before->uuid());
      const Object* after = picture.Find(before->uuid());
      // Comparing the whole formatted line catches a changed, added or lost property as well as a
      // removed object. The example shows the object as it was before, since afterwards it may be
      // gone.
      if (after == nullptr ||
          worldview::FormatObjectLine(*after) != worldview::FormatObjectLine(*before))
        report.Add(kForeignTouched, Line(*before));
    }
  }

  // A link that lacks both ends is reported once, not twice.
  for (const Object* link : picture.Links()) {
    if (picture.Find(UuidOf(*link, "parent_uuid")) == nullptr ||
        picture.Find(UuidOf(*link, "child_uuid")) == nullptr)
      report.Add(kDanglingLink, Line(*link));
  }

  const std::vector<const Object*> managed = now.OfClass("Korvane");
  std::vector<const Object*> views;
  for (const Object* view : now.OfClass("BusinessView"))
    if (!foreign.count(view->uuid()) && TextOf(*view, "name") == "KOA_Business_View")
      views.push_back(view);
  // A view is demanded once a managed system exists or a start has finished. A process that ended
  // before making either may leave none, but a second view is wrong at each moment.
  const bool view_due = moment == Moment::kFinished || !managed.empty();
  if (views.size() > 1 || (views.empty() && view_due))
    report.Add(kBusinessViews, std::to_string(views.size()) + " views");

  // Our Unispace objects: under exactly one host, the one a managed system hangs from.
  std::map<Uuid, const Object*> host_of_unispace;
  for (const Object* unispace : now.OfClass("Unispace")) {
    if (foreign.count(unispace->uuid())) continue;
    const std::vector<const Object*> hosts =
        picture.Parents(unispace->uuid(), [&](const Object& o) { return picture.IsHost(o); });
    // Only a Unispace object with a single host enters the map. No host is excused after a kill,
    // as a step may have stopped before linking it; two hosts are not, since a step cut short
    // leaves links out and does not add extra ones.
    if (hosts.size() == 1) {
      host_of_unispace[unispace->uuid()] = hosts.front();
    } else if (hosts.empty() && moment == Moment::kAfterKill) {
      ++report.half_made;
    } else {
      report.Add(kOrphanUnispace, std::to_string(hosts.size()) + " hosts: " + Line(*unispace));
    }
  }
  std::map<std::string, std::vector<const Object*>> hosts_at;
  for (const auto& object : now.objects) {
    if (!picture.IsHost(*object)) continue;
    // Several hosts may share an address, so each address keeps a list. Hosts without an address
    // gather under the empty text.
    hosts_at[TextOf(*object, "address").value_or("")].push_back(object.get());
    if (picture.Children(object->uuid(), "Unispace").size() > 1)
      report.Add(kSecondUnispace, Line(*object));
  }

  std::map<Uuid, std::vector<const Object*>> managed_under_host;
  for (const Object* system : managed) {
    const std::vector<const Object*> unispaces =
        picture.Parents(system->uuid(), [](const Object& o) { return IsClass(o, "Unispace"); });
    std::vector<const Object*> view_links;
    for (const Object* view : views) {
      const std::vector<const Object*> links = picture.LinksBetween(view->uuid(), system->uuid());
      view_links.insert(view_links.end(), links.begin(), links.end());
    }
    // Surplus links and missing links are told apart because a kill excuses only the missing ones.
    // A system with one Unispace link and no view link is half made after a kill; with two view
    // links it is a violation even then.
    const bool too_many = unispaces.size() > 1 || view_links.size() > 1;
    const bool whole = unispaces.size() == 1 && view_links.size() == 1;
    if (!whole) {
      if (moment == Moment::kAfterKill && !too_many)
        ++report.half_made;
      else
        report.Add(kManagedSystemLinks, std::to_string(unispaces.size()) + " Unispace, " +
                                            std::to_string(view_links.size()) +
                                            " view links: " + Line(*system));
      // The code below takes front() of both lists, which needs one entry in each. Skipping also
      // keeps the system out of the per-host count, so in a finished start its listed address can
      // be reported as missing too.
      continue;
    }
    // No entry is found when the Unispace object is foreign or does not have exactly one host; the
    // system then fails the host test below.
    const auto host = host_of_unispace.find(unispaces.front()->uuid());
    if (host != host_of_unispace.end()) managed_under_host[host->second->uuid()].push_back(system);
    if (moment == Moment::kAfterKill) continue;

    // Whole: the address of its host, its launch parameters, its place in the view.
    const std::optional<std::string> address = TextOf(*system, "address");
    const bool right_host = host != host_of_unispace.end() && address.has_value() &&
                            TextOf(*host->second, "address") == address;
    const std::optional<std::int32_t> lparam = IntOf(*system, "Launch_LParam");
    // The order matters: right_host is false when the address is absent, and the short circuit
    // then keeps *address from being read.
    bool whole_values = right_host && lparam.has_value() &&
                        IntOf(*view_links.front(), "child_sequence_no") == 1 &&
                        IntOf(*system, "Launch_WParam") == AddressNumber(*address);
    if (whole_values && moment == Moment::kFinished) {
      const auto listed = expected.servers.find(*address);
      whole_values = listed == expected.servers.end() || listed->second == *lparam;
    }
    if (!whole_values) report.Add(kManagedSystemIncomplete, Line(*system));
  }

  if (moment != Moment::kAfterKill) {
    // One violation per host, however many systems it has.
    for (const auto& [host, systems] : managed_under_host)
      if (systems.size() > 1) report.Add(kSecondManagedSystem, Line(*systems.front()));
  }
  if (moment == Moment::kFinished) {
    // Goes by the addresses of existing hosts, so a listed server without a host object is not
    // expected to be managed. Systems are summed over the hosts that share an address.
    for (const auto& [address, hosts] : hosts_at) {
      std::size_t count = 0;
      for (const Object* host : hosts) {
        const auto systems = managed_under_host.find(host->uuid());
        if (systems != managed_under_host.end()) count += systems->second.size();
      }
      const bool listed = expected.servers.count(address) > 0;
      if (listed && count == 0) report.Add(kMissingManagedSystem, address);
      if (!listed && count > 0) report.Add(kUnlistedManagedSystem, address);
    }
    for (const Object* system : managed)
      if (expected.stale.count(system->uuid())) report.Add(kStaleManagedSystem, Line(*system));
  }
  // With a bound of 2, two half-made objects pass and a third breaks the rule; the default of 0
  // allows none.
  if (moment == Moment::kAfterKill && report.half_made > max_half_made)
    report.Add(kTooManyHalfMade, std::to_string(report.half_made) + " half made, at most " +
                                     std::to_string(max_half_made) + " expected");
  return report;
}

void RuleTally::Count(const RuleReport& report, const std::string& moment_label) {
  ++moments;
  if (report.half_made > 0) ++half_made_moments;
  for (const auto& [rule, count] : report.violations) {
    // Adds one per report whatever the rule's count in it, so the total says in how many moments a
    // rule broke, not how many objects broke it.
    ++broken_in[rule];
    if (!first_example.count(rule))
      first_example[rule] = moment_label + ": " + report.examples.at(rule).front();
  }
}

std::string RuleTally::Describe() const {
  std::ostringstream out;
  out << moments << " moments, half-made objects after " << half_made_moments << " of them\n";
  for (const auto& [rule, count] : broken_in)
    out << "  " << rule << ": broken in " << count << " of " << moments << " (first "
        << first_example.at(rule) << ")\n";
  return out.str();
}

}  // namespace zep::e2e
