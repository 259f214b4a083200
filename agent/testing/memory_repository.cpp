/*
 * Emulates the repository's client library in memory. The functions in Table() carry no context,
 * so they find their data through g_current, which points to the state of the most recently
 * constructed MemoryRepository. Every one of them goes through Run, which logs the call, lets a
 * scripted fault answer instead, and otherwise does the work under the state's mutex. Lists, query
 * results, rows and notifications are reached by handles from one counter. Tests seed and inspect
 * the same state through the class's methods, which bypass the log and the faults.
 */
#include "agent/testing/memory_repository.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <sstream>

namespace zep::agent::testing {

using wv::Handle;
using wv::LParam;
using wv::Result;

// Orders text without regard to case, so maps using it treat "Method" and "METHOD" as one key. The
// casts matter because tolower is undefined for negative char values.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

namespace {

// Equality is derived from the ordering: two texts are the same when neither sorts before the
// other.
bool SameText(const std::string& a, const std::string& b) {
  NoCaseLess less;
  return !less(a, b) && !less(b, a);
}

using Items = std::vector<std::pair<std::string, Value>>;

// Backing store for one ColumnValues answer: length bytes per row in values, and one byte per row
// in nulls, where 1 means the row has no value. Callers receive pointers into both vectors, so a
// column has to live as long as its result.
struct Column {
  std::int32_t type = 0;
  std::int32_t length = 0;
  std::vector<std::uint8_t> values;
  std::vector<std::uint8_t> nulls;
};

// The rows are copies made by the query, so later updates and deletions do not change them. The
// next field is the cursor that NextObject moves forward.
struct ResultList {
  std::vector<Properties> rows;
  std::size_t next = 0;
  std::map<std::string, Column, NoCaseLess> columns;
};

struct Notification {
  std::string repository;
  Uuid uuid;
  std::string class_name;
};

}  // namespace

// One mutex covers all the fields. NewHandle, NewUuid and RowOf do not lock it themselves; their
// callers must already hold it.
struct MemoryRepository::State {
  mutable std::mutex mutex;
  Fault fault;
  std::vector<Call> calls;
  std::vector<Properties> objects;
  // Shared by lists, results, rows and notifications, so a handle of one kind is not found among
  // those of another. Starting above 0 leaves 0 free to mean no handle.
  std::uint32_t next_handle = 100;
  std::uint64_t next_uuid = 1;
  std::map<Handle, Items> value_lists;
  std::map<Handle, Items> criteria_lists;
  std::map<Handle, std::vector<std::vector<std::uint8_t>>> property_lists;
  std::map<Handle, ResultList> results;
  // Maps a row's handle to its result handle and row index. The row is looked up again at each
  // use, so no pointer to it is stored here.
  std::map<Handle, std::pair<Handle, std::size_t>> object_handles;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>, NoCaseLess> class_properties;
  std::vector<std::string> deleted_classes;
  std::map<LParam, Notification> notifications;
  std::vector<LParam> released;
  std::string default_name = "MemoryRepository";

  Handle NewHandle() { return next_handle++; }

  // Writes a counter into the last eight bytes, highest byte first, behind a fixed first byte. The
  // first call sets byte 15 to 1; the 256th sets byte 14 to 1 and byte 15 to 0. Each state counts
  // from 1, so test runs give repeatable values.
  Uuid NewUuid() {
    Uuid uuid{};
    uuid[0] = 0xA5;
    std::uint64_t n = next_uuid++;
    for (int i = 0; i < 8; ++i) uuid[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return uuid;
  }

  // Null when the handle is unknown, its result has been freed or the index is out of range. The
  // pointer reaches into the stored result and ends with it.
  const Properties* RowOf(Handle object) const {
    auto it = object_handles.find(object);
    if (it == object_handles.end()) return nullptr;
    auto result = results.find(it->second.first);
    if (result == results.end() || it->second.second >= result->second.rows.size()) return nullptr;
    return &result->second.rows[it->second.second];
  }
};

namespace {

// The table's entries are plain function pointers, so this global is their only way to the data.
// It does not own the state: a repository must outlive the calls made through the table.
std::atomic<MemoryRepository::State*> g_current{nullptr};

// Values of different kinds are never equal, so the integer 1 does not match the text "1". Text is
// compared without regard to case, integers and UUIDs exactly.
bool Equal(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const auto* text = std::get_if<std::string>(&a))
    return SameText(*text, std::get<std::string>(b));
  return a == b;
}

// The class must match and every criterion must hold. Null criteria and an empty list both accept
// each object of the class; an object without a named property fails that criterion.
bool Matches(const Properties& object, const std::string& class_name, const Items* criteria) {
  auto cls = object.find("class_name");
  if (cls == object.end() || !Equal(cls->second, Value(class_name))) return false;
  if (criteria == nullptr) return true;
  for (const auto& [name, value] : *criteria) {
    auto it = object.find(name);
    if (it == object.end() || !Equal(it->second, value)) return false;
  }
  return true;
}

// Builds the text for the call log: a name "a" and an address_type of 0 give
// "[name=a,address_type=0]".
std::string ShowItems(const Items& items, const char* open = "[", const char* close = "]") {
  std::string out = open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i].first + "=" + MemoryRepository::Show(items[i].second);
  }
  return out + close;
}

