// COM basics: GUIDs, IUnknown-style objects, counted wide strings (BSTR), and the
// run time (initialisation, process security, creation by CLSID, running state,
// type-library registration). On Windows the types are the real COM ones, so the
// interfaces declared on top of them have the real vtable layout.
#pragma once

#include <cstdint>
#include <string>

#include "platform/abi.h"

#if defined(_WIN32)
#include <objbase.h>
#include <oleauto.h>
#include <unknwn.h>
#endif

namespace zep::platform {

#if defined(_WIN32)
#define ZEP_COMCALL STDMETHODCALLTYPE
using Guid = ::GUID;
using IUnknown = ::IUnknown;
using IClassFactory = ::IClassFactory;
using OleChar = ::OLECHAR;
using Bstr = ::BSTR;
using ComULong = ::ULONG;
#else
#define ZEP_COMCALL
struct Guid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
inline bool operator==(const Guid& a, const Guid& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
using OleChar = char16_t;
using Bstr = OleChar*;
using ComULong = std::uint32_t;

struct IUnknown {
  virtual HResult ZEP_COMCALL QueryInterface(const Guid& iid, void** out) = 0;
  virtual ComULong ZEP_COMCALL AddRef() = 0;
  virtual ComULong ZEP_COMCALL Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HResult ZEP_COMCALL CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
  virtual HResult ZEP_COMCALL LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};
#endif

inline constexpr Guid kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidIClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Class contexts.
inline constexpr std::uint32_t kClsctxInprocServer = 0x1;
inline constexpr std::uint32_t kClsctxInprocHandler = 0x2;
inline constexpr std::uint32_t kClsctxLocalServer = 0x4;
inline constexpr std::uint32_t kClsctxRemoteServer = 0x10;
inline constexpr std::uint32_t kClsctxAgentManager = 23;  // inproc + handler + local + remote

inline constexpr std::uint32_t kCoinitMultithreaded = 0x0;
inline constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, and back.
std::string GuidToString(const Guid& guid);
bool GuidFromString(const std::string& text, Guid* out);
bool SameGuid(const Guid& a, const Guid& b);

// BSTR allocation: SysAllocString / SysAllocStringLen / SysFreeString / SysStringLen.
Bstr BstrAlloc(const OleChar* text);
Bstr BstrAllocLen(const OleChar* text, std::uint32_t length);
void BstrFree(Bstr text);
std::uint32_t BstrLength(Bstr text);
// Conversions through the ANSI code page; a null BSTR is the empty text.
Bstr BstrFromAnsi(const std::string& text);
std::string BstrToAnsi(Bstr text);

// Owns one BSTR.
class BstrOwner {
 public:
  BstrOwner() = default;
  explicit BstrOwner(Bstr text) : text_(text) {}
  explicit BstrOwner(const std::string& ansi) : text_(BstrFromAnsi(ansi)) {}
  BstrOwner(const BstrOwner&) = delete;
  BstrOwner& operator=(const BstrOwner&) = delete;
  ~BstrOwner() { BstrFree(text_); }
  Bstr get() const { return text_; }
  Bstr* out() {
    BstrFree(text_);
    text_ = nullptr;
    return &text_;
  }

 private:
  Bstr text_ = nullptr;
};

// The entry point an in-process server exports (DllGetClassObject).
using DllGetClassObjectFunction = HResult(ZEP_STDCALL*)(const Guid& clsid, const Guid& iid,
                                                        void** out);

inline constexpr HResult kRpcEChangedMode = static_cast<HResult>(0x80010106u);
inline constexpr HResult kRpcETooLate = static_cast<HResult>(0x80010119u);
inline constexpr HResult kCoENotInitialized = static_cast<HResult>(0x800401F0u);
inline constexpr HResult kCoEErrorInDll = static_cast<HResult>(0x800401F9u);
inline constexpr HResult kTypeECantLoadLibrary = static_cast<HResult>(0x80029C4Au);
inline constexpr HResult kTypeERegistryAccess = static_cast<HResult>(0x8002801Cu);

class ComRuntime {
 public:
  virtual ~ComRuntime() = default;
  virtual HResult Initialize(std::uint32_t coinit) = 0;  // CoInitializeEx(0, coinit)
  virtual HResult InitializeApartment() = 0;             // CoInitialize(0)
  virtual void Uninitialize() = 0;                       // CoUninitialize
  // CoInitializeSecurity(descriptor, -1, null, null, authn_level, imp_level, null,
  // capabilities, null).
  virtual HResult InitializeSecurity(void* security_descriptor, std::int32_t authn_level,
                                     std::int32_t imp_level, std::uint32_t capabilities) = 0;
  // CoCreateInstance.
  virtual HResult CreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context,
                                 const Guid& iid, void** out) = 0;
  // OleRun: put the object into the running state.
  virtual HResult Run(IUnknown* object) = 0;
  // RegisterTypeLib / UnRegisterTypeLib for the type library embedded in the module
  // (resource 1 on Windows). module_path is the executable.
  virtual HResult RegisterTypeLibrary(const std::string& module_path) = 0;
  virtual HResult UnregisterTypeLibrary(const Guid& libid, std::uint16_t major, std::uint16_t minor,
                                        std::uint32_t lcid) = 0;
  // CoRegisterClassObject (multiple use) / CoRevokeClassObject: a class object of the
  // process that CreateInstance uses before looking in the registry. The run time holds
  // a reference to the factory until it is revoked.
  virtual HResult RegisterClassObject(const Guid& clsid, IClassFactory* factory,
                                      std::uint32_t* cookie) {
    (void)clsid, (void)factory, (void)cookie;
    return kENotImpl;
  }
  virtual HResult RevokeClassObject(std::uint32_t cookie) {
    (void)cookie;
    return kENotImpl;
  }
};

}  // namespace zep::platform
