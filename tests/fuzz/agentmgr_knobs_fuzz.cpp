// The stand-in agent manager's knobs text: a refused line leaves every knob as it was and is
// reported once with its line, parsing a text equals parsing its lines one by one, and every
// knob stays within its range.
#include "standins/agentmgr/knobs.h"
#include "tests/fuzz/fuzz_target.h"

using zep::agentmgr::Knobs;

namespace {

bool Same(const Knobs& a, const Knobs& b) {
  return a.attach_failures == b.attach_failures && a.event_delay_ms == b.event_delay_ms &&
         a.workers == b.workers && a.poll_ms == b.poll_ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = zep::fuzz::AsText(data, size);
  Knobs whole;
  std::vector<std::string> problems;
  zep::agentmgr::ParseKnobs(text, "agentmgr.knobs", &whole, &problems);

  Knobs stepwise;
  std::size_t refused = 0;
  int number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++number;
    const Knobs before = stepwise;
    std::vector<std::string> one;
    zep::agentmgr::ParseKnobs(line, "agentmgr.knobs", &stepwise, &one);
    ZEP_FUZZ_CHECK(one.size() <= 1);
    if (!one.empty()) {
      ZEP_FUZZ_CHECK(Same(stepwise, before));
      ZEP_FUZZ_CHECK(refused < problems.size());
      ZEP_FUZZ_CHECK(
          problems[refused].rfind("agentmgr.knobs:" + std::to_string(number) + ": ", 0) == 0);
      ++refused;
    }
  }
  ZEP_FUZZ_CHECK(refused == problems.size());
  ZEP_FUZZ_CHECK(Same(whole, stepwise));
  ZEP_FUZZ_CHECK(whole.attach_failures >= 0 && whole.attach_failures <= 1000000);
  ZEP_FUZZ_CHECK(whole.event_delay_ms >= 0 && whole.event_delay_ms <= 600000);
  ZEP_FUZZ_CHECK(whole.workers >= 1 && whole.workers <= 64);
  ZEP_FUZZ_CHECK(whole.poll_ms >= 0 && whole.poll_ms <= 60000);
  return 0;
}
