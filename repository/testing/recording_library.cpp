/*
 * A scripted test double of the Wv library: the functions in its table log each call with readable
 * arguments, and act on lists, results and objects held in memory. Building a RecordingLibrary
 * publishes it through current_double and binds its table; destroying it undoes both, so the calls
 * reach one double at a time. Where a call takes an answer, Next looks in the scripted queue
 * first, then asks the responder, then uses the default. Handles not given out and values used
 * after their result list was freed are kept as misuses for the test to check. One mutex guards
 * this state, and the private helpers expect it to be held already.
 */
#include "repository/testing/recording_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zep::wv::testing {

namespace {

// The table holds plain static functions without a context argument, so they find their double
// here, from whichever thread they are called.
std::atomic<RecordingLibrary*> current_double{nullptr};

// Marks an object whose delivering result list has been freed.
constexpr Handle kReleasedResult = 0xFFFFFFFFu;

// Two lower-case digits for each byte, high half first, so the byte 0x0F gives "0f".
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

// A null pointer gives null without quotes, which keeps it apart from the text "null".
std::string Quoted(const char* text) {
  return text == nullptr ? "null" : "\"" + std::string(text) + "\"";
}

// Logs only whether an address was passed, because the address itself differs from run to run and
// would make traces impossible to compare.
std::string Out(const void* pointer) { return pointer == nullptr ? "null" : "&"; }

// A value is shown in readable form only when its size fits its type; otherwise its raw bytes
// appear in angle brackets. An integer passed with length 2 and the bytes 01 00 shows as <0100>,
// so a wrong length is visible in the trace.
std::string RenderBytes(std::int32_t type, const std::uint8_t* bytes, std::size_t size) {
  if (type == kTypeText)
    return "\"" + std::string(reinterpret_cast<const char*>(bytes), size) + "\"";
  if (type == kTypeInteger && size == 4) {
    std::int32_t value = 0;
    // Copied rather than read through a cast, as the bytes need not be aligned for an integer.
    std::memcpy(&value, bytes, 4);
    return std::to_string(value);
  }
  if (type == kTypeUuid && size == 16) return "{" + Hex(bytes, size) + "}";
  return "<" + Hex(bytes, size) + ">";
}

std::string Render(const Value& value) {
  return RenderBytes(value.type, value.bytes.data(), value.bytes.size());
}

// Copies `text` into a buffer of `size` bytes, cut to fit, always terminated.
void CopyText(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  // One byte is kept for the terminator: "abcdef" into 4 bytes gives n = 3 and the text "abc".
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

// The bytes hold no terminator, so their count is the length that GetProperty reports.
Value Value::Text(std::string_view text) {
  return Value{kTypeText, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Keeps the four bytes in the machine's own order, as RenderBytes and Convert copy them straight
// back.
Value Value::Integer(std::int32_t value) {
  Value v{kTypeInteger, std::vector<std::uint8_t>(4)};
  std::memcpy(v.bytes.data(), &value, 4);
  return v;
}

Value Value::OfUuid(const Uuid& uuid) {
  return Value{kTypeUuid, std::vector<std::uint8_t>(uuid.begin(), uuid.end())};
}

// Gives name(arg, arg); the call's result is not part of the text.
std::string Call::ToString() const {
  std::string text = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) text += ", ";
    text += args[i];
  }
  return text + ")";
}

std::string UuidText(const Uuid& uuid) { return "{" + Hex(uuid.data(), uuid.size()) + "}"; }

Uuid FilledUuid(std::uint8_t byte) {
  Uuid uuid;
  uuid.fill(byte);
  return uuid;
}

// The library's side of every call. Each function takes the double's lock for its
// whole run, so calls from several threads are logged one after another.
struct RecordingLibrary::Impl {
  using Lock = std::lock_guard<std::mutex>;

  // Dereferences without a check, so a table function may run only while a double exists.
  static RecordingLibrary& D() { return *current_double.load(); }

  // Frees a list of `kind` ('r' for a result list) the handle points at.
  static Result FreeHandle(std::uint16_t ordinal, char kind, Handle* handle) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    // The reference points into calls_ and holds until the next Log; the lock keeps another thread
    // from logging in between.
    Call& call = d.Log(ordinal, {handle == nullptr ? "null" : "&" + std::to_string(*handle)});
    // Taken before the handle is checked, so a misused call still uses up its scripted answer.
    const Answer answer = d.Next(ordinal);
    if (handle == nullptr) {
      d.Misuse(std::string(call.name) + " without an address");
      return call.result = kBadHandle;
    }
    bool known = false;
    if (kind == 'r') {
      // Result lists are kept apart from the other lists, and erasing one also drops the columns
      // it handed out.
      known = d.results_.erase(*handle) == 1;
      if (known) {
        // Values delivered through this list are marked, not erased, so a later use is reported as
        // a use after the free and not as an unknown pointer.
        for (Stored& stored : d.storage_)
          if (stored.result == *handle) stored.released = true;
        // Objects that came from this list can no longer be read until another list delivers them
        // again.
        for (auto& [object, source] : d.delivered_by_)
          if (source == *handle) source = kReleasedResult;
      }
    } else {
      auto it = d.lists_.find(*handle);
      // The kind must match too: freeing a criteria list with WvValuesFree is a misuse and leaves
      // the list alive.
      known = it != d.lists_.end() && it->second.kind == kind;
      if (known) d.lists_.erase(it);
    }
    if (!known) {
      d.Misuse(call.name + " of " + std::to_string(*handle) + ", not given out");
      return call.result = kBadHandle;
    }
    // The list is gone by now even when the scripted result is a failure, and the caller's handle
    // variable keeps its number.
    return call.result = answer.result;
  }

  static Result CreateList(std::uint16_t ordinal, char kind, Handle* list, std::int32_t capacity) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    // The capacity is logged but not enforced; AddToList takes any number of entries.
    Call& call = d.Log(ordinal, {Out(list), std::to_string(capacity)});
    const Answer answer = d.Next(ordinal);
    // A scripted failure leaves *list untouched and gives out no handle, so there is nothing to
    // free.
    if (answer.result != kOk) return call.result = answer.result;
    if (list == nullptr) {
      d.Misuse(call.name + " without an address");
      return call.result = kBadHandle;
    }
    *list = d.NewListHandle();
    d.lists_[*list].kind = kind;
    return call.result = kOk;
  }

