#include "standins/agentmgr/knobs.h"

#include <cctype>
#include <cstdlib>

#include "standins/agentmgr/text_lines.h"
#include "standins/setting_lines.h"

namespace zep::agentmgr {

namespace {

// Ties a knob's name to the member it sets and to its inclusive range; a new row makes the knob
// known to both the file and the environment.
struct KnobSpec {
  const char* name;
  std::int32_t Knobs::*field;
  std::int32_t min;
  std::int32_t max;
};

constexpr KnobSpec kKnobSpecs[] = {
    {"attach_failures", &Knobs::attach_failures, 0, 1000000},
    {"event_delay_ms", &Knobs::event_delay_ms, 0, 600000},
    {"workers", &Knobs::workers, 1, 64},
    {"poll_ms", &Knobs::poll_ms, 0, 60000},
};

// Sets the knob; answers the reason when the value is refused, empty when taken.
std::string SetKnob(const KnobSpec& spec, std::string_view value, Knobs* knobs) {
  std::int32_t number = 0;
  // The number is compared only after it parsed. For workers, 64 is taken, while 65 is refused and
  // the knob keeps its earlier value.
  if (!ParseInt32(value, &number) || number < spec.min || number > spec.max)
    return std::string(spec.name) + " wants a number from " + std::to_string(spec.min) + " to " +
           std::to_string(spec.max) + ", not '" + std::string(value) + "'";
  knobs->*spec.field = number;
  return std::string();
}

std::string EnvironmentName(const char* knob) {
  std::string name = "ZEPTNG_AGENTMGR_";
  // The cast to unsigned char keeps toupper defined for characters that are negative as char. The
  // knob poll_ms becomes ZEPTNG_AGENTMGR_POLL_MS.
  for (const char* p = knob; *p != '\0'; ++p)
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return name;
}

}  // namespace

void ParseKnobs(std::string_view text, std::string_view source, Knobs* knobs,
                std::vector<std::string>* problems) {
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const std::string where = std::string(source) + ":" + std::to_string(number) + ": ";
    std::string_view name;
    std::string_view value;
    const standins::SettingLine kind = standins::SplitSettingLine(line, &name, &value);
    if (kind == standins::SettingLine::kEmpty) continue;
    if (kind == standins::SettingLine::kMalformed || value.empty()) {
      problems->push_back(where + "expected 'name value' or 'name = value'");
      continue;
    }
    const KnobSpec* spec = nullptr;
    for (const KnobSpec& candidate : kKnobSpecs)
      if (name == candidate.name) spec = &candidate;
    if (spec == nullptr) {
      problems->push_back(where + "unknown knob '" + std::string(name) + "'");
      continue;
    }
    if (std::string reason = SetKnob(*spec, value, knobs); !reason.empty())
      problems->push_back(where + reason);
  }
}

void ApplyKnobEnvironment(const EnvironmentLookup& lookup, Knobs* knobs,
                          std::vector<std::string>* problems) {
  for (const KnobSpec& spec : kKnobSpecs) {
    const std::string name = EnvironmentName(spec.name);
    const char* value = lookup(name.c_str());
    if (value == nullptr || *value == '\0') continue;
    if (std::string reason = SetKnob(spec, value, knobs); !reason.empty())
      problems->push_back(std::string(name).append(": ").append(reason));
  }
}

Knobs LoadKnobs(const std::string& folder, std::vector<std::string>* problems) {
  Knobs knobs;
  std::string text;
  const std::string path = folder + "/" + kKnobsFileName;
  if (ReadWholeFile(path, &text)) ParseKnobs(text, path, &knobs, problems);
  // Nothing in the processes that load the library changes their environment.
  ApplyKnobEnvironment(
      [](const char* name) { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
      &knobs, problems);
  return knobs;
}

}  // namespace zep::agentmgr
