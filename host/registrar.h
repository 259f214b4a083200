// The registrar: reads a registration script and applies it to the registry in
// either direction.
//
// Grammar (tokens are separated by white space; names may be bare or in single
// quotes, '' standing for one quote inside quotes):
//   script   := { root '{' { key } '}' }
//   root     := HKCR | HKCU | HKLM | HKU | HKEY_CLASSES_ROOT | HKEY_CURRENT_USER
//             | HKEY_LOCAL_MACHINE | HKEY_USERS
//   key      := [ NoRemove | ForceRemove ] name [ '=' s text ] [ '{' { item } '}' ]
//   item     := key | val name '=' s text
// Keywords compare without regard to letter case. In names and texts %NAME% is
// replaced by the variable NAME (MODULE: the module's path) and %% by one %; the
// replacement is taken literally, so a path can never change the script's structure.
//
// Registering creates every key and writes its values; a ForceRemove key is deleted
// with everything below it first. Unregistering deletes every key the script names
// with everything below it, except NoRemove keys, whose named values and sub-keys are
// removed instead. A script that does not parse changes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/abi.h"
#include "platform/registry.h"

namespace zep::host {

struct ScriptValue {
  std::string name;  // empty for the key's default value
  std::string text;
};

struct ScriptKey {
  std::string name;
  bool no_remove = false;
  bool force_remove = false;
  std::vector<ScriptValue> values;  // the default value first when the key has one
  std::vector<ScriptKey> sub_keys;
};

struct ScriptRoot {
  platform::RegKey root = 0;
  std::vector<ScriptKey> keys;
};

struct RegistryScript {
  std::vector<ScriptRoot> roots;
};

using ScriptVariables = std::map<std::string, std::string>;

// Parses the script; on failure answers nothing and describes the fault in *error.
std::optional<RegistryScript> ParseRegistryScript(const std::string& text,
                                                  const ScriptVariables& variables,
                                                  std::string* error);

// Applies a parsed script through the platform registry. Answers the first failure's
// Win32 error code (registration stops there), or 0. Keys that are already missing
// are no failure of the removing direction.
platform::Win32Error RegisterScript(const RegistryScript& script);
platform::Win32Error UnregisterScript(const RegistryScript& script);

// Deletes a key with everything below it; kErrorFileNotFound when it is missing.
platform::Win32Error DeleteKeyTree(platform::RegKey parent, const std::string& name);

// Parses and applies in one step; a script that does not parse answers
// kErrorInvalidParameter (registration data is ours, so that is a build fault).
platform::Win32Error ApplyRegistryScript(const std::string& text, const ScriptVariables& variables,
                                         bool do_register);

}  // namespace zep::host
