// Tokens and descriptors where there is no Windows security: the process token stands
// for the user and group the process runs as, threads never impersonate, and a
// descriptor is a plain record of its owner, group and admitted accounts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/security.h"

namespace zep::platform::portable {

inline constexpr Win32Error kErrorInvalidSid = 1337;

// What BuildDescriptor put into a descriptor.
struct DescriptorContents {
  std::string owner;
  std::string group;
  std::vector<std::string> allowed;
};

using platform::IsSidText;

class PortableSecurity : public Security {
 public:
  Win32Error OpenThreadToken(std::uint32_t access, bool open_as_self, TokenHandle* out) override;
  Win32Error OpenProcessToken(std::uint32_t access, TokenHandle* out) override;
  // "S-1-5-21-0-0-0-<uid>" and "S-1-5-21-0-0-0-<gid>" of the process.
  Win32Error TokenUser(TokenHandle token, std::string* sid) override;
  Win32Error TokenPrimaryGroup(TokenHandle token, std::string* sid) override;
  void CloseToken(TokenHandle token) override;
  Win32Error BuildDescriptor(const std::string& owner, const std::string& group,
                             const std::vector<std::string>& allowed,
                             SecurityDescriptor* out) override;
  void FreeDescriptor(SecurityDescriptor descriptor) override;

  // The contents of a descriptor this facility built and has not freed, else null.
  const DescriptorContents* Inspect(SecurityDescriptor descriptor) const;

 private:
  struct Token {
    std::uint32_t user;
    std::uint32_t group;
  };
  // The SID of the token's user or group id.
  Win32Error TokenAccount(TokenHandle token, std::uint32_t Token::*account, std::string* sid);

  mutable std::mutex mutex_;
  std::unordered_map<TokenHandle, Token> tokens_;
  TokenHandle next_token_ = 0x100;
  std::unordered_map<SecurityDescriptor, std::unique_ptr<DescriptorContents>> descriptors_;
};

}  // namespace zep::platform::portable
