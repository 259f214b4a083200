// The rules the system's picture in a repository keeps, checked on one reading of the
// repository: after a kill, after a clean stop, and once a start has finished its work.
// Crash tests of any kind use it, so it names each broken rule and keeps a few examples.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_machine.h"

namespace zep::e2e {

// What the repository must hold, beside what the system put there.
struct Expectation {
  // The classes of the discovery scope: the host objects.
  std::set<std::string> host_classes;
  // The repository before the system first ran: none of these objects may change or go.
  const Snapshot* baseline = nullptr;
  // For a finished start: the listed servers (address, launch value); every one whose
  // address has a host object must have exactly one managed system, and no other host.
  std::map<std::string, std::int32_t> servers;
  // For a finished start: managed systems of an earlier run, which its sweep removes.
  std::set<Uuid> stale;
};

// How far the system's work may have got when the repository is read.
enum class Moment {
  // The process was killed: any step of any event may have been cut short, so a managed
  // system or a Unispace object that a step was making or removing may lack its links
  // (counted as half made); everything else holds.
  kAfterKill,
  // The process stopped cleanly: whatever it made is whole.
  kAfterStop,
  // A start finished its work: whole, and exactly the listed servers are managed.
  kFinished,
};

// The rules by name, as the report counts them.
inline constexpr const char* kDanglingLink = "an Inclusion whose parent or child is missing";
inline constexpr const char* kManagedSystemLinks =
    "a managed system not linked under exactly one Unispace object and once under the "
    "business view";
inline constexpr const char* kManagedSystemIncomplete =
    "a managed system without its address or launch parameters, or under another host";
inline constexpr const char* kOrphanUnispace = "a Unispace object of ours not under one host";
inline constexpr const char* kSecondUnispace = "a host with more than one Unispace object";
inline constexpr const char* kSecondManagedSystem = "a host with more than one managed system";
inline constexpr const char* kBusinessViews = "not exactly one KOA_Business_View";
inline constexpr const char* kForeignTouched =
    "an object the system did not make was changed or removed";
inline constexpr const char* kMissingManagedSystem = "a listed server without a managed system";
inline constexpr const char* kUnlistedManagedSystem = "a managed system of an unlisted host";
inline constexpr const char* kStaleManagedSystem = "a managed system of an earlier run kept";
inline constexpr const char* kTooManyHalfMade =
    "more half-made objects than steps could be running at the kill";

struct RuleReport {
  // Per broken rule: how many objects broke it, and the first few of them.
  std::map<std::string, int> violations;
  std::map<std::string, std::vector<std::string>> examples;
  // After a kill: managed systems and Unispace objects a step was making or removing.
  int half_made = 0;

  bool Clean() const { return violations.empty(); }
  void Add(const std::string& rule, const std::string& example);
  // One line per broken rule, with its examples.
  std::string Describe() const;
};

// `max_half_made` bounds the half-made objects after a kill: one per step that may run at
// once (the agent manager's delivery threads and the start's own thread).
RuleReport CheckRepository(const Snapshot& now, const Expectation& expected, Moment moment,
                           int max_half_made = 0);

// Adds up the reports of many moments: per rule, in how many of them it broke.
struct RuleTally {
  int moments = 0;
  int half_made_moments = 0;
  std::map<std::string, int> broken_in;
  std::map<std::string, std::string> first_example;

  void Count(const RuleReport& report, const std::string& moment_label);
  std::string Describe() const;
};

}  // namespace zep::e2e
