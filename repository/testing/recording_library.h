// A recording stand-in for the repository client library, for tests.
//
// Constructing a RecordingLibrary binds its table (wv::Bind) and makes it the current
// double; destroying it unbinds. Every call through the table is logged with its
// ordinal, name and arguments. Answers come from a queue per ordinal (Script), then
// from the ordinal's default answer (SetDefault, else success). Property reads and
// value conversions answer from a small object model (AddObject); query answers list
// the rows of their result (Answer::rows), and column reads are built from the rows'
// objects, so the row position that WvNextObject reports indexes the column arrays as
// wv_library.h states. A value read from an object that a result list delivered lives
// as long as that list: reading the object, or converting the value, after the list
// was freed is a misuse.
//
// Rendering of the logged arguments, one string per argument:
//   handles and integers in decimal; texts quoted ("Korvane"); null pointers `null`;
//   out pointers `&`; the in/out length of WvGetProperty `&256` (its preset) and its
//   value out-pointer `&null` when preset to null; the value of an add by its type
//   ("text", 42, {uuid in hex}, else <hex bytes>); a list given to a create, update,
//   delete or query by its contents, `[name="srv1", uuid={...}]`; a value handle given
//   to a conversion by the value it stands for; the argument of WvEndApplication,
//   WvCloseRepository, WvFreeResult and the list frees by the handle it points at
//   (`&7001`).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repository/wv_api.h"

namespace zep::wv::testing {

// Handles the double gives unless an answer says otherwise.
inline constexpr Handle kApplicationHandle = 7001;
inline constexpr Handle kRepositoryHandle = 7002;
inline constexpr char kDefaultRepositoryName[] = "TNGDefault";
// Codes the double answers on its own.
inline constexpr Result kNoSuchProperty = 20;  // the object has no such property
inline constexpr Result kWrongType = 21;       // a conversion of a value of another type
inline constexpr Result kBadHandle = 22;       // a handle or value it never gave out (or took back)
inline constexpr Result kTooLong = 23;  // a notification text that does not fit 31 characters

// Ordinals, for scripting and reading the log.
enum Ordinal : std::uint16_t {
  kRegisterApplication = 1,
  kEndApplication = 2,
  kOpenRepository = 3,
  kCloseRepository = 4,
  kFetchDetail = 5,
  kPrepareDefault = 6,
  kGetDefaultRepository = 7,
  kClassPropsCreate = 9,
  kClassPropsAdd = 10,
  kClassPropsFree = 12,
  kDeleteClass = 25,
  kSetClassProperties = 26,
  kValuesCreate = 36,
  kValuesAdd = 37,
  kValuesFree = 39,
  kCreateObject = 40,
  kCriteriaCreate = 41,
  kCriteriaAdd = 42,
  kCriteriaClear = 43,
  kCriteriaFree = 44,
  kDeleteObjects = 45,
  kUpdateObjects = 46,
  kQueryObjects = 47,
  kFreeResult = 48,
  kColumnValues = 49,
  kNextObject = 51,
  kGetProperty = 53,
  kValueText = 55,
  kValueUuid = 60,
  kValueInt = 61,
  kSubscribe = 71,
  kUnsubscribe = 72,
  kStopNotify = 75,
  kDecodeNotification = 76,
  kReleaseNotification = 77,
  kNotifyWindow = 78,
};

struct Value {
  std::int32_t type = kTypeText;
  std::vector<std::uint8_t> bytes;  // a text without its terminator

  static Value Text(std::string_view text);
  static Value Integer(std::int32_t value);
  static Value OfUuid(const Uuid& uuid);
};

using Properties = std::map<std::string, Value>;

// One row of a query's result list.
struct Row {
  Handle object = 0;
  Result step = kOk;  // what WvNextObject answers when it reaches this row
  // WvNextObject passes over the row, as over an object removed since the query, so
  // the row positions it reports run ahead of the number of steps taken. The row
  // stays in the result list's columns.
  bool passed_over = false;
};

// One scripted answer. Fields an operation has no use for are ignored.
struct Answer {
  Result result = kOk;
  std::optional<Handle> handle;         // 1, 3: the handle given out
  std::optional<std::int32_t> count;    // 45, 46: out count; 47: count reported (else rows); 5: out
  std::optional<std::string> text;      // 7: default name; 5: detail; 76: repository name
  std::optional<std::string> text2;     // 76: class name
  std::optional<Uuid> uuid;             // 76
  std::vector<Row> rows;                // 47
  bool result_list_on_failure = false;  // 47: a failing query still hands out a result list
  std::optional<Value> value;           // 53: reported instead of the object's own property

