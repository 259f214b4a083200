/*
 * Builds a security descriptor from the current token's user and primary group and a list of
 * account SIDs. The token is read first, because its user SID also fills the token entry of the
 * list; then the setting is read from the registry, parsed and handed to BuildDescriptor with the
 * rest. A token that cannot be read or a failed build leaves the descriptor null, while an
 * unusable setting only brings in the default list.
 */
#include "host/process_security.h"

#include <algorithm>
#include <cstdint>

#include "platform/env.h"

namespace zep::host {

using platform::Env;

namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Looks at the prefix alone: "S-1-5-18" passes, a plain account name does not, and a bare "S-" is
// too short.
bool LooksLikeSid(const std::string& entry) {
  return entry.size() > 2 && (entry[0] == 'S' || entry[0] == 's') && entry[1] == '-';
}

std::vector<std::string> Split(const std::string& text, const std::string& token_user) {
  std::vector<std::string> accounts;
  std::size_t begin = 0;
  // With "A;B" begin runs 0, 2, 4 and stops past size 3. A trailing ';' or an empty text yields
  // one empty piece, which the SID test drops.
  while (begin <= text.size()) {
    std::size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    std::string entry = Trim(text.substr(begin, end - begin));
    // Replaced before the SID test and the duplicate search, so an empty token_user falls out here
    // and one already listed is not added again.
    if (platform::CompareNoCase(entry.c_str(), kTokenAccountEntry) == 0) entry = token_user;
    if (LooksLikeSid(entry) && std::find(accounts.begin(), accounts.end(), entry) == accounts.end())
      accounts.push_back(entry);
    begin = end + 1;
  }
  return accounts;
}

// The setting's text, empty when it is missing or not a text.
std::string ReadSetting() {
  auto& registry = *Env::Current().registry;
  platform::RegKey key = 0;
  if (registry.OpenKey(platform::kHkeyLocalMachine, kSecurityKey, 0, platform::kKeyRead, &key) !=
      platform::kErrorSuccess)
    return {};
  std::string text;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // The first query, without a buffer, only learns type and size. The value may change before the
  // second one, so the type is tested again there.
  if (registry.QueryValue(key, kAdmittedAccountsValue, &type, nullptr, &size) ==
          platform::kErrorSuccess &&
      type == platform::kRegSz && size > 0) {
    std::string data(size, '\0');
    if (registry.QueryValue(key, kAdmittedAccountsValue, &type,
                            reinterpret_cast<std::uint8_t*>(data.data()),
                            &size) == platform::kErrorSuccess &&
        type == platform::kRegSz) {
      // size now holds what the second query reported. Stored text may or may not carry a
      // terminator; the cut at the first NUL handles both, as a find without a hit keeps
      // everything.
      data.resize(std::min<std::size_t>(size, data.size()));
      text = data.substr(0, data.find('\0'));
    }
  }
  registry.CloseKey(key);
  return text;
}

// The user and primary group of the thread's token, or of the process token when the
// thread is not impersonating. False when neither can be read.
bool ReadTokenAccounts(std::string* user, std::string* group) {
  auto& security = *Env::Current().security;
  platform::TokenHandle token = 0;
  platform::Win32Error error =
      security.OpenThreadToken(platform::kTokenQuery, /*open_as_self=*/false, &token);
  // Only a missing thread token leads to the process token. Another failure while impersonating
  // ends the attempt instead of silently switching to the process identity.
  if (error == platform::kErrorNoToken)
    error = security.OpenProcessToken(platform::kTokenQuery, &token);
  if (error != platform::kErrorSuccess) return false;
  const bool ok = security.TokenUser(token, user) == platform::kErrorSuccess &&
                  security.TokenPrimaryGroup(token, group) == platform::kErrorSuccess;
  security.CloseToken(token);
  return ok;
}

}  // namespace

std::vector<std::string> ParseAdmittedAccounts(const std::string& text,
                                               const std::string& token_user) {
  std::vector<std::string> accounts = Split(text, token_user);
  // Admitting nobody would silently cut the host off from every caller.
  if (accounts.empty()) accounts = Split(kDefaultAdmittedAccounts, token_user);
  return accounts;
}

std::vector<std::string> ReadAdmittedAccounts(const std::string& token_user) {
  return ParseAdmittedAccounts(ReadSetting(), token_user);
}

ProcessSecurityDescriptor::ProcessSecurityDescriptor() {
  std::string owner;
  std::string group;
  if (!ReadTokenAccounts(&owner, &group)) return;
  platform::SecurityDescriptor built = nullptr;
  if (Env::Current().security->BuildDescriptor(owner, group, ReadAdmittedAccounts(owner), &built) ==
      platform::kErrorSuccess)
    descriptor_ = built;
}

ProcessSecurityDescriptor::~ProcessSecurityDescriptor() {
  if (descriptor_ != nullptr) Env::Current().security->FreeDescriptor(descriptor_);
}

}  // namespace zep::host