  // The common part of WvValuesAdd and WvCriteriaAdd. args holds the fixed arguments that follow
  // the value, one for the first function and two for the second.
  static Result AddToList(std::uint16_t ordinal, std::vector<std::string> args, Handle list,
                          const char* property, std::int32_t type, std::int32_t length,
                          const void* value) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    // The value is read exactly as the library would: `length` bytes from `value`.
    std::string rendered = "null";
    // A null pointer or a negative length is logged as null and no bytes are read.
    if (value != nullptr && length >= 0) {
      rendered = RenderBytes(type, static_cast<const std::uint8_t*>(value),
                             static_cast<std::size_t>(length));
    }
    std::vector<std::string> all = {std::to_string(list), Quoted(property), std::to_string(type),
                                    std::to_string(length), rendered};
    // The trailing arguments go last so that the log follows the order of the real parameter list.
    all.insert(all.end(), args.begin(), args.end());
    Call& call = d.Log(ordinal, std::move(all));
    const Answer answer = d.Next(ordinal);
    // A list that has been freed is no longer in lists_, so adding to it is reported here as well.
    auto it = d.lists_.find(list);
    if (it == d.lists_.end()) {
      d.Misuse(call.name + " to " + std::to_string(list) + ", not given out");
      return call.result = kBadHandle;
    }
    if (answer.result != kOk) return call.result = answer.result;
    // Kept as text such as severity=2, which is what RenderList shows when the list is passed on.
    // Refused entries do not get this far.
    it->second.entries.push_back((property ? property : "null") + std::string("=") + rendered);
    return call.result = kOk;
  }

  static Result ZEP_STDCALL RegisterApplication(const char* app_id, Handle* app,
                                                std::int32_t reserved) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kRegisterApplication, {Quoted(app_id), Out(app), std::to_string(reserved)});
    const Answer answer = d.Next(kRegisterApplication);
    // Without a scripted handle a fixed one is given out; on failure the caller's variable is not
    // written.
    if (answer.result == kOk && app != nullptr) *app = answer.handle.value_or(kApplicationHandle);
    return call.result = answer.result;
  }

  static Result ZEP_STDCALL EndApplication(Handle* app) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    // Logs the handle behind the address, so a trace shows which one was ended.
    Call& call = d.Log(kEndApplication, {app == nullptr ? "null" : "&" + std::to_string(*app)});
    return call.result = d.Next(kEndApplication).result;
  }

  static Result ZEP_STDCALL OpenRepository(Handle app, const char* name, Handle* repository) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kOpenRepository, {std::to_string(app), Quoted(name), Out(repository)});
    const Answer answer = d.Next(kOpenRepository);
    if (answer.result == kOk && repository != nullptr) {
      *repository = answer.handle.value_or(kRepositoryHandle);
    }
    return call.result = answer.result;
  }

  static Result ZEP_STDCALL CloseRepository(Handle* repository) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kCloseRepository,
                       {repository == nullptr ? "null" : "&" + std::to_string(*repository)});
    return call.result = d.Next(kCloseRepository).result;
  }

  static Result ZEP_STDCALL FetchDetail(Handle repository, char* buffer, std::int32_t size,
                                        std::int32_t* out) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kFetchDetail,
                       {std::to_string(repository), Out(buffer), std::to_string(size), Out(out)});
    const Answer answer = d.Next(kFetchDetail);
    // The text and the code are written whatever the result is, so a test can script a failing
    // fetch that still fills its outputs.
    if (size > 0) CopyText(answer.text.value_or(""), buffer, static_cast<std::size_t>(size));
    // The answer's count serves as the detail code here.
    if (out != nullptr) *out = answer.count.value_or(0);
    return call.result = answer.result;
  }

  static Result ZEP_STDCALL PrepareDefault(Handle app, std::int32_t one) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kPrepareDefault, {std::to_string(app), std::to_string(one)});
    return call.result = d.Next(kPrepareDefault).result;
  }

  static Result ZEP_STDCALL GetDefaultRepository(Handle app, char* buffer31) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kGetDefaultRepository, {std::to_string(app), Out(buffer31)});
    const Answer answer = d.Next(kGetDefaultRepository);
    // At most 30 characters and the terminator, as the library promises.
    if (answer.result == kOk) CopyText(answer.text.value_or(kDefaultRepositoryName), buffer31, 31);
    return call.result = answer.result;
  }

  static Result ZEP_STDCALL ClassPropsCreate(Handle* list, std::int32_t count) {
    return CreateList(kClassPropsCreate, 'p', list, count);
  }

  static Result ZEP_STDCALL ClassPropsAdd(Handle list, const void* descriptor) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kClassPropsAdd, {std::to_string(list), Out(descriptor)});
    const Answer answer = d.Next(kClassPropsAdd);
    auto it = d.lists_.find(list);
    // A null descriptor is recorded under the same message as an unknown list.
    if (it == d.lists_.end() || descriptor == nullptr) {
      d.Misuse("WvClassPropsAdd to " + std::to_string(list) + ", not given out");
      return call.result = kBadHandle;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
    // Copied before the result is applied, so a descriptor that was refused still shows in the
    // call's data but not in the list.
    call.data.assign(bytes, bytes + kPropertyDescriptorSize);
    if (answer.result != kOk) return call.result = answer.result;
    // Descriptors are joined end to end: number k starts at k * kPropertyDescriptorSize.
    it->second.descriptors.insert(it->second.descriptors.end(), call.data.begin(), call.data.end());
    it->second.entries.push_back("descriptor");
    return call.result = kOk;
  }

  static Result ZEP_STDCALL ClassPropsFree(Handle* list) {
    return FreeHandle(kClassPropsFree, 'p', list);
  }

  static Result ZEP_STDCALL DeleteClass(Handle repository, const char* class_name) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kDeleteClass, {std::to_string(repository), Quoted(class_name)});
    return call.result = d.Next(kDeleteClass).result;
  }

  static Result ZEP_STDCALL SetClassProperties(Handle repository, const char* class_name,
                                               Handle list) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kSetClassProperties,
                       {std::to_string(repository), Quoted(class_name), d.RenderList(list)});
    // The call gets its own copy of the descriptors, so a test can examine them after the list has
    // been freed. An unknown list was already noted by RenderList and leaves the data empty.
    auto it = d.lists_.find(list);
    if (it != d.lists_.end()) call.data = it->second.descriptors;
    return call.result = d.Next(kSetClassProperties).result;
  }

  static Result ZEP_STDCALL ValuesCreate(Handle* list, std::int32_t capacity) {
    return CreateList(kValuesCreate, 'v', list, capacity);
  }

  static Result ZEP_STDCALL ValuesAdd(Handle list, const char* property, std::int32_t type,
                                      std::int32_t length, const void* value, std::int32_t zero) {
    return AddToList(kValuesAdd, {std::to_string(zero)}, list, property, type, length, value);
  }

  static Result ZEP_STDCALL ValuesFree(Handle* list) { return FreeHandle(kValuesFree, 'v', list); }

  static Result ZEP_STDCALL CreateObject(Handle repository, const char* class_name, Handle values) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    // The list is rendered at the moment of the call because the caller frees it soon after. No
    // object is added to objects_; a test that needs one uses AddObject.
    Call& call = d.Log(kCreateObject,
                       {std::to_string(repository), Quoted(class_name), d.RenderList(values)});
    return call.result = d.Next(kCreateObject).result;
  }

  static Result ZEP_STDCALL CriteriaCreate(Handle* list, std::int32_t capacity) {
    return CreateList(kCriteriaCreate, 'c', list, capacity);
  }

  static Result ZEP_STDCALL CriteriaAdd(Handle list, const char* property, std::int32_t type,
                                        std::int32_t length, const void* value, std::int32_t zero,
                                        std::int32_t one) {
    return AddToList(kCriteriaAdd, {std::to_string(zero), std::to_string(one)}, list, property,
                     type, length, value);
  }

  static Result ZEP_STDCALL CriteriaClear(Handle list) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kCriteriaClear, {std::to_string(list)});
    auto it = d.lists_.find(list);
    if (it == d.lists_.end()) {
      d.Misuse("WvCriteriaClear of " + std::to_string(list) + ", not given out");
      return call.result = kBadHandle;
    }
    // The entries go before the answer is taken, so a scripted failure also leaves the list empty.
    // The handle stays live and still has to be freed.
    it->second.entries.clear();
    return call.result = d.Next(kCriteriaClear).result;
  }

  static Result ZEP_STDCALL CriteriaFree(Handle* list) {
    return FreeHandle(kCriteriaFree, 'c', list);
  }

  static Result ZEP_STDCALL DeleteObjects(Handle repository, const char* class_name,
                                          Handle criteria, std::int32_t* count) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kDeleteObjects, {std::to_string(repository), Quoted(class_name),
                                        d.RenderList(criteria), Out(count)});
    const Answer answer = d.Next(kDeleteObjects);
    // Written on failure too, with 0 unless the answer names a count. No object is removed from
    // the double.
    if (count != nullptr) *count = answer.count.value_or(0);
    return call.result = answer.result;
  }

  static Result ZEP_STDCALL UpdateObjects(Handle repository, const char* class_name,
                                          Handle criteria, Handle values, std::int32_t* count) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    // Both lists appear as text, criteria first, so one trace line shows what was selected and
    // what was written. The objects in objects_ keep their values; SetProperty changes them.
    Call& call = d.Log(kUpdateObjects, {std::to_string(repository), Quoted(class_name),
                                        d.RenderList(criteria), d.RenderList(values), Out(count)});
    const Answer answer = d.Next(kUpdateObjects);
    if (count != nullptr) *count = answer.count.value_or(0);
    return call.result = answer.result;
  }

  static Result ZEP_STDCALL QueryObjects(Handle repository, const char* class_name, Handle criteria,
                                         const char* property_list, std::int32_t zero,
                                         Handle* result, std::int32_t* count, std::int32_t zero2,
                                         std::int32_t* extra) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    // Criteria of 0 are a valid argument and logged as null; passing them to RenderList would
    // record a misuse.
    Call& call = d.Log(kQueryObjects, {std::to_string(repository), Quoted(class_name),
                                       criteria == 0 ? "null" : d.RenderList(criteria),
                                       Quoted(property_list), std::to_string(zero), Out(result),
                                       Out(count), std::to_string(zero2), Out(extra)});
    const Answer answer = d.Next(kQueryObjects);
    // A failing query can also be scripted to hand out a list, to check that the caller frees it.
    if (answer.result == kOk || answer.result_list_on_failure) {
      if (result == nullptr) {
        d.Misuse("WvQueryObjects without a result address");
        return call.result = kBadHandle;
      }
      *result = d.NewListHandle();
      // The list keeps its own copy of the rows. If the caller reuses the address without freeing
      // the old list, that one stays in results_ and LiveLists still counts it.
      d.results_[*result].rows = answer.rows;
    }
    if (answer.result == kOk) {
      // A scripted count may differ from the number of rows, which lets a test check a caller's
      // loop bounds. It is left unwritten on failure.
      if (count != nullptr) {
        *count = answer.count.value_or(static_cast<std::int32_t>(answer.rows.size()));
      }
      if (extra != nullptr) *extra = 0;
    }
    return call.result = answer.result;
  }

  static Result ZEP_STDCALL FreeResult(Handle* result) {
    return FreeHandle(kFreeResult, 'r', result);
  }

  static Result ZEP_STDCALL ColumnValues(Handle result, const char* property, std::int32_t* type,
                                         std::int32_t* length, const std::uint8_t** values,
                                         const std::uint8_t** nulls, std::int32_t* count) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kColumnValues, {std::to_string(result), Quoted(property), Out(type),
                                       Out(length), Out(values), Out(nulls), Out(count)});
    const Answer answer = d.Next(kColumnValues);
    auto it = d.results_.find(result);
    if (it == d.results_.end()) {
      d.Misuse("WvColumnValues of " + std::to_string(result) + ", not given out");
      return call.result = kBadHandle;
    }
    // A scripted failure returns before any output is written, so the caller's pointers keep their
    // presets.
    if (answer.result != kOk) return call.result = answer.result;
    if (property == nullptr) return call.result = kNoSuchProperty;
    // The column over the whole result list: row r at r * width, null marker r.
    const std::vector<Row>& rows = it->second.rows;
    // The first pass finds the cell width, which is the longest value, and the type, which is that
    // of the first row having the property. Values of 3 and 5 bytes with a row lacking the
    // property between them give width 5, cells at 0, 5 and 10, and null markers 0, 1, 0.
    std::int32_t width = 0;
    std::int32_t column_type = kTypeText;
    bool any = false;
    for (const Row& row : rows) {
      auto object = d.objects_.find(row.object);
      if (object == d.objects_.end()) continue;
      auto value = object->second.find(property);
      if (value == object->second.end()) continue;
      if (!any) column_type = value->second->value.type;
      any = true;
      width = std::max(width, static_cast<std::int32_t>(value->second->value.bytes.size()));
    }
    // No row has the property, so there is no width or type to report.
    if (!any) return call.result = kNoSuchProperty;
    // The column is stored with its result list, so the pointers given out below last until the
    // list is freed or the same property is asked for again.
    auto& column = it->second.columns[property];
    // All cells start as zeros and all rows as null; the second pass fills in the rows that have a
    // value.
    column.first.assign(rows.size() * static_cast<std::size_t>(width), 0);
    column.second.assign(rows.size(), 1);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      auto object = d.objects_.find(rows[r].object);
      if (object == d.objects_.end()) continue;
      auto value = object->second.find(property);
      if (value == object->second.end()) continue;
      const std::vector<std::uint8_t>& bytes = value->second->value.bytes;
      // A value shorter than the width is followed by zeros up to the next cell.
      std::copy(bytes.begin(), bytes.end(), column.first.begin() + r * width);
      column.second[r] = 0;
    }
    if (type != nullptr) *type = column_type;
    if (length != nullptr) *length = width;
    if (values != nullptr) *values = column.first.data();
    if (nulls != nullptr) *nulls = column.second.data();
    if (count != nullptr) *count = static_cast<std::int32_t>(rows.size());
    return call.result = kOk;
  }

  static Result ZEP_STDCALL NextObject(Handle result, Handle* object, std::int32_t* row) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kNextObject, {std::to_string(result), Out(object), Out(row)});
    // Next is not asked here: the outcome of each step comes from the row itself, so answers
    // scripted for this function have no effect.
    auto it = d.results_.find(result);
    if (it == d.results_.end()) {
      d.Misuse("WvNextObject of " + std::to_string(result) + ", not given out");
      return call.result = kBadHandle;
    }
    Result_& list = it->second;
    while (list.next < list.rows.size() && list.rows[list.next].passed_over) ++list.next;
    // Rows marked passed_over were skipped just above, but still count as positions. If row 0 is
    // passed over, the first call reports row 1, which is also its index in WvColumnValues.
    if (list.next >= list.rows.size()) return call.result = kEndOfList;
    const std::size_t position = list.next++;
    if (object != nullptr) {
      *object = list.rows[position].object;
      // An object belongs to the list that delivered it last; freeing that list makes the object
      // unreadable.
      d.delivered_by_[*object] = result;
    }
    if (row != nullptr) *row = static_cast<std::int32_t>(position);
    // The object and the row number are written even when step is a failure, and the walk has
    // moved on, so the next call gives the following row.
    return call.result = list.rows[position].step;
  }

  static Result ZEP_STDCALL GetProperty(Handle object, const char* property, std::int32_t* type,
                                        std::int32_t* length, const void** value,
                                        std::uint8_t* flag) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    std::string value_arg = "null";
    // Shows whether the caller's pointer was null on entry, which lets a trace prove that it was
    // reset between two reads.
    if (value != nullptr) value_arg = *value == nullptr ? "&null" : "&set";
    Call& call = d.Log(kGetProperty, {std::to_string(object), Quoted(property), Out(type),
                                      length == nullptr ? "null" : "&" + std::to_string(*length),
                                      value_arg, Out(flag)});
    const Answer answer = d.Next(kGetProperty);
    const auto delivered = d.delivered_by_.find(object);
    // 0 marks an object that no list has delivered, such as one passed straight from AddObject; it
    // stays readable without a list.
    const Handle source = delivered == d.delivered_by_.end() ? 0 : delivered->second;
    // Checked before the scripted result, so a use after the free is reported whatever was
    // scripted.
    if (source == kReleasedResult) {
      d.Misuse("WvGetProperty of " + std::to_string(object) + " after its result list was freed");
      return call.result = kBadHandle;
    }
    if (answer.result != kOk) return call.result = answer.result;
    const Stored* stored = nullptr;
    // A scripted value wins over the object's own property, and the object need not exist for it.
    if (answer.value) {
      stored = d.Store(*answer.value);
    } else {
      auto found = d.objects_.find(object);
      // An unknown object and a missing property both answer kNoSuchProperty and are not counted
      // as misuses.
      if (found == d.objects_.end()) return call.result = kNoSuchProperty;
      auto entry = property == nullptr ? found->second.end() : found->second.find(property);
      if (entry == found->second.end()) return call.result = kNoSuchProperty;
      stored = entry->second;
    }
    // Only the value address is required; the type, length and flag may be null, as in
    // ReadLaunchParameters.
    if (value == nullptr) {
      d.Misuse("WvGetProperty without a value address");
      return call.result = kBadHandle;
    }
    // A copy of its own that lives as long as the result list that delivered the object.
    if (source != 0) stored = d.Store(stored->value, source);
    if (type != nullptr) *type = stored->value.type;
    // The full length, whatever the preset: callers size their copies from it.
    if (length != nullptr) *length = static_cast<std::int32_t>(stored->value.bytes.size());
    *value = stored->buffer.data();
    if (flag != nullptr) *flag = 0;
    return call.result = kOk;
  }

  static Result ZEP_STDCALL ValueText(const void* value, std::int32_t size, char* buffer) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call =
        d.Log(kValueText, {d.RenderValuePointer(value), std::to_string(size), Out(buffer)});
    const Answer answer = d.Next(kValueText);
    // The pointer is only looked up, never read through, so a stray one is reported and does no
    // harm. It must be exactly the pointer given out, not one inside the value.
    const Stored* stored = d.FindStored(value);
    if (stored == nullptr) {
      d.Misuse("WvValueText of a value not given out");
      return call.result = kBadHandle;
    }
    // The stored value outlives its list for this check; a real reader would be using freed memory
    // here.
    if (stored->released) {
      d.Misuse("WvValueText of a value whose result list was freed");
      return call.result = kBadHandle;
    }
    if (answer.result != kOk) return call.result = answer.result;
    if (stored->value.type != kTypeText) return call.result = kWrongType;
    if (size <= 0 || buffer == nullptr) return call.result = kBadHandle;
    const std::string text(stored->value.bytes.begin(), stored->value.bytes.end());
    // A text that does not fit is cut and still answers kOk: size 4 gives "abc" for "abcdef".
    CopyText(text, buffer, static_cast<std::size_t>(size));
    return call.result = kOk;
  }

  // The common part of the uuid and integer conversions; size is the exact number of bytes written
  // to out.
  static Result Convert(std::uint16_t ordinal, const void* value, std::int32_t wanted_type,
                        void* out, std::size_t size) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(ordinal, {d.RenderValuePointer(value), Out(out)});
    const Answer answer = d.Next(ordinal);
    const Stored* stored = d.FindStored(value);
    if (stored == nullptr) {
      d.Misuse(call.name + " of a value not given out");
      return call.result = kBadHandle;
    }
    if (stored->released) {
      d.Misuse(call.name + " of a value whose result list was freed");
      return call.result = kBadHandle;
    }
    if (answer.result != kOk) return call.result = answer.result;
    // Both the type and the size must match. Reading a text as a uuid gives kWrongType and leaves
    // out untouched, even if the text is 16 bytes long.
    if (stored->value.type != wanted_type || stored->value.bytes.size() != size) {
      return call.result = kWrongType;
    }
    if (out == nullptr) return call.result = kBadHandle;
    std::memcpy(out, stored->value.bytes.data(), size);
    return call.result = kOk;
  }

  static Result ZEP_STDCALL ValueUuid(const void* value, std::uint8_t* buffer16) {
    return Convert(kValueUuid, value, kTypeUuid, buffer16, 16);
  }

  static Result ZEP_STDCALL ValueInt(const void* value, std::int32_t* out) {
    return Convert(kValueInt, value, kTypeInteger, out, 4);
  }

  // For functions with no effect on the double's state: the call is logged and its answer's result
  // returned.
  static Result Simple(std::uint16_t ordinal, std::vector<std::string> args) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(ordinal, std::move(args));
    return call.result = d.Next(ordinal).result;
  }

  static Result ZEP_STDCALL Subscribe(Handle repository, std::int32_t kind) {
    return Simple(kSubscribe, {std::to_string(repository), std::to_string(kind)});
  }

  static Result ZEP_STDCALL Unsubscribe(Handle repository, std::int32_t kind) {
    return Simple(kUnsubscribe, {std::to_string(repository), std::to_string(kind)});
  }

  static Result ZEP_STDCALL StopNotify(Handle repository) {
    return Simple(kStopNotify, {std::to_string(repository)});
  }

  static Result ZEP_STDCALL NotifyWindow(Handle repository, WindowHandle window,
                                         std::uint32_t message) {
    return Simple(kNotifyWindow,
                  {std::to_string(repository), std::to_string(window), std::to_string(message)});
  }

  static Result ZEP_STDCALL DecodeNotification(Handle app, LParam notification, char* repository32,
                                               std::uint8_t* uuid16, char* class32) {
    RecordingLibrary& d = D();
    Lock lock(d.mutex_);
    Call& call = d.Log(kDecodeNotification, {std::to_string(app), std::to_string(notification),
                                             Out(repository32), Out(uuid16), Out(class32)});
    const Answer answer = d.Next(kDecodeNotification);
    if (answer.result != kOk) return call.result = answer.result;
    const std::string repository = answer.text.value_or("");
    const std::string class_name = answer.text2.value_or("");
    // A 32-byte buffer holds 31 characters and the terminator. One name of 32 characters is enough
    // to empty both buffers, and the uuid is then not written.
    if (repository.size() > 31 || class_name.size() > 31) {
      CopyText("", repository32, 32);
      CopyText("", class32, 32);
      return call.result = kTooLong;
    }
    CopyText(repository, repository32, 32);
    CopyText(class_name, class32, 32);
    if (uuid16 != nullptr) {
      // An answer without a uuid gives sixteen zero bytes.
      const Uuid uuid = answer.uuid.value_or(Uuid{});
      std::memcpy(uuid16, uuid.data(), uuid.size());
    }
    return call.result = kOk;
  }

  static Result ZEP_STDCALL ReleaseNotification(Handle app, LParam* notification) {
    return Simple(kReleaseNotification,
                  {std::to_string(app),
                   notification == nullptr ? "null" : "&" + std::to_string(*notification)});
  }
};

