/*
 * Holds the settings that make the repository's operations answer busy, fail or wait, and hands
 * them out as those operations ask. Text reaches the fields through Apply, which splits it into
 * settings and gives each to ApplyLine; Poll feeds it the environment variable and the knobs file
 * when that file has changed. Counts, maps and the random generator are guarded by one mutex, and
 * UpdateActive mirrors whether they hold anything into atomic flags. QueryBusy, Failure and Delay
 * read their flag first and take the mutex only when it is set, so a change to the guarded fields
 * must be followed by UpdateActive.
 */
#include "standins/worldview/knobs.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "standins/setting_lines.h"

namespace zep::worldview {

namespace {

// The names that "fail" and "delay" accept in text. An operation missing here is refused there as
// unknown, while FailOperation stores whatever name it is given.
constexpr const char* kOperations[] = {"register_application",
                                       "end_application",
                                       "open_repository",
                                       "close_repository",
                                       "fetch_detail",
                                       "prepare_default",
                                       "get_default_repository",
                                       "class_props_create",
                                       "class_props_add",
                                       "class_props_free",
                                       "delete_class",
                                       "set_class_properties",
                                       "values_create",
                                       "values_add",
                                       "values_free",
                                       "create_object",
                                       "criteria_create",
                                       "criteria_add",
                                       "criteria_clear",
                                       "criteria_free",
                                       "delete_objects",
                                       "update_objects",
                                       "query_objects",
                                       "free_result",
                                       "column_values",
                                       "next_object",
                                       "get_property",
                                       "value_text",
                                       "value_uuid",
                                       "value_int",
                                       "subscribe",
                                       "unsubscribe",
                                       "stop_notify",
                                       "decode_notification",
                                       "release_notification",
                                       "notify_window"};

using standins::TrimBlanks;

// The whole trimmed text must be the number: "12x" stops before the end and is refused, as are
// empty text, a leading "+", a value out of range for T, and a minus sign when T is unsigned.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  text = TrimBlanks(text);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Works on a copy because strtod needs a terminated string, which a view into a longer text is
// not.
bool ParseFraction(std::string_view text, double* out) {
  std::string copy(TrimBlanks(text));
  if (copy.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(copy.c_str(), &end);
  // Written as two comparisons that must hold, so that NaN, for which both are false, is refused
  // too.
  return end == copy.c_str() + copy.size() && *out >= 0 && *out <= 1;
}

}  // namespace

bool IsOperationName(std::string_view name) {
  for (const char* op : kOperations)
    if (name == op) return true;
  return false;
}

// No lock is needed here, since no other thread can reach the object yet.
Knobs::Knobs() { ResetLocked(); }

// The caller holds mutex_, except in the constructor. The poll interval and the remembered file
// stamp and size stay as they are, so a reset does not by itself make Poll read the file again.
void Knobs::ResetLocked() {
  busy_next_ = 0;
  busy_code_ = wv::kBusy;
  busy_fraction_ = 0;
  random_.seed(1);
  failures_.clear();
  delays_.clear();
  row_result_ = wv::kOk;
  sync_mode_ = SyncMode::kFull;
  compact_after_ = 4 << 20;
  UpdateActive();
}

// Call with mutex_ held after any change to the busy count, the fraction or either map. With a
// flag left false, the operations would return early and never see the new knob.
void Knobs::UpdateActive() {
  busy_active_ = busy_next_ > 0 || busy_fraction_ > 0;
  failures_active_ = !failures_.empty();
  delays_active_ = !delays_.empty();
  operation_knobs_ = !failures_.empty() || !delays_.empty();
}

void Knobs::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

void Knobs::SetBusyNext(int count, wv::Result code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count of 0 or less means none, as the readers test for more than 0. The code is shared with
  // the fraction knob, so whichever is set last decides it for both.
  busy_next_ = count;
  busy_code_ = code;
  UpdateActive();
}

void Knobs::SetBusyFraction(double fraction, std::uint64_t seed, wv::Result code) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_fraction_ = fraction;
  // Reseeding restarts the draws, so the same seed and the same order of queries give the same
  // busy answers.
  random_.seed(seed);
  busy_code_ = code;
  UpdateActive();
}

// Replaces an earlier entry for the operation, including its remaining count; 0 times removes it.
void Knobs::FailOperation(const std::string& operation, wv::Result code, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (times == 0)
    failures_.erase(operation);
  else
    failures_[operation] = Fail{code, times};
  UpdateActive();
}

// This value and the two set below are lone atomics that no active flag covers, so they need
// neither the mutex nor UpdateActive.
void Knobs::SetRowResult(wv::Result code) { row_result_ = code; }

void Knobs::SetSyncMode(SyncMode mode) { sync_mode_ = mode; }

void Knobs::SetCompactAfter(std::int64_t bytes) { compact_after_ = bytes; }

void Knobs::SetPollInterval(std::chrono::nanoseconds interval) {
  poll_interval_ns_ = interval.count();
  // Makes the next Poll due at once instead of after the rest of the old interval.
  next_poll_ns_ = 0;
}

bool Knobs::Apply(std::string_view text, std::string_view source,
                  std::vector<std::string>* problems) {
  bool all_good = true;
  int line_number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be taken again
    // forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    while (true) {
      std::size_t semicolon = line.find(';');
      std::string_view setting = line.substr(0, semicolon);
      std::string why;
      bool ok;
      {
        // Locked for one setting at a time, so operations running meanwhile can see the text
        // partly applied. ApplyLine relies on this lock and on the UpdateActive after it.
        std::lock_guard<std::mutex> lock(mutex_);
        ok = ApplyLine(setting, &why);
        UpdateActive();
      }
      if (!ok) {
        all_good = false;
        if (problems)
          problems->push_back(std::string(source) + ":" + std::to_string(line_number) + ": " +
                              std::string(TrimBlanks(setting)) + ": " + why);
      }
      if (semicolon == std::string_view::npos) break;
      line = line.substr(semicolon + 1);
    }
  }
  return all_good;
}