// Copies a raw value into a Value. Text takes exactly length bytes and does not stop at a
// terminator; an integer must have 4 bytes and a UUID 16. The bytes are copied with memcpy because
// the caller's pointer need not be aligned. Anything else gives no value.
std::optional<Value> MakeValue(std::int32_t type, std::int32_t length, const void* value) {
  if (value == nullptr || length < 0) return std::nullopt;
  switch (type) {
    case wv::kTypeText:
      return Value(std::string(static_cast<const char*>(value), static_cast<std::size_t>(length)));
    case wv::kTypeInteger: {
      if (length != 4) return std::nullopt;
      std::int32_t n;
      std::memcpy(&n, value, 4);
      return Value(n);
    }
    case wv::kTypeUuid: {
      if (length != 16) return std::nullopt;
      Uuid uuid;
      std::memcpy(uuid.data(), value, 16);
      return Value(uuid);
    }
    default:
      return std::nullopt;
  }
}

// Records the call, lets the fault replace it, then does the work under the lock.
template <class Work>
Result Run(int ordinal, std::string detail, Work work) {
  // Without a living MemoryRepository the call fails and leaves no record.
  MemoryRepository::State* state = g_current.load();
  if (state == nullptr) return MemoryRepository::kBadHandle;
  MemoryRepository::Fault fault;
  {
    // The fault is copied out and called without the lock, so it may use the repository's own
    // methods without deadlock.
    std::lock_guard lock(state->mutex);
    state->calls.push_back({ordinal, detail});
    fault = state->fault;
  }
  if (fault) {
    // An answer from the fault skips the work, and the caller's variables keep what the function
    // put there before Run. No answer lets the call go on as usual.
    if (std::optional<Result> answer = fault({ordinal, detail})) return *answer;
  }
  // The lock is taken a second time, so another thread's call can slip in between; the order of
  // the log need not be the order in which the work was done.
  std::lock_guard lock(state->mutex);
  return work(*state);
}

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Detail of a call that names a class and a criteria list, read under the lock.
std::string ClassAndCriteria(const char* class_name, Handle criteria) {
  // Takes the lock itself, so it must run before Run does its work: callers use it to build Run's
  // argument, and calling it from inside the work would deadlock. Handle 0 shows as "*", an
  // unknown handle as "[?]".
  std::string detail = Text(class_name);
  MemoryRepository::State* state = g_current.load();
  if (state == nullptr) return detail;
  std::lock_guard lock(state->mutex);
  if (criteria == 0) return detail + " *";
  auto it = state->criteria_lists.find(criteria);
  return detail + " " + (it == state->criteria_lists.end() ? "[?]" : ShowItems(it->second));
}

// Locks like ClassAndCriteria, with the same limit on where it may be called.
std::string ValueListDetail(Handle values) {
  MemoryRepository::State* state = g_current.load();
  if (state == nullptr) return "";
  std::lock_guard lock(state->mutex);
  auto it = state->value_lists.find(values);
  return it == state->value_lists.end() ? "{?}" : ShowItems(it->second, "{", "}");
}

Result ZEP_STDCALL RegisterApplication(const char* app_id, Handle* app, std::int32_t) {
  // Cleared before Run, so a fault leaves the caller with 0 and not with an old value. The other
  // functions that hand out a handle do the same.
  if (app != nullptr) *app = 0;
  return Run(1, Text(app_id), [&](MemoryRepository::State&) {
    *app = MemoryRepository::kApplication;
    return wv::kOk;
  });
}

// Ending and closing clear the handle whose address they get, as the client library does.
Result ZEP_STDCALL EndApplication(Handle* app) {
  return Run(2, "", [&](MemoryRepository::State&) {
    // Cleared inside the work, so when a fault answers for this call the caller's handle stays as
    // it was. CloseRepository and the freeing functions behave the same way.
    if (app != nullptr) *app = 0;
    return wv::kOk;
  });
}

Result ZEP_STDCALL OpenRepository(Handle, const char* name, Handle* repository) {
  if (repository != nullptr) *repository = 0;
  return Run(3, Text(name), [&](MemoryRepository::State&) {
    *repository = MemoryRepository::kRepository;
    return wv::kOk;
  });
}

Result ZEP_STDCALL CloseRepository(Handle* repository) {
  return Run(4, "", [&](MemoryRepository::State&) {
    if (repository != nullptr) *repository = 0;
    return wv::kOk;
  });
}

