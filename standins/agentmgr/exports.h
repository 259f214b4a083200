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
// Registers the library under the path it was loaded from.
zep::platform::HResult ZEP_STDCALL DllRegisterServer();
zep::platform::HResult ZEP_STDCALL DllUnregisterServer();

// For tools (plain C calling convention, so the names stay undecorated everywhere):
// registers `module_path` as the in-process server file, and records a non-empty
// `folder` as the folder the stand-in keeps its files in.
zep::platform::HResult AgentMgrRegisterServerAt(const char* module_path, const char* folder);
// The same as DllUnregisterServer.
zep::platform::HResult AgentMgrUnregisterServer();
}
