#include "agent/agent_manager.h"

#include "platform/env.h"

namespace zep::agent {

HResult CreateAgentManager(IAgentManager** out) {
  *out = nullptr;
  platform::ComRuntime& com = *platform::Env::Current().com;
  // The class context includes local and remote servers, so the object is asked for
  // IUnknown first and put into the running state before the real interface is asked.
  platform::IUnknown* unknown = nullptr;
  HResult hr = com.CreateInstance(kClsidAgentManager, nullptr, platform::kClsctxAgentManager,
                                  platform::kIidIUnknown, reinterpret_cast<void**>(&unknown));
  if (platform::Failed(hr)) return hr;
  if (unknown == nullptr) return platform::kEPointer;
  hr = com.Run(unknown);
  if (platform::Succeeded(hr)) {
    hr = unknown->QueryInterface(kIidAgentManager, reinterpret_cast<void**>(out));
    if (platform::Failed(hr)) *out = nullptr;
  }
  unknown->Release();
  return hr;
}

}  // namespace zep::agent
