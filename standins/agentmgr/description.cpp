#include "standins/agentmgr/description.h"

#include <chrono>
#include <cstdio>

#include "platform/env.h"
#include "platform/kernel.h"
#include "standins/agentmgr/com_ref.h"

namespace zep::agentmgr {

using platform::HResult;

bool LaunchLog::Append(const std::string& line) {
  platform::Kernel* kernel = platform::Env::Current().kernel;
  // Without a kernel nothing is written, and Launch passes that on to its caller as kEFail.
  if (kernel == nullptr) return false;
  // One line per call, whole, even when launches overlap.
  std::lock_guard<std::mutex> lock(mutex_);
  return kernel->AppendToFile(path_, line);
}

std::string IsoTimeNow() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  char text[40];
  // The fields are bounded by the calendar: fits.
  (void)std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

Description* Description::Create(ServerSnapshot snapshot, std::shared_ptr<LaunchLog> log,
                                 ModuleState* module) {
  return new Description(std::move(snapshot), std::move(log), module);
}

Description::Description(ServerSnapshot snapshot, std::shared_ptr<LaunchLog> log,
                         ModuleState* module)
    : snapshot_(std::move(snapshot)), log_(std::move(log)), module_(module) {
  // Counted until the destructor runs, so the module does not report itself unloadable while a
  // description is alive.
  module_->objects.fetch_add(1, std::memory_order_acq_rel);
}

Description::~Description() { module_->objects.fetch_sub(1, std::memory_order_acq_rel); }

HResult Description::QueryInterface(const platform::Guid& iid, void** out) {
  return AnswerInterface<agent::IServerDescription>(this, kIidServerDescription, iid, out);
}

platform::ComULong Description::AddRef() {
  return static_cast<platform::ComULong>(platform::AtomicIncrement(refs_));
}

platform::ComULong Description::Release() {
  // The new count is kept in a local because refs_ no longer exists after the delete.
  const std::int32_t left = platform::AtomicDecrement(refs_);
  if (left == 0) delete this;
  return static_cast<platform::ComULong>(left);
}

HResult Description::Reserved3() { return platform::kENotImpl; }

HResult Description::Launch(std::int32_t zero, std::int32_t minus_one, std::uint32_t window,
                            std::int32_t* out) {
  // The result is zeroed before any check, so a failed launch leaves 0 there too; a null pointer
  // is accepted.
  if (out != nullptr) *out = 0;
  // A server that is gone cannot be started.
  if (!snapshot_.present) return platform::kEFail;
  const std::string line = IsoTimeNow() + " " + snapshot_.address + " " + std::to_string(zero) +
                           " " + std::to_string(minus_one) + " " + std::to_string(window) + "\n";
  // An unwritten log line is a launch that did not happen.
  return log_->Append(line) ? platform::kSOk : platform::kEFail;
}

HResult Description::GetAddress(platform::Bstr* address) {
  if (address == nullptr) return platform::kEPointer;
  *address = platform::BstrFromAnsi(snapshot_.address);
  return *address != nullptr ? platform::kSOk : platform::kEOutOfMemory;
}

// Unlike GetLaunchValue, this also succeeds for a server that is gone and gives the status held in
// the snapshot.
HResult Description::GetStatus(std::int32_t* status) {
  if (status == nullptr) return platform::kEPointer;
  *status = snapshot_.status;
  return platform::kSOk;
}

HResult Description::GetLaunchValue(std::int32_t* value) {
  if (value == nullptr) return platform::kEPointer;
  if (!snapshot_.present) {
    *value = 0;
    return platform::kEFail;
  }
  *value = snapshot_.launch_value;
  return platform::kSOk;
}

}  // namespace zep::agentmgr
