// Termination requests of the operating system (SIGINT and SIGTERM where there are
// signals) stop the host for as long as the watch exists: the first one as a stop of
// the run, a second one ends the process at once with exit code 128 + the signal.
// Create the watch first in the process, before any other thread starts, so that every
// thread leaves the requests to the watch.
#pragma once

#include <memory>

namespace zep::host {

class TerminationWatch {
 public:
  TerminationWatch();
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zep::host
