#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "host/service_host.h"
#include "host/termination.h"

namespace zep::host {

// The signals are blocked in every thread and taken by one thread with sigwait, so no
// work runs inside a signal handler.
struct TerminationWatch::State {
  sigset_t watched;
  sigset_t previous;
  std::atomic<bool> ending{false};
  std::thread waiter;
};

TerminationWatch::TerminationWatch() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->watched);
  sigaddset(&state_->watched, SIGINT);
  sigaddset(&state_->watched, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->previous);
  State* state = state_.get();
  state_->waiter = std::thread([state] {
    bool stop_requested = false;
    for (;;) {
      int signal_number = 0;
      if (sigwait(&state->watched, &signal_number) != 0) continue;
      if (state->ending.load()) return;
      // The run ends once its loop takes the stop, which can be minutes away while the
      // agent is still starting; a second request ends the process at once.
      if (stop_requested) std::_Exit(128 + signal_number);
      stop_requested = true;
      RequestHostStop();
    }
  });
}

TerminationWatch::~TerminationWatch() {
  state_->ending = true;
  // Wakes the waiter from its sigwait: the signal is blocked in every thread, so it is
  // taken there and ends nothing.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
  pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

}  // namespace zep::host
