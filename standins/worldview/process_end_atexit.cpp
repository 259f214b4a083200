// A program's exit runs its exit handlers while its other threads still run: the
// watching thread takes the stop and is joined before the facilities it posts through
// are destroyed.
#include <cstdlib>

#include "standins/worldview/embedded_library.h"

namespace zep::worldview {

void StopWatchingAtProcessEnd() {
  std::atexit([] { ProcessEngine().StopWatching(); });
}

}  // namespace zep::worldview
