// Replay of a repository file: any bytes open cleanly or are refused cleanly. A refused file
// is left as it was; an opened one holds only what the library could have written (its dump
// loads into an empty repository unchanged), takes a change and gives the same state when
// reopened (a torn tail was cut, nothing good with it), and salvage recovers the same state.
// Salvage's result always loads.
//
// The first byte says how the rest becomes the file: 0, raw bytes after a valid header;
// 1, pieces (each behind a 2-byte length) framed as records with good checksums, so that
// the decoder and replay's checks see arbitrary content; 2, the whole file raw.
#include <optional>

#include "standins/worldview/salvage.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_repository.h"

using namespace zep::worldview;
namespace wv = zep::wv;
using namespace zep::fuzz;

namespace {

std::string FileFrom(std::string_view input) {
  if (input.empty()) return FileHeader();
  const int mode = static_cast<unsigned char>(input[0]) % 3;
  input.remove_prefix(1);
  if (mode == 0) return FileHeader() + std::string(input);
  if (mode == 2) return std::string(input);
  std::string file = FileHeader();
  while (input.size() >= 2) {
    std::size_t n = static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1])
                                                               << 8;
    input.remove_prefix(2);
    n = std::min(n, input.size());
    file += Frame(input.substr(0, n));
    input.remove_prefix(n);
  }
  return file;
}

// Loads salvaged or dumped content into an empty repository: its dump, or nothing when the
// load is refused.
std::optional<std::string> LoadedDump(
    const std::vector<NewObject>& objects,
    const std::map<std::string, std::vector<ClassProperty>>& classes) {
  auto store = FreshRepository("copy");
  std::size_t failed = 0;
  std::string detail;
  if (store->Load(objects, classes, &failed, &detail) != wv::kOk) return std::nullopt;
  return Dump(*store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = FileFrom(AsText(data, size));
  SalvagedRepository salvaged = SalvageBytes(file);
  std::optional<std::string> salvaged_dump =
      LoadedDump(salvaged.objects, salvaged.class_properties);
  ZEP_FUZZ_CHECK(salvaged_dump.has_value());

  WriteFileBytes("fuzzed", file);
  std::string detail;
  auto store = OpenScratch("fuzzed", &detail);
  if (!store) {
    ZEP_FUZZ_CHECK(FileBytes("fuzzed") == file);
    ZEP_FUZZ_CHECK(!detail.empty());
    if (ValidHeader(file)) {
      ReplayEnd end =
          ReplayRecords(std::string_view(file).substr(kHeaderSize), [](const Change&) {});
      ZEP_FUZZ_CHECK(end.damaged);
      ZEP_FUZZ_CHECK(detail.find("damaged at offset " +
                                 std::to_string(kHeaderSize + end.good_end)) != std::string::npos);
    }
    return 0;
  }
  ZEP_FUZZ_CHECK(ValidHeader(file));
  const std::string dump = Dump(*store);
  ZEP_FUZZ_CHECK(*salvaged_dump == dump);

  ObjectText parsed;
  std::string error;
  ZEP_FUZZ_CHECK(ParseObjectText(dump, &parsed, &error));
  ZEP_FUZZ_CHECK(LoadedDump(parsed.objects, parsed.class_properties) == dump);

  ZEP_FUZZ_CHECK(store->SetClassProperties("ZzFuzz", {{"p", Value::Integer(1), "fuzz"}}, &detail) ==
                 wv::kOk);
  const std::string changed = Dump(*store);
  store.reset();
  auto reopened = OpenScratch("fuzzed", &detail);
  ZEP_FUZZ_CHECK(reopened != nullptr);
  ZEP_FUZZ_CHECK(Dump(*reopened) == changed);
  return 0;
}