Result ZEP_STDCALL FetchDetail(Handle, char* buffer, std::int32_t size, std::int32_t* out) {
  return Run(5, "", [&](MemoryRepository::State&) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    if (out != nullptr) *out = 0;
    return wv::kOk;
  });
}

Result ZEP_STDCALL PrepareDefault(Handle, std::int32_t one) {
  return Run(6, std::to_string(one), [](MemoryRepository::State&) { return wv::kOk; });
}

Result ZEP_STDCALL GetDefaultRepository(Handle, char* buffer31) {
  return Run(7, "", [&](MemoryRepository::State& s) {
    // Keeps room for the terminator in a 31-byte buffer: a default name of 40 characters is cut to
    // its first 30.
    std::size_t n = std::min<std::size_t>(s.default_name.size(), 30);
    std::memcpy(buffer31, s.default_name.data(), n);
    buffer31[n] = '\0';
    return wv::kOk;
  });
}

Result ZEP_STDCALL ClassPropsCreate(Handle* list, std::int32_t count) {
  if (list != nullptr) *list = 0;
  return Run(9, std::to_string(count), [&](MemoryRepository::State& s) {
    *list = s.NewHandle();
    // Indexing creates the empty entry that makes the handle known to ClassPropsAdd and
    // SetClassProperties. The requested count is only logged, and the list can grow past it.
    s.property_lists[*list];
    return wv::kOk;
  });
}

// The name, at most 34 bytes from offset 2, is read only for the log; the list keeps the whole
// descriptor as raw bytes. The descriptor is read before Run, so it must be valid even when a
// fault is going to answer.
Result ZEP_STDCALL ClassPropsAdd(Handle list, const void* descriptor) {
  const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
  std::string name(reinterpret_cast<const char*>(bytes + 2),
                   strnlen(reinterpret_cast<const char*>(bytes + 2), 34));
  return Run(10, name, [&](MemoryRepository::State& s) {
    auto it = s.property_lists.find(list);
    if (it == s.property_lists.end()) return MemoryRepository::kBadHandle;
    it->second.emplace_back(bytes, bytes + wv::kPropertyDescriptorSize);
    return wv::kOk;
  });
}

Result ZEP_STDCALL ClassPropsFree(Handle* list) {
  return Run(12, "", [&](MemoryRepository::State& s) {
    // Erasing an unknown handle does nothing, and the call still answers success.
    s.property_lists.erase(*list);
    *list = 0;
    return wv::kOk;
  });
}

// Only notes the name. The objects of the class and its recorded properties stay, so a test sees
// whether the caller deleted the objects itself.
Result ZEP_STDCALL DeleteClass(Handle, const char* class_name) {
  return Run(25, Text(class_name), [&](MemoryRepository::State& s) {
    s.deleted_classes.push_back(Text(class_name));
    return wv::kOk;
  });
}

Result ZEP_STDCALL SetClassProperties(Handle, const char* class_name, Handle list) {
  return Run(26, Text(class_name), [&](MemoryRepository::State& s) {
    auto it = s.property_lists.find(list);
    if (it == s.property_lists.end()) return MemoryRepository::kBadHandle;
    // Stores a copy that replaces any former set for the class, so the caller may free the list
    // afterwards.
    s.class_properties[class_name] = it->second;
    return wv::kOk;
  });
}

Result ZEP_STDCALL ValuesCreate(Handle* list, std::int32_t capacity) {
  if (list != nullptr) *list = 0;
  return Run(36, std::to_string(capacity), [&](MemoryRepository::State& s) {
    *list = s.NewHandle();
    s.value_lists[*list];
    return wv::kOk;
  });
}

// Shared by value lists and criteria lists; the caller holds the lock. A repeated property is
// appended, not replaced: CreateObject then lets the last value win, while Matches requires all of
// them to hold. A value with an unsupported type or a wrong length is refused and nothing is
// added.
Result AddItem(std::map<Handle, Items>& lists, Handle list, const char* property, std::int32_t type,
               std::int32_t length, const void* value) {
  auto it = lists.find(list);
  if (it == lists.end()) return MemoryRepository::kBadHandle;
  std::optional<Value> made = MakeValue(type, length, value);
  if (!made) return MemoryRepository::kNoSuchProperty;
  it->second.emplace_back(property, *made);
  return wv::kOk;
}

// Converts the value separately from AddItem so that the log also shows calls that will fail, with
// "?" for a value that cannot be made.
std::string ItemDetail(const char* property, std::int32_t type, std::int32_t length,
                       const void* value) {
  std::optional<Value> made = MakeValue(type, length, value);
  return Text(property) + "=" + (made ? MemoryRepository::Show(*made) : "?");
}

Result ZEP_STDCALL ValuesAdd(Handle list, const char* property, std::int32_t type,
                             std::int32_t length, const void* value, std::int32_t) {
  return Run(37, ItemDetail(property, type, length, value), [&](MemoryRepository::State& s) {
    return AddItem(s.value_lists, list, property, type, length, value);
  });
}

