// The registry as a tree in memory, and its text form: the export format of the
// Windows registry editor ("REGEDIT4" or "Windows Registry Editor Version 5.00").
// Names and text data are kept in the ANSI code page, as the A functions see them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zep::platform::portable {

struct RegistryValue {
  std::string name;  // empty: the key's default value ("@")
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct RegistryNode {
  std::string name;
  // Both in the order they were created (or appeared in the file).
  std::vector<RegistryValue> values;
  std::vector<std::unique_ptr<RegistryNode>> keys;

  // Names compare without regard to letter case.
  RegistryNode* FindKey(std::string_view key_name) const;
  RegistryNode* FindOrAddKey(std::string_view key_name);
  bool RemoveKey(std::string_view key_name);
  RegistryValue* FindValue(std::string_view value_name);
  bool RemoveValue(std::string_view value_name);
  void SetValue(std::string_view value_name, std::uint32_t type, std::vector<std::uint8_t> data);
};

// HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS.
inline constexpr int kRootCount = 4;
const char* RootName(int root);
// -1 when the text names no root (long names and the HK.. abbreviations).
int RootIndex(std::string_view name);

struct RegistryTree {
  RegistryNode roots[kRootCount];
  void Clear();
};

bool SameName(std::string_view a, std::string_view b);
// Splits a key path at backslashes, dropping empty parts.
std::vector<std::string> SplitKeyPath(std::string_view path);

// Applies the file's keys, values and deletions to the tree, the way importing it
// would. Lines it cannot read are skipped. False (tree untouched) when the text is
// not empty and does not start with one of the two headers.
bool ImportRegistryText(const std::string& bytes, RegistryTree* tree);
// The whole tree as a version 5 file, in UTF-8.
std::string ExportRegistryText(const RegistryTree& tree);

}  // namespace zep::platform::portable
