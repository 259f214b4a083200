// A program's exit runs its exit handlers while its other threads still run: the
// watching thread takes the stop and is joined before the facilities it posts through
// are destroyed.
#include <cstdlib>

#include "standins/worldview/embedded_library.h"

namespace zep::worldview {

void StopWatchingAtProcessEnd() {
  // Fails only past the 32 registrations every implementation takes; then the watcher
  // simply ends with the process.
  (void)std::atexit([] { ProcessEngine().StopWatching(); });
}

}  // namespace zep::worldview
