// Security: thread and process tokens, and the access security descriptor handed to
// the COM run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/abi.h"

namespace zep::platform {

using TokenHandle = std::uintptr_t;
using SecurityDescriptor = void*;  // opaque, owned by the Security facility

inline constexpr std::uint32_t kTokenQuery = 0x0008;

// Well-known accounts by SID text.
inline constexpr const char* kSidLocalSystem = "S-1-5-18";
inline constexpr const char* kSidBuiltinAdministrators = "S-1-5-32-544";

// A SID has at most this many sub-authorities.
inline constexpr int kSidMaxSubAuthorities = 15;

// Whether text is a SID in the string form the system converts: "S-1-", the identifier
// authority (decimal up to 2^48 - 1, or 0x and up to 12 hex digits), then up to 15
// sub-authorities, each "-" and a decimal 32-bit number.
bool IsSidText(const std::string& text);

class Security {
 public:
  virtual ~Security() = default;
  // OpenThreadToken(current thread, access, open_as_self): kErrorNoToken when the
  // thread is not impersonating.
  virtual Win32Error OpenThreadToken(std::uint32_t access, bool open_as_self, TokenHandle* out) = 0;
  virtual Win32Error OpenProcessToken(std::uint32_t access, TokenHandle* out) = 0;
  // The token's user and primary group as SID texts.
  virtual Win32Error TokenUser(TokenHandle token, std::string* sid) = 0;
  virtual Win32Error TokenPrimaryGroup(TokenHandle token, std::string* sid) = 0;
  virtual void CloseToken(TokenHandle token) = 0;
  // An absolute security descriptor with the given owner and group and a DACL that
  // allows COM access (execute) to exactly the listed SIDs.
  virtual Win32Error BuildDescriptor(const std::string& owner, const std::string& group,
                                     const std::vector<std::string>& allowed,
                                     SecurityDescriptor* out) = 0;
  virtual void FreeDescriptor(SecurityDescriptor descriptor) = 0;
};

}  // namespace zep::platform