RecordingLibrary::RecordingLibrary() {
  table_.register_application = &Impl::RegisterApplication;
  table_.end_application = &Impl::EndApplication;
  table_.open_repository = &Impl::OpenRepository;
  table_.close_repository = &Impl::CloseRepository;
  table_.fetch_detail = &Impl::FetchDetail;
  table_.prepare_default = &Impl::PrepareDefault;
  table_.get_default_repository = &Impl::GetDefaultRepository;
  table_.class_props_create = &Impl::ClassPropsCreate;
  table_.class_props_add = &Impl::ClassPropsAdd;
  table_.class_props_free = &Impl::ClassPropsFree;
  table_.delete_class = &Impl::DeleteClass;
  table_.set_class_properties = &Impl::SetClassProperties;
  table_.values_create = &Impl::ValuesCreate;
  table_.values_add = &Impl::ValuesAdd;
  table_.values_free = &Impl::ValuesFree;
  table_.create_object = &Impl::CreateObject;
  table_.criteria_create = &Impl::CriteriaCreate;
  table_.criteria_add = &Impl::CriteriaAdd;
  table_.criteria_clear = &Impl::CriteriaClear;
  table_.criteria_free = &Impl::CriteriaFree;
  table_.delete_objects = &Impl::DeleteObjects;
  table_.update_objects = &Impl::UpdateObjects;
  table_.query_objects = &Impl::QueryObjects;
  table_.free_result = &Impl::FreeResult;
  table_.column_values = &Impl::ColumnValues;
  table_.next_object = &Impl::NextObject;
  table_.get_property = &Impl::GetProperty;
  table_.value_text = &Impl::ValueText;
  table_.value_uuid = &Impl::ValueUuid;
  table_.value_int = &Impl::ValueInt;
  table_.subscribe = &Impl::Subscribe;
  table_.unsubscribe = &Impl::Unsubscribe;
  table_.stop_notify = &Impl::StopNotify;
  table_.decode_notification = &Impl::DecodeNotification;
  table_.release_notification = &Impl::ReleaseNotification;
  table_.notify_window = &Impl::NotifyWindow;
  // The double must be published before the table is bound, because a call through the table uses
  // current_double at once. The destructor goes the other way round for the same reason.
  current_double.store(this);
  Bind(&table_);
}

