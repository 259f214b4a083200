#include "platform/portable/security.h"

#include <unistd.h>

#include <memory>

namespace zep::platform::portable {

namespace {

// Users and groups share the prefix: uid 1000 and gid 1000 both give "S-1-5-21-0-0-0-1000".
std::string AccountSid(std::uint32_t id) { return "S-1-5-21-0-0-0-" + std::to_string(id); }

}  // namespace

Win32Error PortableSecurity::OpenThreadToken(std::uint32_t /*access*/, bool /*open_as_self*/,
                                             TokenHandle* out) {
  if (out != nullptr) *out = 0;
  return kErrorNoToken;
}

Win32Error PortableSecurity::OpenProcessToken(std::uint32_t /*access*/, TokenHandle* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles count up rather than being reused, so a closed one does not come to mean a later
  // token.
  const TokenHandle token = next_token_++;
  tokens_[token] =
      Token{static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())};
  *out = token;
  return kErrorSuccess;
}

Win32Error PortableSecurity::TokenUser(TokenHandle token, std::string* sid) {
  return TokenAccount(token, &Token::user, sid);
}

Win32Error PortableSecurity::TokenPrimaryGroup(TokenHandle token, std::string* sid) {
  return TokenAccount(token, &Token::group, sid);
}

// The member pointer picks the user or group id, letting both queries share the lookup and its
// errors.
Win32Error PortableSecurity::TokenAccount(TokenHandle token, std::uint32_t Token::*account,
                                          std::string* sid) {
  if (sid == nullptr) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return kErrorInvalidHandle;
  *sid = AccountSid(it->second.*account);
  return kErrorSuccess;
}

void PortableSecurity::CloseToken(TokenHandle token) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.erase(token);
}

Win32Error PortableSecurity::BuildDescriptor(const std::string& owner, const std::string& group,
                                             const std::vector<std::string>& allowed,
                                             SecurityDescriptor* out) {
  // The result is cleared before the SIDs are checked, so a rejected one leaves null behind.
  if (out == nullptr) return kErrorInvalidParameter;
  *out = nullptr;
  if (!IsSidText(owner) || !IsSidText(group)) return kErrorInvalidSid;
  for (const std::string& sid : allowed)
    if (!IsSidText(sid)) return kErrorInvalidSid;
  auto contents = std::make_unique<DescriptorContents>(DescriptorContents{owner, group, allowed});
  std::lock_guard<std::mutex> lock(mutex_);
  // The address is taken before the move empties contents; the record itself stays where it is,
  // even when the map grows.
  SecurityDescriptor descriptor = contents.get();
  descriptors_[descriptor] = std::move(contents);
  *out = descriptor;
  return kErrorSuccess;
}

void PortableSecurity::FreeDescriptor(SecurityDescriptor descriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  descriptors_.erase(descriptor);
}

// The lock covers only the lookup, so the caller must not use the result after FreeDescriptor.
const DescriptorContents* PortableSecurity::Inspect(SecurityDescriptor descriptor) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = descriptors_.find(descriptor);
  return it == descriptors_.end() ? nullptr : it->second.get();
}

}  // namespace zep::platform::portable
