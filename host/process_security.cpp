#include "host/process_security.h"

#include <algorithm>
#include <cstdint>

#include "platform/env.h"
#include "support/trace.h"

namespace zep::host {

using platform::Env;

namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> Split(const std::string& text, const std::string& token_user,
                               std::vector<std::string>* skipped) {
  std::vector<std::string> accounts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    const std::string written = Trim(text.substr(begin, end - begin));
    begin = end + 1;
    if (written.empty()) continue;
    std::string entry = written;
    if (platform::CompareNoCase(entry.c_str(), kTokenAccountEntry) == 0) entry = token_user;
    // The letter S is taken in either case, as the conversion takes it.
    if (entry.size() > 1 && entry[0] == 's' && entry[1] == '-') entry[0] = 'S';
    if (!platform::IsSidText(entry)) {
      if (skipped != nullptr) skipped->push_back(written);
      continue;
    }
    if (std::find(accounts.begin(), accounts.end(), entry) == accounts.end())
      accounts.push_back(entry);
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
                                               const std::string& token_user,
                                               std::vector<std::string>* skipped) {
  std::vector<std::string> accounts = Split(text, token_user, skipped);
  // Admitting nobody would silently cut the host off from every caller.
  if (accounts.empty()) accounts = Split(kDefaultAdmittedAccounts, token_user, nullptr);
  return accounts;
}

std::vector<std::string> ReadAdmittedAccounts(const std::string& token_user,
                                              std::vector<std::string>* skipped) {
  return ParseAdmittedAccounts(ReadSetting(), token_user, skipped);
}

namespace {

void Trace(const std::string& text) { support::TraceLine(text.c_str()); }

}  // namespace

ProcessSecurityDescriptor::ProcessSecurityDescriptor() {
  std::string owner;
  std::string group;
  std::string token_user;
  if (ReadTokenAccounts(&owner, &group)) {
    token_user = owner;
  } else {
    // Without an owner COM takes no descriptor, and none would admit everyone.
    Trace("The host's token cannot be read: the built-in Administrators own its COM access\n");
    owner = platform::kSidBuiltinAdministrators;
    group = platform::kSidBuiltinAdministrators;
  }
  std::vector<std::string> skipped;
  const std::vector<std::string> admitted = ReadAdmittedAccounts(token_user, &skipped);
  for (const std::string& entry : skipped)
    Trace(std::string(kAdmittedAccountsValue) + ": \"" + entry + "\" is no account, skipped\n");

  auto& security = *Env::Current().security;
  platform::SecurityDescriptor built = nullptr;
  platform::Win32Error error = security.BuildDescriptor(owner, group, admitted, &built);
  if (error != platform::kErrorSuccess) {
    // The system may refuse an account the text allows; the default list then.
    Trace(std::string(kAdmittedAccountsValue) + " cannot be admitted (error " +
          std::to_string(error) + "): the default accounts are\n");
    built = nullptr;
    error = security.BuildDescriptor(
        owner, group, ParseAdmittedAccounts(kDefaultAdmittedAccounts, token_user), &built);
  }
  if (error != platform::kErrorSuccess) {
    Trace("The host's COM access descriptor cannot be built (error " + std::to_string(error) +
          ")\n");
    return;
  }
  descriptor_ = built;
}

ProcessSecurityDescriptor::~ProcessSecurityDescriptor() {
  if (descriptor_ != nullptr) Env::Current().security->FreeDescriptor(descriptor_);
}

}  // namespace zep::host
