// The access security descriptor the host hands to COM: owner and group from the
// calling thread's token (or the process token when the thread has none), access for
// the admitted accounts only.
#pragma once

#include <string>
#include <vector>

#include "platform/security.h"

namespace zep::host {

// The admitted accounts are a setting: HKEY_LOCAL_MACHINE\<kSecurityKey>, value
// kAdmittedAccountsValue (REG_SZ), SID texts separated by ';'. The entry
// kTokenAccountEntry stands for the account of the host's token. A missing or
// unreadable value, or one without a single usable entry, gives the default.
inline constexpr const char* kSecurityKey = "SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng";
inline constexpr const char* kAdmittedAccountsValue = "AdmittedAccounts";
inline constexpr const char* kTokenAccountEntry = "TokenUser";
inline constexpr const char* kDefaultAdmittedAccounts = "S-1-5-18;S-1-5-32-544;TokenUser";

// The setting's text split into SIDs, kTokenAccountEntry replaced by token_user (and
// dropped when that is empty), duplicates removed, order kept. Entries that are no
// SID text are left out and, when `skipped` is given, listed there.
std::vector<std::string> ParseAdmittedAccounts(const std::string& text,
                                               const std::string& token_user,
                                               std::vector<std::string>* skipped = nullptr);
// The setting as the registry holds it now.
std::vector<std::string> ReadAdmittedAccounts(const std::string& token_user,
                                              std::vector<std::string>* skipped = nullptr);

// Owns the descriptor. Never open to everyone: entries of the setting that do not
// convert are skipped (and traced), the default list stands in when the setting's
// list cannot be built, and the built-in Administrators own it when the token cannot
// be read. Null only when not even that can be built; the run must not start then.
class ProcessSecurityDescriptor {
 public:
  ProcessSecurityDescriptor();
  ~ProcessSecurityDescriptor();
  ProcessSecurityDescriptor(const ProcessSecurityDescriptor&) = delete;
  ProcessSecurityDescriptor& operator=(const ProcessSecurityDescriptor&) = delete;
  platform::SecurityDescriptor get() const { return descriptor_; }

 private:
  platform::SecurityDescriptor descriptor_ = nullptr;
};

}  // namespace zep::host