RecordingLibrary::~RecordingLibrary() {
  Bind(nullptr);
  current_double.store(nullptr);
}

// Null when no double exists.
RecordingLibrary* RecordingLibrary::Current() { return current_double.load(); }

void RecordingLibrary::Script(std::uint16_t ordinal, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers queue up for each function separately and are used once, in the order they were
  // scripted.
  script_[ordinal].push_back(std::move(answer));
}

void RecordingLibrary::ScriptResult(std::uint16_t ordinal, Result result) {
  Answer answer;
  answer.result = result;
  Script(ordinal, std::move(answer));
}

void RecordingLibrary::SetResponder(std::uint16_t ordinal, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier responder of the same function. It is asked only when the scripted queue
  // is empty.
  responders_[ordinal] = std::move(responder);
}

void RecordingLibrary::SetDefault(std::uint16_t ordinal, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike a scripted answer, a default is used as often as needed.
  defaults_[ordinal] = std::move(answer);
}

Handle RecordingLibrary::AddObject(const Properties& properties) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle object = next_object_++;
  auto& entries = objects_[object];
  // objects_ holds pointers into storage_, not the values themselves.
  for (const auto& [property, value] : properties) entries[property] = Store(value);
  return object;
}

void RecordingLibrary::SetProperty(Handle object, const std::string& property, const Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown handle gets an object of its own. The replaced value stays in storage_, so pointers
  // given out earlier still resolve.
  objects_[object][property] = Store(value);
}

