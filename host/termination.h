// Termination requests of the operating system (SIGINT and SIGTERM where there are
// signals) stop the host for as long as the watch exists. Create it first in the
// process, before any other thread starts, so that every thread leaves the requests
// to the watch.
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