// Every value is parsed into a local and stored only once it is known good, so that a
// refused setting leaves the knobs as they were.
bool Knobs::ApplyLine(std::string_view line, std::string* error) {
  std::string_view key;
  std::string_view value;
  switch (standins::SplitSettingLine(line, &key, &value)) {
    case standins::SettingLine::kEmpty:
      return true;
    case standins::SettingLine::kMalformed:
      *error = "expected \"name value\" or \"name = value\"";
      return false;
    case standins::SettingLine::kSetting:
      break;
  }
  // Also undoes the settings before it in the same text. It calls ResetLocked rather than Reset
  // because the mutex is already held and cannot be locked twice by one thread.
  if (key == "clear" && value.empty()) {
    ResetLocked();
    return true;
  }
  if (value.empty()) {
    *error = "expected a value after " + std::string(key);
    return false;
  }
  auto bad = [&](const char* wanted) {
    *error =
        "bad value \"" + std::string(value) + "\" for " + std::string(key) + " (" + wanted + ")";
    return false;
  };
  if (key == "busy_next") {
    int n = 0;
    if (!ParseNumber(value, &n) || n < 0) return bad("a count from 0");
    busy_next_ = n;
  } else if (key == "busy_fraction") {
    double f = 0;
    if (!ParseFraction(value, &f)) return bad("a fraction from 0 to 1");
    busy_fraction_ = f;
  } else if (key == "busy_seed") {
    std::uint64_t seed = 0;
    if (!ParseNumber(value, &seed)) return bad("an unsigned 64-bit number");
    random_.seed(seed);
  } else if (key == "busy_code") {
    wv::Result code = 0;
    if (!ParseNumber(value, &code) || !wv::IsBusy(code)) return bad("61 or 12");
    busy_code_ = code;
  } else if (key == "row_result") {
    wv::Result code = 0;
    if (!ParseNumber(value, &code) || (code != wv::kOk && code != wv::kRowAlt))
      return bad("0 or 14");
    row_result_ = code;
  } else if (key == "sync") {
    // "on" is the older spelling of full.
    if (value == "full" || value == "on")
      sync_mode_ = SyncMode::kFull;
    else if (value == "normal")
      sync_mode_ = SyncMode::kNormal;
    else if (value == "off")
      sync_mode_ = SyncMode::kOff;
    else
      return bad("full, normal or off");
  } else if (key == "compact_after") {
    std::int64_t bytes = 0;
    if (!ParseNumber(value, &bytes) || bytes < 0) return bad("a byte count from 0");
    compact_after_ = bytes;
  } else if (key == "fail") {
    // For "delete_objects:5:2", c1 is 14 and rest is "5:2"; c2 is then 1, giving code 5 and 2
    // calls. Without a second colon, remaining keeps its -1, which means every call.
    std::size_t c1 = value.find(':');
    if (c1 == std::string_view::npos) return bad("<operation>:<code> or <operation>:<code>:<n>");
    std::string op(TrimBlanks(value.substr(0, c1)));
    if (!IsOperationName(op)) {
      *error = "unknown operation " + op;
      return false;
    }
    std::string_view rest = value.substr(c1 + 1);
    std::size_t c2 = rest.find(':');
    Fail f;
    if (!ParseNumber(rest.substr(0, c2), &f.code) || f.code == 0)
      return bad("a result code other than 0");
    if (c2 != std::string_view::npos &&
        (!ParseNumber(rest.substr(c2 + 1), &f.remaining) || f.remaining <= 0))
      return bad("a call count from 1");
    failures_[op] = f;
  } else if (key == "delay") {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return bad("<operation>:<milliseconds>");
    std::string op(TrimBlanks(value.substr(0, colon)));
    if (!IsOperationName(op)) {
      *error = "unknown operation " + op;
      return false;
    }
    std::int64_t ms = 0;
    if (!ParseNumber(value.substr(colon + 1), &ms) || ms < 0 || ms > 600000)
      return bad("milliseconds from 0 to 600000");
    // Zero removes the entry rather than storing it, so that delays_active_ can go back to false.
    if (ms == 0)
      delays_.erase(op);
    else
      delays_[op] = ms;
  } else {
    *error = "unknown setting " + std::string(key);
    return false;
  }
  return true;
}

