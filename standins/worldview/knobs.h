// Fault knobs of the embedded repository, for tests and demonstrations: busy answers
// to queries (the next N, or a seeded fraction), failures of named operations, and
// the file syncing switch for benchmarks. Settable from C++ and from text, which the
// engine reads from the ZEPTNG_WV_KNOBS environment variable at start and from the
// knobs file in the repository folder whenever that file changes.
//
// Text: one setting per line (";" also separates settings, for the variable), written
// "name value" or "name = value", "#" starting a comment:
//   busy_next = 3                   the next 3 queries answer busy
//   busy_fraction = 0.25            about a quarter of the queries answer busy ...
//   busy_seed = 7                   ... drawn from this seed (default 1)
//   busy_code = 12                  the busy answer: 61 (default) or 12
//   fail = create_object:29         the operation answers 29, every call
//   fail = delete_objects:5:2       ... for the next 2 calls only
//   row_result = 14                 rows of a result list step with 14 instead of 0
//   sync = normal                   how changes reach the disk: full (default), normal, off
//   compact_after = 65536           journal bytes before a compaction is considered
//   delay = update_objects:3000     every call of the operation waits 3000 ms first
// Operation names are those of the function table (query_objects, create_object, ...).
// Each time the file changes, the knobs return to their defaults, the variable is
// applied, then the file. A bad setting changes nothing and is reported on standard
// error with its file and line. The file is looked at by the calls that reach a repository
// (open, query, create, update, delete, class changes, window registration), at most
// once per poll interval, so that a call finds no system call on its way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "repository/wv_library.h"

namespace zep::worldview {

inline constexpr const char* kKnobsVariable = "ZEPTNG_WV_KNOBS";
inline constexpr const char* kKnobsFileName = "knobs.txt";
inline constexpr std::chrono::milliseconds kKnobsPollInterval{100};

// How a change reaches the disk before its call returns.
enum class SyncMode {
  kFull,    // flushed to the disk: survives a power loss
  kNormal,  // written to the file: survives a crash of the process; flushed within a second
  kOff,     // left to the operating system (tests and benchmarks)
};

// The names of the table's operations, as the knobs know them.
bool IsOperationName(std::string_view name);

class Knobs {
 public:
  Knobs();

  void Reset();
  void SetBusyNext(int count, wv::Result code = wv::kBusy);
  void SetBusyFraction(double fraction, std::uint64_t seed, wv::Result code = wv::kBusy);
  // times < 0: every call.
  void FailOperation(const std::string& operation, wv::Result code, int times = -1);
  void SetRowResult(wv::Result code);
  void SetSync(bool sync) { SetSyncMode(sync ? SyncMode::kFull : SyncMode::kOff); }
  void SetSyncMode(SyncMode mode);
  void SetCompactAfter(std::int64_t bytes);
  // How long a look at the knobs file holds; zero looks at every polling call.
  void SetPollInterval(std::chrono::nanoseconds interval);

  // Applies settings written as text: every good setting takes effect, every bad one
  // changes nothing and adds "<source>:<line>: <reason>" to problems. False when any
  // was bad.
  bool Apply(std::string_view text, std::string_view source, std::vector<std::string>* problems);

  // Every setting as it stands, to compare before and after.
  struct State {
    int busy_next = 0;
    wv::Result busy_code = 0;
    double busy_fraction = 0;
    std::mt19937_64 random;
    std::map<std::string, std::pair<wv::Result, int>> failures;  // code, calls left
    wv::Result row_result = 0;
    SyncMode sync_mode = SyncMode::kFull;
    std::int64_t compact_after = 0;
    std::map<std::string, std::int64_t> delays;  // milliseconds
    bool operator==(const State&) const = default;
  };
  State state();

  // Rereads the file when it changed since the last look (and once at first); within a
  // poll interval of the last look it does not look again.
  void Poll(const std::string& file_path);

  // Whether any failure or delay knob is set: one relaxed load, so that a call checks
  // for its knobs at no cost while none is.
  bool OperationKnobsSet() const { return operation_knobs_.load(std::memory_order_relaxed); }
  // Consulted by the operations: each call consumes one use of a counted knob.
  std::optional<wv::Result> QueryBusy();
  std::optional<wv::Result> Failure(std::string_view operation);
  // How long a call of the operation waits before it does anything.
  std::optional<std::chrono::milliseconds> Delay(std::string_view operation);
  wv::Result row_result() { return row_result_.load(std::memory_order_relaxed); }
  SyncMode sync_mode() { return sync_mode_.load(std::memory_order_relaxed); }
  std::int64_t compact_after() { return compact_after_.load(std::memory_order_relaxed); }

 private:
  struct Fail {
    wv::Result code = 0;
    int remaining = -1;
  };
  bool ApplyLine(std::string_view line, std::string* error);
  void ResetLocked();
  // Whether a counted or drawn knob is set: the calls skip the mutex while none is.
  void UpdateActive();

  std::mutex mutex_;
  int busy_next_ = 0;
  wv::Result busy_code_ = wv::kBusy;
  double busy_fraction_ = 0;
  std::mt19937_64 random_;
  std::map<std::string, Fail, std::less<>> failures_;
  std::map<std::string, std::int64_t, std::less<>> delays_;
  std::atomic<bool> delays_active_ = false;
  std::atomic<wv::Result> row_result_ = wv::kOk;
  std::atomic<SyncMode> sync_mode_ = SyncMode::kFull;
  std::atomic<std::int64_t> compact_after_ = 4 << 20;
  std::atomic<bool> busy_active_ = false;
  std::atomic<bool> failures_active_ = false;
  std::atomic<bool> operation_knobs_ = false;  // failures_active_ || delays_active_
  std::atomic<std::int64_t> poll_interval_ns_ =
      std::chrono::nanoseconds(kKnobsPollInterval).count();
  std::atomic<std::int64_t> next_poll_ns_ = 0;  // steady clock
  // What identified the knobs file at the last look.
  bool polled_ = false;
  std::int64_t file_stamp_ = -1;
  std::int64_t file_size_ = -1;
};

}  // namespace zep::worldview
