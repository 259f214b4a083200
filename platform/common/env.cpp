#include "platform/env.h"

namespace zep::platform {

Env& Env::Current() {
  // Starts as the platform's own set; ScopedEnv swaps members in and out.
  static Env current = Env::Default();
  return current;
}

namespace {

template <typename T>
void Take(T*& target, T* replacement) {
  // Null means "keep the current one", so a replacement need fill in just one member.
  if (replacement != nullptr) target = replacement;
}

}  // namespace

ScopedEnv::ScopedEnv(const Env& replacement) : saved_(Env::Current()) {
  Env& current = Env::Current();
  Take(current.registry, replacement.registry);
  Take(current.kernel, replacement.kernel);
  Take(current.uuids, replacement.uuids);
  Take(current.com, replacement.com);
  Take(current.windows, replacement.windows);
  Take(current.event_log, replacement.event_log);
  Take(current.scm, replacement.scm);
  Take(current.security, replacement.security);
  Take(current.resources, replacement.resources);
  Take(current.libraries, replacement.libraries);
  Take(current.instances, replacement.instances);
}

// Restores the whole set, so nested scopes must end in reverse order of creation.
ScopedEnv::~ScopedEnv() { Env::Current() = saved_; }

}  // namespace zep::platform