void Knobs::Poll(const std::string& file_path) {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Relaxed is enough: this value only decides who looks and when, while the knobs themselves are
  // guarded by the mutex.
  std::int64_t due = next_poll_ns_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One caller looks; the others go by what the last look found.
  if (!next_poll_ns_.compare_exchange_strong(due, now + poll_interval_ns_.load())) return;
  // The error_code overloads keep a missing file from throwing; it is recorded as size -1 and
  // stamp -1.
  std::error_code ec;
  auto size = static_cast<std::int64_t>(std::filesystem::file_size(file_path, ec));
  if (ec) size = -1;
  std::int64_t stamp = -1;
  if (size >= 0) {
    auto time = std::filesystem::last_write_time(file_path, ec);
    if (!ec) stamp = static_cast<std::int64_t>(time.time_since_epoch().count());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Comparing the size as well catches an edit that changes the length but leaves the same time
    // stamp.
    if (polled_ && stamp == file_stamp_ && size == file_size_) return;
    bool first = !polled_;
    polled_ = true;
    file_stamp_ = stamp;
    file_size_ = size;
    // The first look without a file keeps what C++ or the variable set.
    if (first && size < 0) return;
    // Reached also when a file seen before has gone: the knobs then fall back to the defaults plus
    // the variable. The lock ends with this block because Apply takes the same mutex for each
    // setting and would otherwise deadlock.
    ResetLocked();
  }
  // Reported once per change of the file.
  std::vector<std::string> problems;
  // Nothing in the processes that load the library changes their environment.
  if (const char* variable = std::getenv(kKnobsVariable))  // NOLINT(concurrency-mt-unsafe)
    Apply(variable, kKnobsVariable, &problems);
  if (size >= 0) {
    std::ifstream in(file_path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    Apply(content.str(), file_path, &problems);
  }
  for (const std::string& problem : problems) std::cerr << problem << '\n';
}

Knobs::State Knobs::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  State out;
  out.busy_next = busy_next_;
  out.busy_code = busy_code_;
  out.busy_fraction = busy_fraction_;
  // Copying the generator lets a comparison of two states notice that a draw was made in between.
  out.random = random_;
  for (const auto& [op, f] : failures_) out.failures[op] = {f.code, f.remaining};
  for (const auto& [op, ms] : delays_) out.delays[op] = ms;
  out.row_result = row_result_;
  out.sync_mode = sync_mode_;
  out.compact_after = compact_after_;
  return out;
}

std::optional<wv::Result> Knobs::QueryBusy() {
  if (!busy_active_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  // The count goes first and makes no draw, so counted answers do not shift the seeded sequence.
  // It is tested again under the lock because another thread may have used up the last one since
  // the flag was read.
  if (busy_next_ > 0) {
    --busy_next_;
    UpdateActive();
    return busy_code_;
  }
  // Draws lie from 0 up to but not including 1, so a fraction of 1 makes every query busy.
  if (busy_fraction_ > 0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(random_) < busy_fraction_)
    return busy_code_;
  return std::nullopt;
}

std::optional<wv::Result> Knobs::Failure(std::string_view operation) {
  if (!failures_active_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failures_.empty()) return std::nullopt;
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  // Copied before the erase below, which destroys the entry. With remaining at 2, the first call
  // leaves 1 and the second reaches 0 and removes the entry, yet both return the code; a negative
  // count is never decremented.
  wv::Result code = it->second.code;
  if (it->second.remaining > 0 && --it->second.remaining == 0) {
    failures_.erase(it);
    UpdateActive();
  }
  return code;
}

// Returns the duration without waiting, so the mutex is free again before the caller sleeps.
// Unlike a counted failure, a delay is not used up.
std::optional<std::chrono::milliseconds> Knobs::Delay(std::string_view operation) {
  if (!delays_active_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = delays_.find(operation);
  if (it == delays_.end()) return std::nullopt;
  return std::chrono::milliseconds(it->second);
}

}  // namespace zep::worldview
