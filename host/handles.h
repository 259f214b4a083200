// Owners of the registry keys and control-manager handles the host opens.
#pragma once

#include <utility>

#include "platform/env.h"

namespace zep::host {

class ScopedKey {
 public:
  ScopedKey() = default;
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey() { Reset(); }
  platform::RegKey get() const { return key_; }
  // Gives up the key held so far before lending the slot, so one ScopedKey can serve several opens
  // in turn without leaking a handle.
  platform::RegKey* out() {
    Reset();
    return &key_;
  }
  void Reset() {
    // Zero means nothing is held. key_ is cleared before the close, so a later Reset or the
    // destructor finds zero and closes nothing twice.
    if (platform::RegKey key = std::exchange(key_, 0))
      platform::Env::Current().registry->CloseKey(key);
  }

 private:
  platform::RegKey key_ = 0;
};

class ScopedScHandle {
 public:
  explicit ScopedScHandle(platform::ScHandle handle = 0) : handle_(handle) {}
  ScopedScHandle(const ScopedScHandle&) = delete;
  ScopedScHandle& operator=(const ScopedScHandle&) = delete;
  ~ScopedScHandle() { Reset(); }
  void Reset(platform::ScHandle handle = 0) {
    // Takes ownership of the new handle and closes the old one; called without an argument it only
    // closes.
    if (platform::ScHandle old = std::exchange(handle_, handle))
      platform::Env::Current().scm->Close(old);
  }
  platform::ScHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

 private:
  platform::ScHandle handle_ = 0;
};

}  // namespace zep::host
