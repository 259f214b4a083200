// The interface of the test in-process server (test_com_server.cpp) and a small
// reference-counted object implementing it, shared by the server and the tests.
#pragma once

#include <atomic>

#include "platform/com.h"

namespace zep::platform::testing {

inline constexpr Guid kIidAdder = {0x5A1E0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
inline constexpr Guid kClsidAdder = {0x5A1E0002, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};

// The protected destructor keeps callers from deleting through the interface; an object is given
// up through Release.
struct IAdder : IUnknown {
  virtual std::int32_t ZEP_COMCALL Add(std::int32_t a, std::int32_t b) = 0;

 protected:
  ~IAdder() = default;
};

class Adder final : public IAdder {
 public:
  explicit Adder(std::int32_t bias = 0) : bias_(bias) {}
  // Each successful query adds a reference that the caller must release. An unknown interface
  // clears the output and adds none.
  HResult ZEP_COMCALL QueryInterface(const Guid& iid, void** out) override {
    if (out == nullptr) return kEPointer;
    if (iid == kIidIUnknown || iid == kIidAdder) {
      *out = static_cast<IAdder*>(this);
      AddRef();
      return kSOk;
    }
    *out = nullptr;
    return kENoInterface;
  }
  ComULong ZEP_COMCALL AddRef() override { return ++references_; }
  ComULong ZEP_COMCALL Release() override {
    // The count is kept in a local because the object may be gone after the delete, and its
    // members must not be read then.
    const ComULong left = --references_;
    if (left == 0) delete this;
    return left;
  }
  std::int32_t ZEP_COMCALL Add(std::int32_t a, std::int32_t b) override { return a + b + bias_; }

 private:
  ~Adder() = default;
  std::atomic<ComULong> references_{1};
  std::int32_t bias_;
};

class AdderFactory final : public IClassFactory {
 public:
  explicit AdderFactory(std::int32_t bias = 0) : bias_(bias) {}
  HResult ZEP_COMCALL QueryInterface(const Guid& iid, void** out) override {
    if (out == nullptr) return kEPointer;
    if (iid == kIidIUnknown || iid == kIidIClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return kSOk;
    }
    *out = nullptr;
    return kENoInterface;
  }
  ComULong ZEP_COMCALL AddRef() override { return ++references_; }
  // Lives as long as its owner; the count shows who still holds it.
  ComULong ZEP_COMCALL Release() override { return --references_; }
  HResult ZEP_COMCALL CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
    if (outer != nullptr) return kClassENoAggregation;
    Adder* adder = new Adder(bias_);
    // The new object starts with one reference. A successful query makes it two, and the Release
    // below leaves one for the caller. If the interface is unknown, the same Release drops the
    // count from one to zero and frees the object.
    const HResult hr = adder->QueryInterface(iid, out);
    adder->Release();
    return hr;
  }
  HResult ZEP_COMCALL LockServer(int) override { return kSOk; }
  ComULong references() const { return references_; }

 private:
  // Starts at one for the owner, so a count of two means one outside holder.
  std::atomic<ComULong> references_{1};
  std::int32_t bias_;
};

}  // namespace zep::platform::testing