Result ZEP_STDCALL ValuesFree(Handle* list) {
  return Run(39, "", [&](MemoryRepository::State& s) {
    s.value_lists.erase(*list);
    *list = 0;
    return wv::kOk;
  });
}

// Builds an object from the value list and appends it, which keeps the objects in creation order.
// The list is copied, so one list can create several objects. An unknown list handle creates
// nothing.
Result ZEP_STDCALL CreateObject(Handle, const char* class_name, Handle values) {
  return Run(40, Text(class_name) + " " + ValueListDetail(values), [&](MemoryRepository::State& s) {
    auto it = s.value_lists.find(values);
    if (it == s.value_lists.end()) return MemoryRepository::kBadHandle;
    Properties object;
    for (const auto& [name, value] : it->second) object[name] = value;
    // Set after the list has been copied, so a class_name in the list cannot override the class of
    // the call.
    object["class_name"] = std::string(class_name);
    if (object.find("uuid") == object.end()) object["uuid"] = s.NewUuid();
    // Gives the object a default that criteria can match; try_emplace keeps a value that came from
    // the list.
    object.try_emplace("address_type", std::int32_t{0});
    s.objects.push_back(std::move(object));
    return wv::kOk;
  });
}

Result ZEP_STDCALL CriteriaCreate(Handle* list, std::int32_t capacity) {
  if (list != nullptr) *list = 0;
  return Run(41, std::to_string(capacity), [&](MemoryRepository::State& s) {
    *list = s.NewHandle();
    s.criteria_lists[*list];
    return wv::kOk;
  });
}

// The two trailing integers are ignored: Matches tests for equality and joins the criteria with
// "and".
Result ZEP_STDCALL CriteriaAdd(Handle list, const char* property, std::int32_t type,
                               std::int32_t length, const void* value, std::int32_t, std::int32_t) {
  return Run(42, ItemDetail(property, type, length, value), [&](MemoryRepository::State& s) {
    return AddItem(s.criteria_lists, list, property, type, length, value);
  });
}

// Empties the list but keeps its handle valid, which RemoveLaunchMethods relies on to fill the
// same list for its second deletion.
Result ZEP_STDCALL CriteriaClear(Handle list) {
  return Run(43, "", [&](MemoryRepository::State& s) {
    auto it = s.criteria_lists.find(list);
    if (it == s.criteria_lists.end()) return MemoryRepository::kBadHandle;
    it->second.clear();
    return wv::kOk;
  });
}

Result ZEP_STDCALL CriteriaFree(Handle* list) {
  return Run(44, "", [&](MemoryRepository::State& s) {
    s.criteria_lists.erase(*list);
    *list = 0;
    return wv::kOk;
  });
}

// A null answer has two meanings that valid tells apart: handle 0 means no filter, while an
// unknown handle is an error. A caller that ignored valid would apply its work to every object of
// the class.
const Items* CriteriaOf(MemoryRepository::State& s, Handle criteria, bool* valid) {
  *valid = true;
  if (criteria == 0) return nullptr;
  auto it = s.criteria_lists.find(criteria);
  if (it == s.criteria_lists.end()) {
    *valid = false;
    return nullptr;
  }
  return &it->second;
}

// Deletes the matching objects and keeps the order of the rest. Links are not followed: Inclusion
// objects that name a deleted object remain until they are deleted by their own criteria.
Result ZEP_STDCALL DeleteObjects(Handle, const char* class_name, Handle criteria,
                                 std::int32_t* count) {
  if (count != nullptr) *count = 0;
  return Run(45, ClassAndCriteria(class_name, criteria), [&](MemoryRepository::State& s) {
    bool valid;
    const Items* items = CriteriaOf(s, criteria, &valid);
    if (!valid) return MemoryRepository::kBadHandle;
    auto removed = std::remove_if(s.objects.begin(), s.objects.end(), [&](const Properties& o) {
      return Matches(o, class_name, items);
    });
    // Counted before the erase, which invalidates the iterator. With 5 objects of which 2 match,
    // removed stands at index 3 and the count is 2.
    std::int32_t n = static_cast<std::int32_t>(s.objects.end() - removed);
    s.objects.erase(removed, s.objects.end());
    if (count != nullptr) *count = n;
    return wv::kOk;
  });
}

// Both handles are checked before any object changes, so a bad one leaves the data untouched.
// Listed values are overwritten or added, and other properties stay. The count is of matching
// objects, whether or not their values differed.
Result ZEP_STDCALL UpdateObjects(Handle, const char* class_name, Handle criteria, Handle values,
                                 std::int32_t* count) {
  if (count != nullptr) *count = 0;
  return Run(46, ClassAndCriteria(class_name, criteria) + " " + ValueListDetail(values),
             [&](MemoryRepository::State& s) {
               bool valid;
               const Items* items = CriteriaOf(s, criteria, &valid);
               auto list = s.value_lists.find(values);
               if (!valid || list == s.value_lists.end()) return MemoryRepository::kBadHandle;
               std::int32_t n = 0;
               for (auto& object : s.objects) {
                 if (!Matches(object, class_name, items)) continue;
                 for (const auto& [name, value] : list->second) object[name] = value;
                 ++n;
               }
               if (count != nullptr) *count = n;
               return wv::kOk;
             });
}

