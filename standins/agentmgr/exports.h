// What the stand-in's library exports: the in-process COM server entry points, and the
// registration with an explicit file name for tools that know where the library is.
#pragma once

#include "platform/com.h"

extern "C" {

zep::platform::HResult ZEP_STDCALL DllGetClassObject(const zep::platform::Guid& clsid,
                                                     const zep::platform::Guid& iid, void** out);
// S_OK when no object, class-factory reference, server lock or thread of the library
// is left.
zep::platform::HResult ZEP_STDCALL DllCanUnloadNow();
// Registers the library under the path it was built at.
zep::platform::HResult ZEP_STDCALL DllRegisterServer();
zep::platform::HResult ZEP_STDCALL DllUnregisterServer();
// Registers `module_path` as the in-process server file; a non-empty `folder` is
// recorded as the folder the stand-in keeps its files in.
zep::platform::HResult ZEP_STDCALL AgentMgrRegisterServerAt(const char* module_path,
                                                            const char* folder);
}
