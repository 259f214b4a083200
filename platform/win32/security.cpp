/*
 * Reads the user and primary group of a thread or process token as SID strings, and builds from
 * SID strings a security descriptor whose DACL grants COM execute rights to a list of accounts.
 * The two halves meet through text: what TokenUser and TokenPrimaryGroup return can be passed to
 * BuildDescriptor as owner and group. Nothing is kept between calls, so the caller holds an opened
 * token until CloseToken and a built descriptor until FreeDescriptor.
 */
#include <objbase.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

namespace {

HANDLE Token(TokenHandle token) { return reinterpret_cast<HANDLE>(token); }

// Lets a unique_ptr own LocalAlloc memory, so an early return releases a converted SID or a
// half-filled descriptor block.
struct LocalDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalSid = std::unique_ptr<void, LocalDeleter>;

Win32Error SidText(PSID sid, std::string* out) {
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return ::GetLastError();
  *out = text;
  ::LocalFree(text);
  return kErrorSuccess;
}

// GetTokenInformation into a buffer of the size it asks for.
Win32Error TokenInformation(TokenHandle token, TOKEN_INFORMATION_CLASS kind,
                            std::vector<std::uint8_t>* buffer) {
  // The first call has no buffer and is expected to fail; its result is ignored because the size
  // it leaves in needed is the answer. A size still at zero means it failed for another reason,
  // such as a bad handle.
  DWORD needed = 0;
  ::GetTokenInformation(Token(token), kind, nullptr, 0, &needed);
  if (needed == 0) return ::GetLastError();
  buffer->assign(needed, 0);
  if (!::GetTokenInformation(Token(token), kind, buffer->data(), needed, &needed))
    return ::GetLastError();
  return kErrorSuccess;
}

Win32Error CopySid(const std::string& text, std::vector<std::uint8_t>* out) {
  // An empty text is no account, whatever the conversion makes of it.
  if (text.empty()) return ERROR_INVALID_SID;
  PSID raw = nullptr;
  if (!::ConvertStringSidToSidA(text.c_str(), &raw)) return ::GetLastError();
  LocalSid sid(raw);
  if (!::IsValidSid(raw)) return ERROR_INVALID_SID;
  const DWORD length = ::GetLengthSid(raw);
  const auto* bytes = static_cast<const std::uint8_t*>(raw);
  // The bytes are copied because the converted SID is freed when this function returns.
  out->assign(bytes, bytes + length);
  return kErrorSuccess;
}

// Rounds up to a multiple of 8: a 28-byte SID takes 32 bytes, and 32 stays 32.
constexpr DWORD Aligned(DWORD size) { return (size + 7) & ~7u; }

}  // namespace

Win32Error Win32Security::OpenThreadToken(std::uint32_t access, bool open_as_self,
                                          TokenHandle* out) {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), access, open_as_self ? TRUE : FALSE, &token))
    return ::GetLastError();
  *out = reinterpret_cast<TokenHandle>(token);
  return kErrorSuccess;
}

Win32Error Win32Security::OpenProcessToken(std::uint32_t access, TokenHandle* out) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), access, &token)) return ::GetLastError();
  *out = reinterpret_cast<TokenHandle>(token);
  return kErrorSuccess;
}

Win32Error Win32Security::TokenUser(TokenHandle token, std::string* sid) {
  std::vector<std::uint8_t> buffer;
  // The leading :: selects the Windows enumerator; a plain TokenUser would name this method.
  if (const Win32Error e = TokenInformation(token, ::TokenUser, &buffer); e != kErrorSuccess)
    return e;
  // User.Sid points into buffer, so the text has to be made while buffer is alive.
  return SidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, sid);
}

Win32Error Win32Security::TokenPrimaryGroup(TokenHandle token, std::string* sid) {
  std::vector<std::uint8_t> buffer;
  if (const Win32Error e = TokenInformation(token, ::TokenPrimaryGroup, &buffer);
      e != kErrorSuccess)
    return e;
  return SidText(reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup, sid);
}

void Win32Security::CloseToken(TokenHandle token) {
  if (token != 0) ::CloseHandle(Token(token));
}

// One block per descriptor: the absolute descriptor, then the SIDs and the ACL it
// points at, so FreeDescriptor releases everything at once.
Win32Error Win32Security::BuildDescriptor(const std::string& owner, const std::string& group,
                                          const std::vector<std::string>& allowed,
                                          SecurityDescriptor* out) {
  std::vector<std::uint8_t> owner_sid;
  std::vector<std::uint8_t> group_sid;
  if (const Win32Error e = CopySid(owner, &owner_sid); e != kErrorSuccess) return e;
  if (const Win32Error e = CopySid(group, &group_sid); e != kErrorSuccess) return e;
  std::vector<std::vector<std::uint8_t>> sids(allowed.size());
  DWORD acl_size = sizeof(ACL);
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (const Win32Error e = CopySid(allowed[i], &sids[i]); e != kErrorSuccess) return e;
    // SidStart, the last DWORD of ACCESS_ALLOWED_ACE, is already the start of the SID, so it is
    // subtracted to avoid counting it twice. A 12-byte SID gives 12 - 4 + 12 = 20 bytes.
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sids[i].size());
  }
  acl_size = (acl_size + 3) & ~3u;  // ACL sizes are DWORD-aligned

  // In a 64-bit build the descriptor takes 40 bytes, so with two 28-byte SIDs the owner is at 40,
  // the group at 72 and the ACL at 104.
  const DWORD owner_at = Aligned(sizeof(SECURITY_DESCRIPTOR));
  const DWORD group_at = owner_at + Aligned(static_cast<DWORD>(owner_sid.size()));
  const DWORD acl_at = group_at + Aligned(static_cast<DWORD>(group_sid.size()));
  auto* block = static_cast<std::uint8_t*>(::LocalAlloc(LPTR, acl_at + acl_size));
  if (block == nullptr) return ::GetLastError();
  // Frees the block on the failure returns below; the error code is read before this destructor
  // runs.
  LocalSid holder(block);
  std::copy(owner_sid.begin(), owner_sid.end(), block + owner_at);
  std::copy(group_sid.begin(), group_sid.end(), block + group_at);
  auto* acl = reinterpret_cast<ACL*>(block + acl_at);
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) return ::GetLastError();
  // With no allowed accounts the DACL stays present but empty, which denies access; a null DACL
  // would grant it to everyone.
  for (auto& sid : sids) {
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, sid.data()))
      return ::GetLastError();
  }
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(block);
  // These setters store pointers and copy nothing, so the SIDs and the ACL must live as long as
  // the descriptor.
  if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(descriptor, block + owner_at, FALSE) ||
      !::SetSecurityDescriptorGroup(descriptor, block + group_at, FALSE) ||
      !::SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
    return ::GetLastError();
  }
  if (!::IsValidSecurityDescriptor(descriptor)) return kErrorInvalidParameter;
  *out = holder.release();
  return kErrorSuccess;
}

void Win32Security::FreeDescriptor(SecurityDescriptor descriptor) {
  if (descriptor != nullptr) ::LocalFree(descriptor);
}

}  // namespace zep::platform::win32