// Splits at commas without trimming, so "a, b" yields "a" and " b", and the second does not find a
// property named "b".
std::vector<std::string> SplitNames(const char* list) {
  std::vector<std::string> names;
  std::stringstream in(list);
  std::string name;
  while (std::getline(in, name, ',')) names.push_back(name);
  return names;
}

// Copies the matching objects into a new result, whole when property_list is null and otherwise
// reduced to the listed properties. No match is still a success: the count is 0 and the result
// handle is real, so it has to be freed like any other.
Result ZEP_STDCALL QueryObjects(Handle repository, const char* class_name, Handle criteria,
                                const char* property_list, std::int32_t, Handle* result,
                                std::int32_t* count, std::int32_t, std::int32_t* extra) {
  if (result != nullptr) *result = 0;
  if (count != nullptr) *count = 0;
  std::string detail = ClassAndCriteria(class_name, criteria);
  if (property_list != nullptr) detail += std::string(" {") + property_list + "}";
  return Run(47, detail, [&](MemoryRepository::State& s) {
    // A closed connection's handle (0) finds nothing.
    if (repository != MemoryRepository::kRepository) return MemoryRepository::kBadHandle;
    bool valid;
    const Items* items = CriteriaOf(s, criteria, &valid);
    if (!valid) return MemoryRepository::kBadHandle;
    ResultList list;
    for (const auto& object : s.objects) {
      if (!Matches(object, class_name, items)) continue;
      if (property_list == nullptr) {
        list.rows.push_back(object);
        continue;
      }
      Properties row;
      // A property the object lacks is left out of the row; ColumnValues later marks it as null
      // and GetProperty reports it as unknown.
      for (const auto& name : SplitNames(property_list)) {
        auto it = object.find(name);
        if (it != object.end()) row[name] = it->second;
      }
      list.rows.push_back(std::move(row));
    }
    *count = static_cast<std::int32_t>(list.rows.size());
    *result = s.NewHandle();
    s.results[*result] = std::move(list);
    if (extra != nullptr) *extra = 0;
    return wv::kOk;
  });
}

// Moves the result's cursor one row on and issues a new handle for that row. Two rows give indexes
// 0 and 1, and the third call answers kEndOfList with the object handle at 0. The cursor never
// goes back; a second pass needs a new query.
Result ZEP_STDCALL NextObject(Handle result, Handle* object, std::int32_t* row) {
  if (object != nullptr) *object = 0;
  return Run(51, "", [&](MemoryRepository::State& s) {
    auto it = s.results.find(result);
    if (it == s.results.end()) return MemoryRepository::kBadHandle;
    if (it->second.next >= it->second.rows.size()) return wv::kEndOfList;
    std::size_t index = it->second.next++;
    Handle handle = s.NewHandle();
    s.object_handles[handle] = {result, index};
    if (object != nullptr) *object = handle;
    if (row != nullptr) *row = static_cast<std::int32_t>(index);
    return wv::kOk;
  });
}

Result ZEP_STDCALL FreeResult(Handle* result) {
  return Run(48, "", [&](MemoryRepository::State& s) {
    Handle handle = *result;
    s.results.erase(handle);
    // The handles of the result's rows go with it. Pointers handed out by ColumnValues and
    // GetProperty also end here, since they reach into the erased result.
    std::erase_if(s.object_handles,
                  [&](const auto& entry) { return entry.second.first == handle; });
    *result = 0;
    return wv::kOk;
  });
}

// The length of text leaves out the terminator, although the bytes from DataOf have one after
// them.
std::int32_t LengthOf(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    return static_cast<std::int32_t>(text->size());
  return std::holds_alternative<Uuid>(value) ? 16 : 4;
}

// Points into the value itself, not to a copy, so it must be given a value that outlives the use
// of the pointer.
const void* DataOf(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->c_str();
  if (const auto* uuid = std::get_if<Uuid>(&value)) return uuid->data();
  return &std::get<std::int32_t>(value);
}

// Relies on the order of the alternatives in Value: text, integer, UUID. Reordering them would
// mislabel every value.
std::int32_t TypeOf(const Value& value) {
  switch (value.index()) {
    case 0:
      return wv::kTypeText;
    case 1:
      return wv::kTypeInteger;
    default:
      return wv::kTypeUuid;
  }
}