  // An answer with just this result code.
  static Answer Of(Result code) {
    Answer answer;
    answer.result = code;
    return answer;
  }
};

struct Call {
  std::uint16_t ordinal = 0;
  std::string name;
  std::vector<std::string> args;
  std::vector<std::uint8_t> data;  // descriptors given to 10 and 26
  Result result = kOk;
  // "WvCriteriaAdd(101, \"uuid\", 10, 16, {...}, 0, 1)"
  std::string ToString() const;
};

// "{00112233445566778899aabbccddeeff}"
std::string UuidText(const Uuid& uuid);
// A uuid whose 16 bytes are all `byte`, for readable tests.
Uuid FilledUuid(std::uint8_t byte);

class RecordingLibrary {
 public:
  RecordingLibrary();
  ~RecordingLibrary();
  RecordingLibrary(const RecordingLibrary&) = delete;
  RecordingLibrary& operator=(const RecordingLibrary&) = delete;

  // The double the table's functions talk to (set while one exists).
  static RecordingLibrary* Current();
  // A copy of the table, e.g. to bind one with an entry missing.
  Library table() const { return table_; }

  // Scripting. Queued answers are used first, one per call, in order.
  void Script(std::uint16_t ordinal, Answer answer);
  void ScriptResult(std::uint16_t ordinal, Result result);
  void SetDefault(std::uint16_t ordinal, Answer answer);
  // Decides the answer of a call from the call itself (its rendered arguments) when no
  // queued answer is left; answering nothing falls back to the default. It runs under
  // the double's lock and must not call the double.
  using Responder = std::function<std::optional<Answer>(const Call& call)>;
  void SetResponder(std::uint16_t ordinal, Responder responder);

  // The object model: objects with properties, answered by WvGetProperty.
  Handle AddObject(const Properties& properties);
  void SetProperty(Handle object, const std::string& property, const Value& value);

  // Observations.
  std::vector<Call> calls() const;
  std::vector<std::string> Trace() const;  // ToString of every call
  std::vector<std::string> Names() const;  // the name of every call
  std::vector<Call> CallsTo(std::uint16_t ordinal) const;
  void ClearCalls();
  // Lists (criteria, values, class properties) and result lists given out and not freed.
  std::size_t LiveLists() const;
  std::vector<std::string> LiveListNames() const;
  // Misuses seen: frees of handles not given out, values never handed out, ...
  std::vector<std::string> Misuses() const;

  // The library's side of each call, used by the table's functions.
  struct Impl;

 private:
  friend struct Impl;
  struct Stored {
    Value value;
    std::vector<std::uint8_t> buffer;  // the bytes and a terminator
    Handle result = 0;                 // the result list whose object it was read from
    bool released = false;             // that result list has been freed
  };
  struct List {
    char kind = 'c';  // 'c' criteria, 'v' values, 'p' class properties
    std::vector<std::string> entries;
    std::vector<std::uint8_t> descriptors;
  };
  struct Result_ {
    std::vector<Row> rows;
    std::size_t next = 0;
    std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> columns;
  };

  Answer Next(std::uint16_t ordinal);
  Call& Log(std::uint16_t ordinal, std::vector<std::string> args);
  void Misuse(std::string what);
  Handle NewListHandle();
  const Stored* Store(const Value& value, Handle result = 0);
  const Stored* FindStored(const void* pointer) const;
  std::string RenderList(Handle list);  // notes a misuse for a list not given out
  std::string RenderValuePointer(const void* pointer) const;

  Library table_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::uint16_t, std::deque<Answer>> script_;
  std::map<std::uint16_t, Answer> defaults_;
  std::map<std::uint16_t, Responder> responders_;
  std::deque<Stored> storage_;
  std::map<const void*, const Stored*> by_pointer_;
  std::map<Handle, std::map<std::string, const Stored*>> objects_;
  std::map<Handle, List> lists_;
  std::map<Handle, Result_> results_;
  // The result list that last delivered each object (kReleasedResult once freed).
  std::map<Handle, Handle> delivered_by_;
  std::vector<std::string> misuses_;
  Handle next_list_ = 101;
  Handle next_object_ = 1001;
};

}  // namespace zep::wv::testing
