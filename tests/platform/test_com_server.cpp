// A tiny in-process server for the COM run time's tests: one class, its factory, and
// the exported DllGetClassObject.
#include "tests/platform/test_com_object.h"

using zep::platform::Guid;
using zep::platform::HResult;

namespace {

zep::platform::testing::AdderFactory factory(100);

}  // namespace

extern "C" __attribute__((visibility("default"))) HResult DllGetClassObject(const Guid& clsid,
                                                                            const Guid& iid,
                                                                            void** out) {
  if (out == nullptr) return zep::platform::kEPointer;
  *out = nullptr;
  if (!(clsid == zep::platform::testing::kClsidAdder)) return zep::platform::kClassENotRegistered;
  return factory.QueryInterface(iid, out);
}