// Lays one property out as a table of fixed-width cells. The type comes from the first row that
// has the property; text cells are 256 bytes wide, so with 3 rows the buffer has 768 bytes and the
// last cell starts at 512. If no row has the property, the column is reported as UUIDs that are
// all null.
Result ZEP_STDCALL ColumnValues(Handle result, const char* property, std::int32_t* type,
                                std::int32_t* length, const std::uint8_t** values,
                                const std::uint8_t** nulls, std::int32_t* count) {
  return Run(49, Text(property), [&](MemoryRepository::State& s) {
    auto it = s.results.find(result);
    if (it == s.results.end()) return MemoryRepository::kBadHandle;
    ResultList& list = it->second;
    // Map entries do not move, so columns already handed out for other properties stay valid.
    // Asking for the same property again rebuilds its column and ends the earlier pointers.
    Column& column = list.columns[property];
    column = Column{};
    column.type = wv::kTypeUuid;
    column.length = 16;
    for (const auto& row : list.rows) {
      auto value = row.find(property);
      if (value != row.end()) {
        column.type = TypeOf(value->second);
        column.length = column.type == wv::kTypeText ? 256 : LengthOf(value->second);
        break;
      }
    }
    std::size_t width = static_cast<std::size_t>(column.length);
    column.values.assign(list.rows.size() * width, 0);
    column.nulls.assign(list.rows.size(), 1);
    for (std::size_t r = 0; r < list.rows.size(); ++r) {
      auto value = list.rows[r].find(property);
      // A row without the property, or with a value of another type than the column's, keeps its
      // zero bytes and its null mark.
      if (value == list.rows[r].end() || TypeOf(value->second) != column.type) continue;
      // Longer text is cut to the cell's width. Shorter text is followed by the zero fill, but
      // text of 256 bytes or more leaves no terminator in its cell.
      std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(LengthOf(value->second)), width);
      std::memcpy(column.values.data() + r * width, DataOf(value->second), n);
      column.nulls[r] = 0;
    }
    if (type != nullptr) *type = column.type;
    if (length != nullptr) *length = column.length;
    if (values != nullptr) *values = column.values.data();
    if (nulls != nullptr) *nulls = column.nulls.data();
    if (count != nullptr) *count = static_cast<std::int32_t>(list.rows.size());
    return wv::kOk;
  });
}

// The value pointer leads into the stored row and stays usable after the lock is let go, until
// FreeResult drops the result.
Result ZEP_STDCALL GetProperty(Handle object, const char* property, std::int32_t* type,
                               std::int32_t* length, const void** value, std::uint8_t* flag) {
  return Run(53, Text(property), [&](MemoryRepository::State& s) {
    const Properties* row = s.RowOf(object);
    if (row == nullptr) return MemoryRepository::kBadHandle;
    auto it = row->find(property);
    if (it == row->end()) return MemoryRepository::kNoSuchProperty;
    if (type != nullptr) *type = TypeOf(it->second);
    if (length != nullptr) *length = LengthOf(it->second);
    if (value != nullptr) *value = DataOf(it->second);
    if (flag != nullptr) *flag = 0;
    return wv::kOk;
  });
}

// Copies up to the terminator or size - 1 bytes, whichever comes first, and terminates the copy:
// "abcdef" with a size of 4 becomes "abc". Cut text still counts as success.
Result ZEP_STDCALL ValueText(const void* value, std::int32_t size, char* buffer) {
  return Run(55, std::to_string(size), [&](MemoryRepository::State&) {
    if (value == nullptr || buffer == nullptr || size <= 0) return MemoryRepository::kBadHandle;
    std::size_t n = strnlen(static_cast<const char*>(value), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, value, n);
    buffer[n] = '\0';
    return wv::kOk;
  });
}

Result ZEP_STDCALL ValueUuid(const void* value, std::uint8_t* buffer16) {
  return Run(60, "", [&](MemoryRepository::State&) {
    if (value == nullptr || buffer16 == nullptr) return MemoryRepository::kBadHandle;
    std::memcpy(buffer16, value, 16);
    return wv::kOk;
  });
}

Result ZEP_STDCALL ValueInt(const void* value, std::int32_t* out) {
  return Run(61, "", [&](MemoryRepository::State&) {
    if (value == nullptr || out == nullptr) return MemoryRepository::kBadHandle;
    // Copied bytewise, because a pointer into a ColumnValues buffer need not be aligned for an
    // integer.
    std::memcpy(out, value, 4);
    return wv::kOk;
  });
}

// Subscribing is only logged. CreateObject raises no notification by itself; tests make them with
// AddNotification and pass the handle on.
Result ZEP_STDCALL Subscribe(Handle, std::int32_t kind) {
  return Run(71, std::to_string(kind), [](MemoryRepository::State&) { return wv::kOk; });
}

Result ZEP_STDCALL Unsubscribe(Handle, std::int32_t kind) {
  return Run(72, std::to_string(kind), [](MemoryRepository::State&) { return wv::kOk; });
}

