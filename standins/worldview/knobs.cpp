/*
 * Holds the settings that make operations report busy or fail on demand, and those for syncing and
 * compaction. They come from the setters or as text: Poll notices a changed file and passes the
 * environment variable and then the file to Apply, which hands one setting at a time to ApplyLine.
 * QueryBusy and Failure give out the injected results and use up the counted ones. The settings
 * are guarded by mutex_; ApplyLine and ResetLocked expect the caller to hold it, while the public
 * methods take it themselves and must not be called with it held.
 */
#include "standins/worldview/knobs.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zep::worldview {

namespace {

// The names a "fail" setting may use. FailOperation does not check against this list.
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

// Carriage returns count as blanks because Apply splits at the line feed only, which leaves one at
// the end of each line of a CRLF file.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// from_chars accepts no leading blanks, hence the Trim. Comparing end with the end of the text
// rejects trailing characters, as in "12x".
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  text = Trim(text);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// strtod needs a terminated string, which a view does not promise, hence the copy. The range test
// also turns away "nan", as comparisons with it are false.
bool ParseFraction(std::string_view text, double* out) {
  std::string copy(Trim(text));
  if (copy.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && *out >= 0 && *out <= 1;
}

}  // namespace

bool IsOperationName(std::string_view name) {
  for (const char* op : kOperations)
    if (name == op) return true;
  return false;
}

Knobs::Knobs() { ResetLocked(); }

// The caller holds mutex_, except in the constructor, where no other thread can know the object
// yet. The fixed seed makes a run with busy_fraction repeatable. What Poll remembers about the
// file is left alone, so a reset does not cause the file to be read again.
void Knobs::ResetLocked() {
  busy_next_ = 0;
  busy_code_ = wv::kBusy;
  busy_fraction_ = 0;
  random_.seed(1);
  failures_.clear();
  row_result_ = wv::kOk;
  sync_ = true;
  compact_after_ = 4 << 20;
}

void Knobs::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

// The code is shared with SetBusyFraction: whichever is called last decides it for both.
void Knobs::SetBusyNext(int count, wv::Result code) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_next_ = count;
  busy_code_ = code;
}

void Knobs::SetBusyFraction(double fraction, std::uint64_t seed, wv::Result code) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_fraction_ = fraction;
  random_.seed(seed);
  busy_code_ = code;
}

// Zero times removes the failure. A negative number keeps it until it is removed or replaced,
// because Failure counts down only from positive values.
void Knobs::FailOperation(const std::string& operation, wv::Result code, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (times == 0) {
    failures_.erase(operation);
    return;
  }
  failures_[operation] = Fail{code, times};
}

void Knobs::SetRowResult(wv::Result code) {
  std::lock_guard<std::mutex> lock(mutex_);
  row_result_ = code;
}

void Knobs::SetSync(bool sync) {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_ = sync;
}

void Knobs::SetCompactAfter(std::int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  compact_after_ = bytes;
}

// Settings are separated by line feeds or semicolons and take effect in order, so "busy_next = 2;
// sync = off" is two settings. The first bad one ends the work, and those before it stay applied.
// Splitting comes before comments are removed, so a # comment also ends at a semicolon.
bool Knobs::Apply(std::string_view text, std::string* error) {
  int line_number = 0;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\n;");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Empty pieces and comments count too, so in a text without semicolons this is the line
    // number.
    ++line_number;
    std::string why;
    bool ok;
    {
      // Locked for each setting, not for the whole text: another thread may see the first settings
      // in force before the later ones.
      std::lock_guard<std::mutex> lock(mutex_);
      ok = ApplyLine(line, &why);
    }
    if (!ok) {
      if (error) *error = "knobs setting " + std::to_string(line_number) + ": " + why;
      return false;
    }
  }
  return true;
}

