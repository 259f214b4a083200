// The agent manager's COM interfaces and the sink interface the agent implements.
// Slots count from 0 with QueryInterface; the order of the declarations is the vtable.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace zep::agent {

using platform::Bstr;
using platform::Guid;
using platform::HResult;

// {CDAE57ED-805B-11D2-B5C5-00A0C90830A3}
inline constexpr Guid kClsidAgentManager = {
    0xCDAE57ED, 0x805B, 0x11D2, {0xB5, 0xC5, 0x00, 0xA0, 0xC9, 0x08, 0x30, 0xA3}};
// {CDAE57EC-805B-11D2-B5C5-00A0C90830A3}
inline constexpr Guid kIidAgentManager = {
    0xCDAE57EC, 0x805B, 0x11D2, {0xB5, 0xC5, 0x00, 0xA0, 0xC9, 0x08, 0x30, 0xA3}};
// {1A2C9BE0-7481-11D2-9AF4-444553540000}
inline constexpr Guid kIidDiscoveryEvents = {
    0x1A2C9BE0, 0x7481, 0x11D2, {0x9A, 0xF4, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Event codes of OnEvent.
inline constexpr std::int16_t kStatusChanged = 1;
inline constexpr std::int16_t kServerFound = 2;
inline constexpr std::int16_t kServerChanged = 4;

// The agent manager's object for one server.
struct IServerDescription : platform::IUnknown {
  virtual HResult ZEP_COMCALL Reserved3() = 0;  // 3
  // 4: window is the agent's window handle (window handles fit 32 bits).
  virtual HResult ZEP_COMCALL Launch(std::int32_t zero, std::int32_t minus_one,
                                     std::uint32_t window, std::int32_t* out) = 0;  // 4
  virtual HResult ZEP_COMCALL GetAddress(Bstr* address) = 0;                        // 5
  virtual HResult ZEP_COMCALL GetStatus(std::int32_t* status) = 0;                  // 6
  virtual HResult ZEP_COMCALL GetLaunchValue(std::int32_t* value) = 0;              // 7

 protected:
  ~IServerDescription() = default;
};

// The sink: the agent manager calls OnEvent for each discovery event.
struct IDiscoveryEvents : platform::IUnknown {
  virtual HResult ZEP_COMCALL OnEvent(IServerDescription* server, std::int16_t code) = 0;  // 3

 protected:
  ~IDiscoveryEvents() = default;
};

struct IAgentManager : platform::IUnknown {
  virtual HResult ZEP_COMCALL AttachSink(IDiscoveryEvents* sink) = 0;  // 3
  // flag 1 from the initial sweep, 0 from a repository notification.
  virtual HResult ZEP_COMCALL SubmitAddress(Bstr address, std::int32_t flag) = 0;         // 4
  virtual HResult ZEP_COMCALL Reserved5() = 0;                                            // 5
  virtual HResult ZEP_COMCALL Reserved6() = 0;                                            // 6
  virtual HResult ZEP_COMCALL FindServer(Bstr address, IServerDescription** server) = 0;  // 7

 protected:
  ~IAgentManager() = default;
};

// Creation as the agent does it: IUnknown with class context 23, OleRun, then the
// agent-manager interface, then the IUnknown is released. E_NOINTERFACE leaves *out
// null. Answers the HRESULT of the step that failed, or S_OK.
HResult CreateAgentManager(IAgentManager** out);

}  // namespace zep::agent