Result ZEP_STDCALL StopNotify(Handle) {
  return Run(75, "", [](MemoryRepository::State&) { return wv::kOk; });
}

// Logs the window and the message number; nothing is ever posted to the window.
Result ZEP_STDCALL NotifyWindow(Handle, wv::WindowHandle window, std::uint32_t message) {
  return Run(78, std::to_string(window) + " " + std::to_string(message),
             [](MemoryRepository::State&) { return wv::kOk; });
}

// The names are emptied before Run, so each failure leaves two empty strings, while the UUID
// buffer is left as it was. A name of 31 characters just fits with its terminator; one of 32 fails
// the decode before anything is copied.
Result ZEP_STDCALL DecodeNotification(Handle, LParam notification, char* repository32,
                                      std::uint8_t* uuid16, char* class32) {
  repository32[0] = '\0';
  class32[0] = '\0';
  return Run(76, std::to_string(notification), [&](MemoryRepository::State& s) {
    auto it = s.notifications.find(notification);
    if (it == s.notifications.end()) return MemoryRepository::kBadHandle;
    const Notification& n = it->second;
    if (n.repository.size() > 31 || n.class_name.size() > 31) return MemoryRepository::kTooLong;
    std::memcpy(repository32, n.repository.c_str(), n.repository.size() + 1);
    std::memcpy(class32, n.class_name.c_str(), n.class_name.size() + 1);
    std::memcpy(uuid16, n.uuid.data(), 16);
    return wv::kOk;
  });
}

// Logs the handle, with 0 for a null pointer, and does not check that it exists. The notification
// stays decodable and repeated releases are all kept, so a test can tell a single release from a
// double one.
Result ZEP_STDCALL ReleaseNotification(Handle, LParam* notification) {
  LParam handle = notification != nullptr ? *notification : 0;
  return Run(77, std::to_string(handle), [&](MemoryRepository::State& s) {
    s.released.push_back(handle);
    return wv::kOk;
  });
}

// A function above is reachable through the table only once it is assigned here.
wv::Library MakeTable() {
  wv::Library t;
  t.register_application = RegisterApplication;
  t.end_application = EndApplication;
  t.open_repository = OpenRepository;
  t.close_repository = CloseRepository;
  t.fetch_detail = FetchDetail;
  t.prepare_default = PrepareDefault;
  t.get_default_repository = GetDefaultRepository;
  t.class_props_create = ClassPropsCreate;
  t.class_props_add = ClassPropsAdd;
  t.class_props_free = ClassPropsFree;
  t.delete_class = DeleteClass;
  t.set_class_properties = SetClassProperties;
  t.values_create = ValuesCreate;
  t.values_add = ValuesAdd;
  t.values_free = ValuesFree;
  t.create_object = CreateObject;
  t.criteria_create = CriteriaCreate;
  t.criteria_add = CriteriaAdd;
  t.criteria_clear = CriteriaClear;
  t.criteria_free = CriteriaFree;
  t.delete_objects = DeleteObjects;
  t.update_objects = UpdateObjects;
  t.query_objects = QueryObjects;
  t.free_result = FreeResult;
  t.column_values = ColumnValues;
  t.next_object = NextObject;
  t.get_property = GetProperty;
  t.value_text = ValueText;
  t.value_uuid = ValueUuid;
  t.value_int = ValueInt;
  t.subscribe = Subscribe;
  t.unsubscribe = Unsubscribe;
  t.stop_notify = StopNotify;
  t.decode_notification = DecodeNotification;
  t.release_notification = ReleaseNotification;
  t.notify_window = NotifyWindow;
  return t;
}

}  // namespace

// The newest repository becomes the one that the table's functions work on, even while an older
// one still exists.
MemoryRepository::MemoryRepository() : state_(std::make_unique<State>()) {
  g_current.store(state_.get());
}

// Clears the global only if it still points to this state, so destroying an older repository does
// not cut off a newer one. This happens before the state itself is freed.
MemoryRepository::~MemoryRepository() {
  State* expected = state_.get();
  g_current.compare_exchange_strong(expected, nullptr);
}

const wv::Library& MemoryRepository::Table() {
  static const wv::Library table = MakeTable();
  return table;
}

// Fills in the same defaults as CreateObject, but without a log entry or a fault. A given "uuid"
// must hold a Uuid, as std::get throws for any other kind.
Uuid MemoryRepository::Add(const std::string& class_name, Properties properties) {
  std::lock_guard lock(state_->mutex);
  properties["class_name"] = class_name;
  if (properties.find("uuid") == properties.end()) properties["uuid"] = state_->NewUuid();
  properties.try_emplace("address_type", std::int32_t{0});
  // Read before the properties are moved into the list.
  Uuid uuid = std::get<Uuid>(properties["uuid"]);
  state_->objects.push_back(std::move(properties));
  return uuid;
}

