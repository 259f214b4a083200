// The object text format: a text that parses and loads survives a reopen unchanged (replay
// accepts whatever load accepted), its dump parses and loads into an empty repository
// giving the same dump, and a refused load leaves the repository file as it was.
#include "standins/worldview/object_text.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_repository.h"

using namespace zep::worldview;
namespace wv = zep::wv;
using namespace zep::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ObjectText parsed;
  std::string error;
  if (!ParseObjectText(AsText(data, size), &parsed, &error)) {
    ZEP_FUZZ_CHECK(error.rfind("line ", 0) == 0);
    return 0;
  }
  ZEP_FUZZ_CHECK(parsed.objects.size() == parsed.object_lines.size());
  auto first = FreshRepository("first");
  ZEP_FUZZ_CHECK(first != nullptr);
  const std::string before = FileBytes("first");
  std::size_t failed = 0;
  std::string detail;
  wv::Result r = first->Load(parsed.objects, parsed.class_properties, &failed, &detail);
  if (r != wv::kOk) {
    ZEP_FUZZ_CHECK(FileBytes("first") == before);
    ZEP_FUZZ_CHECK(r != wv::kCreateDetail || failed < parsed.objects.size());
    return 0;
  }
  const std::string dump = Dump(*first);
  first.reset();
  auto reopened = OpenScratch("first", &detail);
  ZEP_FUZZ_CHECK(reopened != nullptr);
  ZEP_FUZZ_CHECK(Dump(*reopened) == dump);

  ObjectText again;
  ZEP_FUZZ_CHECK(ParseObjectText(dump, &again, &error));
  auto second = FreshRepository("second");
  ZEP_FUZZ_CHECK(second->Load(again.objects, again.class_properties, &failed, &detail) == wv::kOk);
  ZEP_FUZZ_CHECK(Dump(*second) == dump);
  return 0;
}
