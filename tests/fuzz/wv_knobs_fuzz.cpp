// The embedded repository's knobs text: a refused setting leaves every knob as it was, each
// refused setting is reported once, applying a text equals applying its settings one by
// one, and whatever is accepted lies within the documented ranges.
#include "standins/worldview/knobs.h"
#include "tests/fuzz/fuzz_target.h"

using zep::worldview::Knobs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = zep::fuzz::AsText(data, size);
  Knobs whole;
  std::vector<std::string> problems;
  const bool all_good = whole.Apply(text, "knobs.txt", &problems);
  ZEP_FUZZ_CHECK(all_good == problems.empty());

  Knobs stepwise;
  std::size_t refused = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("\n;");
    std::string_view setting = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const Knobs::State before = stepwise.state();
    std::vector<std::string> one;
    const bool ok = stepwise.Apply(setting, "knobs.txt", &one);
    ZEP_FUZZ_CHECK(ok == one.empty() && one.size() <= 1);
    if (!ok) {
      ZEP_FUZZ_CHECK(stepwise.state() == before);
      ++refused;
    }
  }
  ZEP_FUZZ_CHECK(refused == problems.size());
  const Knobs::State state = whole.state();
  ZEP_FUZZ_CHECK(state == stepwise.state());
  ZEP_FUZZ_CHECK(state.busy_next >= 0);
  ZEP_FUZZ_CHECK(state.busy_fraction >= 0 && state.busy_fraction <= 1);
  ZEP_FUZZ_CHECK(zep::wv::IsBusy(state.busy_code));
  ZEP_FUZZ_CHECK(state.row_result == zep::wv::kOk || state.row_result == zep::wv::kRowAlt);
  ZEP_FUZZ_CHECK(state.compact_after >= 0);
  for (const auto& [operation, failure] : state.failures) {
    ZEP_FUZZ_CHECK(zep::worldview::IsOperationName(operation));
    ZEP_FUZZ_CHECK(failure.first != 0 && (failure.second == -1 || failure.second > 0));
  }
  return 0;
}