// Returns a copy made under the lock. Trace, Names and CallsTo build on it and take no lock
// themselves, since locking this mutex twice in one thread is not allowed.
std::vector<Call> RecordingLibrary::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingLibrary::Trace() const {
  std::vector<std::string> trace;
  for (const Call& call : calls()) trace.push_back(call.ToString());
  return trace;
}

std::vector<std::string> RecordingLibrary::Names() const {
  std::vector<std::string> names;
  for (const Call& call : calls()) names.push_back(call.name);
  return names;
}

std::vector<Call> RecordingLibrary::CallsTo(std::uint16_t ordinal) const {
  std::vector<Call> selected;
  for (const Call& call : calls()) {
    if (call.ordinal == ordinal) selected.push_back(call);
  }
  return selected;
}

void RecordingLibrary::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the log is emptied; scripts, objects, live lists and misuses remain.
  calls_.clear();
}

// Counts the lists of every kind that were created and not yet freed, so 0 after an operation
// shows that it released everything.
std::size_t RecordingLibrary::LiveLists() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lists_.size() + results_.size();
}

std::vector<std::string> RecordingLibrary::LiveListNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [handle, list] : lists_) {
    // Names look like "criteria 7" or "result 9", which tells a test what kind of list was left
    // over.
    const char* kind = list.kind == 'c' ? "criteria " : list.kind == 'v' ? "values " : "props ";
    names.push_back(kind + std::to_string(handle));
  }
  for (const auto& entry : results_) names.push_back("result " + std::to_string(entry.first));
  return names;
}

