// ZEPTNGAgent: the service that keeps the repository in step with the servers the
// agent manager discovers, and its maintenance options.
#include "host/command_line.h"
#include "host/termination.h"

int main() {
  // First, so that no thread of the process takes the termination signals itself.
  zep::host::TerminationWatch watch;
  return zep::host::HostMain(0);
}
