// COM references as the agent holds them. A call through a missing reference, and a
// failed creation, surface as a ComError carrying the HRESULT; the callers turn it into
// a failed attempt or a failure result.
#pragma once

#include <exception>
#include <utility>

#include "platform/com.h"

namespace zep::agent {

class ComError : public std::exception {
 public:
  explicit ComError(platform::HResult result) : result_(result) {}
  platform::HResult result() const { return result_; }
  const char* what() const noexcept override { return "COM error"; }

 private:
  platform::HResult result_;
};

// Owns one reference. operator-> on an empty reference throws ComError(E_POINTER).
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* adopted) : p_(adopted) {}
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* operator->() const {
    if (p_ == nullptr) throw ComError(platform::kEPointer);
    return p_;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Releases what is held and gives the slot for an out parameter.
  T** out() {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace zep::agent