std::vector<std::string> RecordingLibrary::Misuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return misuses_;
}

// Picks the answer for the call just logged. The order of sources matters: a queued answer
// overrides the responder, and the responder overrides the default.
Answer RecordingLibrary::Next(std::uint16_t ordinal) {
  auto queued = script_.find(ordinal);
  if (queued != script_.end() && !queued->second.empty()) {
    Answer answer = std::move(queued->second.front());
    queued->second.pop_front();
    return answer;
  }
  auto responder = responders_.find(ordinal);
  // The responder is given the last logged call, so Log must run before Next; the comparison makes
  // sure that this call is of the same function.
  if (responder != responders_.end() && !calls_.empty() && calls_.back().ordinal == ordinal) {
    // An empty optional passes the call on to the default. The responder runs with the mutex held,
    // so calling back into the library or the double from it would deadlock.
    if (std::optional<Answer> answer = responder->second(calls_.back())) return *answer;
  }
  auto preset = defaults_.find(ordinal);
  // Without a default, a freshly constructed Answer is used.
  return preset == defaults_.end() ? Answer{} : preset->second;
}

// Adds the call to the log and returns it so that the caller can fill in its result and data. The
// reference is valid until the next call is logged.
Call& RecordingLibrary::Log(std::uint16_t ordinal, std::vector<std::string> args) {
  static const std::map<std::uint16_t, const char*> names = {
      {1, "WvRegisterApplication"},  {2, "WvEndApplication"},       {3, "WvOpenRepository"},
      {4, "WvCloseRepository"},      {5, "WvFetchDetail"},          {6, "WvPrepareDefault"},
      {7, "WvGetDefaultRepository"}, {9, "WvClassPropsCreate"},     {10, "WvClassPropsAdd"},
      {12, "WvClassPropsFree"},      {25, "WvDeleteClass"},         {26, "WvSetClassProperties"},
      {36, "WvValuesCreate"},        {37, "WvValuesAdd"},           {39, "WvValuesFree"},
      {40, "WvCreateObject"},        {41, "WvCriteriaCreate"},      {42, "WvCriteriaAdd"},
      {43, "WvCriteriaClear"},       {44, "WvCriteriaFree"},        {45, "WvDeleteObjects"},
      {46, "WvUpdateObjects"},       {47, "WvQueryObjects"},        {48, "WvFreeResult"},
      {49, "WvColumnValues"},        {51, "WvNextObject"},          {53, "WvGetProperty"},
      {55, "WvValueText"},           {60, "WvValueUuid"},           {61, "WvValueInt"},
      {71, "WvSubscribe"},           {72, "WvUnsubscribe"},         {75, "WvStopNotify"},
      {76, "WvDecodeNotification"},  {77, "WvReleaseNotification"}, {78, "WvNotifyWindow"}};
  Call call;
  call.ordinal = ordinal;
  // at() throws for a number missing from the table above, so a new library function needs its
  // name there first.
  call.name = names.at(ordinal);
  call.args = std::move(args);
  calls_.push_back(std::move(call));
  return calls_.back();
}

