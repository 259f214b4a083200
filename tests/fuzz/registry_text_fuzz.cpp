// The registry file reader: whatever it takes whole, it writes back so that reading that
// again gives the same tree (names with their case and blanks, types, data, order and
// comments), and the writing is then stable. A file it does not take whole changes nothing
// when refused, which the registry's own tests cover; here it must still read cleanly.
#include <string>

#include "platform/portable/registry_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using zep::platform::portable::RegistryNode;
using zep::platform::portable::RegistryTree;

bool SameNode(const RegistryNode& a, const RegistryNode& b) {
  if (a.name != b.name || a.comments != b.comments || a.values.size() != b.values.size() ||
      a.keys.size() != b.keys.size())
    return false;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const auto& x = a.values[i];
    const auto& y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data || x.comments != y.comments)
      return false;
  }
  for (std::size_t i = 0; i < a.keys.size(); ++i)
    if (!SameNode(*a.keys[i], *b.keys[i])) return false;
  return true;
}

bool SameTree(const RegistryTree& a, const RegistryTree& b) {
  for (int root = 0; root < zep::platform::portable::kRootCount; ++root)
    if (!SameNode(a.roots[root], b.roots[root])) return false;
  return a.trailing_comments == b.trailing_comments;
}

// Every name in the tree is one the registry could have been given through its calls.
bool NamesAreValid(const RegistryNode& node, bool is_root) {
  if (!is_root && !zep::platform::portable::IsValidKeyName(node.name)) return false;
  for (const auto& value : node.values)
    if (!zep::platform::portable::IsValidValueName(value.name)) return false;
  for (const auto& key : node.keys)
    if (!NamesAreValid(*key, false)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zep::platform::portable;
  const std::string bytes(zep::fuzz::AsText(data, size));
  RegistryTree first;
  const RegistryImport import = ImportRegistryText(bytes, &first);
  if (!import.readable) return 0;
  for (int root = 0; root < kRootCount; ++root)
    ZEP_FUZZ_CHECK(NamesAreValid(first.roots[root], true));
  ZEP_FUZZ_CHECK(import.whole() == (import.bad_line == 0));
  ZEP_FUZZ_CHECK(import.bad_line == 0 || !import.problem.empty());

  // Even a tree read from a file that was not taken whole must write out and read back
  // whole: that is what every change would write.
  const std::string written = ExportRegistryText(first);
  RegistryTree second;
  const RegistryImport again = ImportRegistryText(written, &second);
  ZEP_FUZZ_CHECK(again.whole());
  if (import.whole()) ZEP_FUZZ_CHECK(SameTree(first, second));
  ZEP_FUZZ_CHECK(ExportRegistryText(second) == written);
  return 0;
}
