#include "platform/env.h"
#include "platform/portable/portable.h"

namespace zep::platform {

Env& Env::Default() {
  static portable::PortableKernel kernel;
  static Env env = [] {
    Env e;
    e.kernel = &kernel;
    return e;
  }();
  return env;
}

}  // namespace zep::platform
