// A platform's own facilities are kept together in one set, a struct with a member of
// each facility named as in Env; this makes the Env that points at them.
#pragma once

#include "platform/env.h"

namespace zep::platform {

template <class Set>
Env EnvOf(Set& set) {
  Env env;
  env.registry = &set.registry;
  env.kernel = &set.kernel;
  env.uuids = &set.uuids;
  env.com = &set.com;
  env.windows = &set.windows;
  env.event_log = &set.event_log;
  env.scm = &set.scm;
  env.security = &set.security;
  env.resources = &set.resources;
  env.libraries = &set.libraries;
  env.instances = &set.instances;
  return env;
}

}  // namespace zep::platform
