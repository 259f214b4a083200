// ZEPTNGAgent: the service that keeps the repository in step with the servers the
// agent manager discovers, and its maintenance options.
#include "host/command_line.h"
#include "host/termination.h"
#include "platform/kernel.h"

int main() {
  // First, so that no thread of the process takes the termination signals itself.
  zep::host::TerminationWatch watch;
  const int exit_code = zep::host::HostMain(0);
  // The agent is not torn down when the host stops, and the agent manager's and the
  // repository library's threads may still be calling into it: the process ends here,
  // with those threads, before any static object could be destroyed under them.
  zep::platform::EndProcess(exit_code);
}
