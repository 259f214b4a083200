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
//   sync = off                      do not flush each change to the disk (benchmarks)
//   compact_after = 65536           journal bytes before a compaction is considered
// Operation names are those of the function table (query_objects, create_object, ...).
// Each time the file changes, the knobs return to their defaults, the variable is
// applied, then the file. A bad setting changes nothing and is reported on standard
// error with its file and line. The file is looked at by the calls that reach a repository
// (open, query, create, update, delete, class changes, window registration).
#pragma once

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
  void SetSync(bool sync);
  void SetCompactAfter(std::int64_t bytes);

  // Applies settings written as text: every good setting takes effect, every bad one
  // changes nothing and adds "<source>:<line>: <reason>" to problems. False when any
  // was bad.
  bool Apply(std::string_view text, std::string_view source, std::vector<std::string>* problems);

  // Rereads the file when it changed since the last look (and once at first).
  void Poll(const std::string& file_path);

  // Consulted by the operations: each call consumes one use of a counted knob.
  std::optional<wv::Result> QueryBusy();
  std::optional<wv::Result> Failure(std::string_view operation);
  wv::Result row_result();
  bool sync();
  std::int64_t compact_after();

 private:
  struct Fail {
    wv::Result code = 0;
    int remaining = -1;
  };
  bool ApplyLine(std::string_view line, std::string* error);
  void ResetLocked();

  std::mutex mutex_;
  int busy_next_ = 0;
  wv::Result busy_code_ = wv::kBusy;
  double busy_fraction_ = 0;
  std::mt19937_64 random_;
  std::map<std::string, Fail, std::less<>> failures_;
  wv::Result row_result_ = wv::kOk;
  bool sync_ = true;
  std::int64_t compact_after_ = 4 << 20;
  // What identified the knobs file at the last look.
  bool polled_ = false;
  std::int64_t file_stamp_ = -1;
  std::int64_t file_size_ = -1;
};

}  // namespace zep::worldview