// The caller holds mutex_ and passes a non-null error. Blank and comment-only lines succeed
// without effect.
bool Knobs::ApplyLine(std::string_view line, std::string* error) {
  std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  line = Trim(line);
  if (line.empty()) return true;
  // Drops whatever was set before it, including earlier settings of the same text; later ones
  // start from the defaults.
  if (line == "clear") {
    ResetLocked();
    return true;
  }
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    *error = "expected name = value";
    return false;
  }
  std::string_view key = Trim(line.substr(0, eq));
  std::string_view value = Trim(line.substr(eq + 1));
  if (key == "busy_next") {
    if (ParseNumber(value, &busy_next_) && busy_next_ >= 0) return true;
  } else if (key == "busy_fraction") {
    if (ParseFraction(value, &busy_fraction_)) return true;
  } else if (key == "busy_seed") {
    std::uint64_t seed = 0;
    if (ParseNumber(value, &seed)) {
      random_.seed(seed);
      return true;
    }
  } else if (key == "busy_code") {
    // Stricter than the setters, which accept any code: here it must be one that IsBusy
    // recognises.
    if (ParseNumber(value, &busy_code_) && wv::IsBusy(busy_code_)) return true;
  } else if (key == "row_result") {
    if (ParseNumber(value, &row_result_) && (row_result_ == wv::kOk || row_result_ == wv::kRowAlt))
      return true;
  } else if (key == "sync") {
    if (value == "on" || value == "off") {
      sync_ = value == "on";
      return true;
    }
  } else if (key == "compact_after") {
    if (ParseNumber(value, &compact_after_) && compact_after_ >= 0) return true;
  } else if (key == "fail") {
    // The form is operation:code or operation:code:times. With "next_object:5:2", op is
    // "next_object" and rest is "5:2", giving code 5 and remaining 2. Without a second colon,
    // substr takes all of rest as the code and remaining keeps its initial value.
    std::size_t c1 = value.find(':');
    if (c1 != std::string_view::npos) {
      std::string op(Trim(value.substr(0, c1)));
      std::string_view rest = value.substr(c1 + 1);
      std::size_t c2 = rest.find(':');
      Fail f;
      bool ok = ParseNumber(rest.substr(0, c2), &f.code) && f.code != 0;
      if (ok && c2 != std::string_view::npos)
        ok = ParseNumber(rest.substr(c2 + 1), &f.remaining) && f.remaining > 0;
      // Tested before ok, so a misspelt operation is reported as such even when its code is bad as
      // well.
      if (!IsOperationName(op)) {
        *error = "unknown operation " + op;
        return false;
      }
      if (ok) {
        failures_[op] = f;
        return true;
      }
    }
  } else {
    *error = "unknown setting " + std::string(key);
    return false;
  }
  *error = "bad value for " + std::string(key);
  return false;
}

// Cheap when nothing has changed: it compares the file's time and size with the last look and
// reads the content only if either differs. A missing file has -1 for both, so its appearance and
// its removal count as changes.
void Knobs::Poll(const std::string& file_path) {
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
    if (polled_ && stamp == file_stamp_ && size == file_size_) return;
    bool first = !polled_;
    polled_ = true;
    file_stamp_ = stamp;
    file_size_ = size;
    // The first look without a file keeps what C++ or the variable set.
    if (first && size < 0) return;
    // From here the texts are the only source: settings made through the setters are lost whenever
    // the file appears, changes or goes away.
    ResetLocked();
  }
  // Runs after the lock is released, because Apply takes mutex_ itself and a std::mutex cannot be
  // locked twice by one thread. The file comes second, so it overrides the variable. Errors are
  // dropped: a bad setting silently ends its own text.
  if (const char* variable = std::getenv(kKnobsVariable)) Apply(variable, nullptr);
  if (size < 0) return;
  std::ifstream in(file_path);
  std::stringstream content;
  content << in.rdbuf();
  Apply(content.str(), nullptr);
}

// The counted answers go first and draw no random number, so they do not shift the seeded
// sequence. With busy_next 2 and no fraction, two calls return the code and the third returns
// nothing.
std::optional<wv::Result> Knobs::QueryBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_next_ > 0) {
    --busy_next_;
    return busy_code_;
  }
  if (busy_fraction_ > 0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(random_) < busy_fraction_)
    return busy_code_;
  return std::nullopt;
}

std::optional<wv::Result> Knobs::Failure(std::string_view operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failures_.empty()) return std::nullopt;
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  // Copied before the entry may be erased, which would invalidate it. With remaining 2, the first
  // call leaves 1, the second returns the code and erases the entry, and the third finds nothing.
  wv::Result code = it->second.code;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return code;
}

wv::Result Knobs::row_result() {
  std::lock_guard<std::mutex> lock(mutex_);
  return row_result_;
}

bool Knobs::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sync_;
}

std::int64_t Knobs::compact_after() {
  std::lock_guard<std::mutex> lock(mutex_);
  return compact_after_;
}

}  // namespace zep::worldview