void RecordingLibrary::Misuse(std::string what) { misuses_.push_back(std::move(what)); }

// Result lists and the other lists draw on one counter, so a handle of one sort passed to the
// wrong free function is not mistaken for a live one of the other.
Handle RecordingLibrary::NewListHandle() { return next_list_++; }

// Keeps a value for the double's lifetime and records which result list delivered it. by_pointer_
// and objects_ point at the stored elements, so storage_ must not move them when it grows.
const RecordingLibrary::Stored* RecordingLibrary::Store(const Value& value, Handle result) {
  Stored stored{value, value.bytes, result};
  // The extra zero gives even an empty value an address of its own and ends a text that is read in
  // place. The length comes from value.bytes, which does not count it.
  stored.buffer.push_back(0);
  storage_.push_back(std::move(stored));
  const Stored* kept = &storage_.back();
  // Registered only after the move into storage_, using the buffer at its final place.
  by_pointer_[kept->buffer.data()] = kept;
  return kept;
}

const RecordingLibrary::Stored* RecordingLibrary::FindStored(const void* pointer) const {
  auto it = by_pointer_.find(pointer);
  return it == by_pointer_.end() ? nullptr : it->second;
}

std::string RecordingLibrary::RenderList(Handle list) {
  auto it = lists_.find(list);
  if (it == lists_.end()) {
    // An unknown list does not stop the call: the misuse is recorded and the log shows "?" with
    // the number.
    Misuse("a list " + std::to_string(list) + " not given out was passed on");
    return "?" + std::to_string(list);
  }
  // Entries appear in the order they were added, as in [name="a", severity=2]; an empty list gives
  // [].
  std::string text = "[";
  for (std::size_t i = 0; i < it->second.entries.size(); ++i) {
    if (i != 0) text += ", ";
    text += it->second.entries[i];
  }
  return text + "]";
}

// An unknown pointer gives "?" and records nothing, since ValueText and Convert report the misuse
// themselves.
std::string RecordingLibrary::RenderValuePointer(const void* pointer) const {
  const Stored* stored = FindStored(pointer);
  return stored == nullptr ? "?" : Render(stored->value);
}

}  // namespace zep::wv::testing
