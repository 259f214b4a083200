// Settings that make the stand-in misbehave or pace itself, for tests and demos.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zep::agentmgr {

inline constexpr const char* kKnobsFileName = "agentmgr.knobs";

struct Knobs {
  // AttachSink fails for this many calls, counted over the whole loaded module (the
  // agent creates a new manager object after each failed attempt).
  std::int32_t attach_failures = 0;
  // Each event is delivered no earlier than this many milliseconds after it arose.
  std::int32_t event_delay_ms = 0;
  // Delivery threads per manager object.
  std::int32_t workers = 4;
  // How often the servers file is looked at; 0 turns the watcher off.
  std::int32_t poll_ms = 200;
};

// Reads "name value" (or "name = value") lines into `knobs`; unknown names and bad
// values change nothing and add "<source>:<line>: <reason>" to `problems`.
void ParseKnobs(std::string_view text, std::string_view source, Knobs* knobs,
                std::vector<std::string>* problems);

// ZEPTNG_AGENTMGR_<NAME> variables (upper-case knob names) override the file.
using EnvironmentLookup = std::function<const char*(const char*)>;
void ApplyKnobEnvironment(const EnvironmentLookup& lookup, Knobs* knobs,
                          std::vector<std::string>* problems);

// The knobs file in `folder`, then the process environment.
Knobs LoadKnobs(const std::string& folder, std::vector<std::string>* problems);

}  // namespace zep::agentmgr
