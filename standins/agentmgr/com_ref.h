// One counted reference on a COM object.
#pragma once

#include <utility>

#include "platform/com.h"

namespace zep::agentmgr {

// QueryInterface of an object that answers IUnknown and one interface of its own.
template <typename Interface>
platform::HResult AnswerInterface(Interface* self, const platform::Guid& own,
                                  const platform::Guid& iid, void** out) {
  if (out == nullptr) return platform::kEPointer;
  if (!platform::SameGuid(iid, platform::kIidIUnknown) && !platform::SameGuid(iid, own)) {
    *out = nullptr;
    return platform::kENoInterface;
  }
  *out = self;
  self->AddRef();
  return platform::kSOk;
}

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller already holds.
  static ComRef Adopt(T* object) {
    ComRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own.
  static ComRef Share(T* object) {
    if (object != nullptr) object->AddRef();
    return Adopt(object);
  }
  ComRef(const ComRef& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() {
    if (object_ != nullptr) object_->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

}  // namespace zep::agentmgr
