// Repository notifications and launch requests at the agent's window.
#include <cstring>
#include <new>

#include "agent/discovery_agent.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "support/address.h"

namespace zep::agent {

using platform::HResult;
using repository::theConnection;

namespace {
// The library writes at most 31 characters and a terminator into each name buffer.
constexpr std::size_t kNotificationNameBuffer = 32;
constexpr std::size_t kAddressTextBuffer = 32;
}  // namespace

platform::LResult DiscoveryAgent::OnRepositoryNotification(platform::WParam kind,
                                                           platform::LParam notification) {
  if (kind == static_cast<platform::WParam>(kNotifyNewObject)) {
    // The notification is released whatever happens, and nothing unwinds out of the
    // window procedure into the system's message dispatch.
    try {
      ForwardNotifiedObject(notification);
    } catch (...) {
    }
  }
  platform::LParam released = notification;
  last_result = wv::WvReleaseNotification(theConnection.application_handle, &released);
  return 0;
}

bool DiscoveryAgent::ForwardNotifiedObject(platform::LParam notification) {
  char repository_name[kNotificationNameBuffer] = {};
  char class_name[kNotificationNameBuffer] = {};
  wv::Uuid uuid{};
  last_result = wv::WvDecodeNotification(theConnection.application_handle, notification,
                                         repository_name, uuid.data(), class_name);
  // A name that does not fit its buffer fails the decode: the notification is dropped.
  if (last_result != wv::kOk) return false;
  repository_name[kNotificationNameBuffer - 1] = '\0';
  class_name[kNotificationNameBuffer - 1] = '\0';

  if (!IsDiscoveryClass(class_name)) return false;
  if (platform::MultibyteCompareNoCase(repository_name, theConnection.repository_name.c_str()) != 0)
    return false;
  repository::ManagedObject object;
  if (object.FindByUuid(theConnection.repository_handle, uuid, class_name) != wv::kOk) return false;
  if (!agent_manager) return false;
  platform::BstrOwner address(object.NormalizedAddress());
  agent_manager->SubmitAddress(address.get(), 0);
  return true;
}

HResult DiscoveryAgent::OnLaunchRequest(platform::WParam address, platform::LParam) {
  HResult result = platform::kEFail;
  try {
    char text[kAddressTextBuffer];
    support::AddressToText(static_cast<std::uint32_t>(address), text);
    platform::BstrOwner address_text{std::string(text)};
    ComPtr<IServerDescription> server;
    if (agent_manager->FindServer(address_text.get(), server.out()) == platform::kSOk) {
      std::int32_t ignored = 0;
      result = server->Launch(0, -1, static_cast<std::uint32_t>(window_handle), &ignored);
    }
  } catch (const ComError& error) {
    result = error.result();  // no agent manager, or no description for the server
  } catch (const std::bad_alloc&) {
    result = platform::kEOutOfMemory;  // never into the system's message dispatch
  }
  return result;
}

}  // namespace zep::agent
