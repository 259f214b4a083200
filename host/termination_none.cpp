#include "host/termination.h"

namespace zep::host {

// Without signals the control manager's stop control is the way to end the service.
struct TerminationWatch::State {};

TerminationWatch::TerminationWatch() = default;
TerminationWatch::~TerminationWatch() = default;

}  // namespace zep::host