// Find and Add each take the mutex, so it must not be held here. The classes of both ends are
// copied into the link, which lets criteria such as child_class select links; an unknown end gives
// an empty class name.
Uuid MemoryRepository::AddLink(const Uuid& parent, const Uuid& child) {
  std::optional<Properties> p = Find(parent);
  std::optional<Properties> c = Find(child);
  return Add("Inclusion", {{"parent_uuid", parent},
                           {"child_uuid", child},
                           {"parent_class", p ? TextOf(*p, "class_name") : std::string()},
                           {"child_class", c ? TextOf(*c, "class_name") : std::string()}});
}

std::vector<Properties> MemoryRepository::Objects(const std::string& class_name) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Properties> found;
  for (const auto& object : state_->objects)
    if (Matches(object, class_name, nullptr)) found.push_back(object);
  return found;
}

std::optional<Properties> MemoryRepository::Find(const Uuid& uuid) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& object : state_->objects) {
    auto it = object.find("uuid");
    if (it != object.end() && it->second == Value(uuid)) return object;
  }
  return std::nullopt;
}

// Works on copies from Objects and Find, each of which locks for itself, so another thread may
// change the data between two links. Links to objects that no longer exist are skipped, and a
// child linked twice is listed twice.
std::vector<Properties> MemoryRepository::Children(const Uuid& parent,
                                                   const std::string& child_class) const {
  std::vector<Properties> children;
  for (const auto& link : Objects("Inclusion")) {
    auto p = link.find("parent_uuid");
    auto c = link.find("child_uuid");
    if (p == link.end() || c == link.end() || p->second != Value(parent)) continue;
    std::optional<Properties> child = Find(std::get<Uuid>(c->second));
    if (child && SameText(TextOf(*child, "class_name"), child_class)) children.push_back(*child);
  }
  return children;
}

std::vector<std::vector<std::uint8_t>> MemoryRepository::ClassProperties(
    const std::string& class_name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->class_properties.find(class_name);
  return it == state_->class_properties.end() ? std::vector<std::vector<std::uint8_t>>{}
                                              : it->second;
}

std::vector<std::string> MemoryRepository::DeletedClasses() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted_classes;
}

// Names of any length are accepted here, so that a test can make DecodeNotification refuse one
// that is too long.
wv::LParam MemoryRepository::AddNotification(const std::string& repository, const Uuid& uuid,
                                             const std::string& class_name) {
  std::lock_guard lock(state_->mutex);
  LParam handle = static_cast<LParam>(state_->NewHandle());
  state_->notifications[handle] = {repository, uuid, class_name};
  return handle;
}

std::vector<wv::LParam> MemoryRepository::ReleasedNotifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->released;
}

void MemoryRepository::set_default_name(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->default_name = std::move(name);
}

// Applies from the next call on, as Run copies the fault for each call. An empty function turns
// faults off.
void MemoryRepository::set_fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = std::move(fault);
}

std::vector<MemoryRepository::Call> MemoryRepository::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Renders each call as its ordinal and detail, such as "45 Method [name=x]", or the ordinal alone
// when there is no detail. An empty set selects all calls. It works on the copy from calls(), so
// it takes no lock itself.
std::vector<std::string> MemoryRepository::Lines(const std::set<int>& ordinals) const {
  std::vector<std::string> lines;
  for (const auto& call : calls()) {
    if (!ordinals.empty() && ordinals.count(call.ordinal) == 0) continue;
    lines.push_back(call.detail.empty() ? std::to_string(call.ordinal)
                                        : std::to_string(call.ordinal) + " " + call.detail);
  }
  return lines;
}

void MemoryRepository::ClearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

// Counts lists of all three kinds that were created and not freed; 0 after a test shows that each
// creation was matched by a free.
int MemoryRepository::OpenLists() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->value_lists.size() + state_->criteria_lists.size() +
                          state_->property_lists.size());
}

int MemoryRepository::OpenResults() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->results.size());
}

// Text is shown as it is, integers in decimal, and a UUID as 32 hex digits without dashes. Each
// byte gives its high half first, so 0xA5 becomes "a5".
std::string MemoryRepository::Show(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* n = std::get_if<std::int32_t>(&value)) return std::to_string(*n);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : std::get<Uuid>(value)) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// An absent property, or one of another kind, gives an all-zero Uuid instead of an exception.
Uuid MemoryRepository::UuidOf(const Properties& object) {
  auto it = object.find("uuid");
  return it != object.end() && std::holds_alternative<Uuid>(it->second) ? std::get<Uuid>(it->second)
                                                                        : Uuid{};
}

// Gives empty text both for an absent property and for one that is not text, so callers cannot
// tell these from a property that is really empty.
std::string MemoryRepository::TextOf(const Properties& object, const std::string& name) {
  auto it = object.find(name);
  return it != object.end() && std::holds_alternative<std::string>(it->second)
             ? std::get<std::string>(it->second)
             : std::string();
}

}  // namespace zep::agent::testing
