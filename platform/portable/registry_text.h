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

// Windows' limits, which the file must not exceed either.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

struct RegistryValue {
  std::string name;  // empty: the key's default value ("@")
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  // The ';' lines just before it in the file (UTF-8), written back with it.
  std::vector<std::string> comments;
};

struct RegistryNode {
  std::string name;
  std::vector<std::string> comments;  // the ';' lines before its section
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
  std::vector<std::string> trailing_comments;  // ';' lines after the last entry
  void Clear();
};

bool SameName(std::string_view a, std::string_view b);
// Splits a key path at backslashes, dropping empty parts.
std::vector<std::string> SplitKeyPath(std::string_view path);
// Whether a key name can be created and written to the file: 1 to 255 characters, none of
// them a backslash, NUL, CR or LF.
bool IsValidKeyName(std::string_view name);
// Whether a value name can be written to the file: up to 16383 characters, no NUL.
bool IsValidValueName(std::string_view name);

struct RegistryImport {
  // False when the text is neither empty nor starts with one of the two headers; the
  // tree is then left untouched.
  bool readable = true;
  // The first line (1-based) that was not taken whole, 0 when every line was, and why.
  // The lines before and after it are applied; writing the tree back would lose it.
  int bad_line = 0;
  std::string problem;
  bool whole() const { return readable && bad_line == 0; }
};

// Applies the file's keys, values and deletions to the tree, the way importing it
// would, and keeps its comments with the entries they precede.
RegistryImport ImportRegistryText(const std::string& bytes, RegistryTree* tree);
// The whole tree as a version 5 file, in UTF-8. What a whole import read, an export
// writes back so that importing it gives the same tree.
std::string ExportRegistryText(const RegistryTree& tree);

}  // namespace zep::platform::portable
