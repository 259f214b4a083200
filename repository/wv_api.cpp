#include "repository/wv_api.h"

#include <atomic>
#include <mutex>

#include "platform/env.h"

namespace zep::wv {

namespace {

std::atomic<const Library*> bound_library{nullptr};

// Calls the bound table's entry, or answers kEntryMissing when there is none.
template <auto Entry, class... Args>
Result Call(Args... args) {
  // Read once, so the null check and the call use the same table even if Bind runs in between. The
  // acquire pairs with the release in Bind: a thread that sees the pointer also sees the entries
  // written before it. When kEntryMissing is answered, out arguments keep what the caller put
  // there.
  const Library* library = bound_library.load(std::memory_order_acquire);
  if (library == nullptr || library->*Entry == nullptr) return kEntryMissing;
  return (library->*Entry)(args...);
}

// Binds one entry by ordinal; false when the library does not export it.
template <class Function>
bool BindEntry(platform::LibraryLoader& loader, platform::LibraryHandle library,
               std::uint16_t ordinal, Function& entry) {
  void* address = loader.ProcByOrdinal(library, ordinal);
  // The type comes from the field passed in, so nothing checks that the exported function really
  // has that signature; ordinal and field must be paired correctly by hand.
  entry = reinterpret_cast<Function>(address);
  return address != nullptr;
}

}  // namespace

// Swaps only the pointer: the previous table is neither freed nor waited for, so calls already
// running may still be using it.
void Bind(const Library* library) { bound_library.store(library, std::memory_order_release); }

const Library* Bound() { return bound_library.load(std::memory_order_acquire); }

Result LoadClientLibrary(Library* table, BindFailure* why) {
  BindFailure ignored;
  BindFailure& failure = why != nullptr ? *why : ignored;
  failure = BindFailure{};
  platform::LibraryLoader* loader = platform::Env::Current().libraries;
  if (loader == nullptr) {
    failure.load_error = platform::kErrorModNotFound;
    return kLibraryNotLoaded;
  }
  const platform::LibraryHandle library = loader->Load(kClientLibraryName, &failure.load_error);
  if (library == 0) return kLibraryNotLoaded;

  Library filled;
  const auto bind = [&](std::uint16_t ordinal, auto& entry) {
    if (BindEntry(*loader, library, ordinal, entry)) return true;
    failure.missing_ordinal = ordinal;
    return false;
  };
  // In the order of kOrdinals.
  const bool complete =
      bind(1, filled.register_application) && bind(2, filled.end_application) &&
      bind(3, filled.open_repository) && bind(4, filled.close_repository) &&
      bind(5, filled.fetch_detail) && bind(6, filled.prepare_default) &&
      bind(7, filled.get_default_repository) && bind(9, filled.class_props_create) &&
      bind(10, filled.class_props_add) && bind(12, filled.class_props_free) &&
      bind(25, filled.delete_class) && bind(26, filled.set_class_properties) &&
      bind(36, filled.values_create) && bind(37, filled.values_add) &&
      bind(39, filled.values_free) && bind(40, filled.create_object) &&
      bind(41, filled.criteria_create) && bind(42, filled.criteria_add) &&
      bind(43, filled.criteria_clear) && bind(44, filled.criteria_free) &&
      bind(45, filled.delete_objects) && bind(46, filled.update_objects) &&
      bind(47, filled.query_objects) && bind(48, filled.free_result) &&
      bind(49, filled.column_values) && bind(51, filled.next_object) &&
      bind(53, filled.get_property) && bind(55, filled.value_text) && bind(60, filled.value_uuid) &&
      bind(61, filled.value_int) && bind(71, filled.subscribe) && bind(72, filled.unsubscribe) &&
      bind(75, filled.stop_notify) && bind(76, filled.decode_notification) &&
      bind(77, filled.release_notification) && bind(78, filled.notify_window);
  static_assert(sizeof(kOrdinals) / sizeof(kOrdinals[0]) == 36,
                "every ordinal of the table is bound above");
  if (!complete) {
    loader->Free(library);
    return kEntryMissing;
  }
  *table = filled;
  return kOk;
}

Result EnsureBound(BindFailure* why) {
  // Loaded once for the process; the library stays loaded until the process ends.
  static std::mutex mutex;
  static Library loaded;
  std::lock_guard<std::mutex> lock(mutex);
  if (Bound() != nullptr) return kOk;
  const Result result = LoadClientLibrary(&loaded, why);
  if (result == kOk) Bind(&loaded);
  return result;
}

// This and the wrappers below hand their arguments and the result on unchanged; the member pointer
// picks the entry at compile time.
Result WvRegisterApplication(const char* app_id, Handle* app, std::int32_t reserved) {
  return Call<&Library::register_application>(app_id, app, reserved);
}
Result WvEndApplication(Handle* app) { return Call<&Library::end_application>(app); }
Result WvOpenRepository(Handle app, const char* name, Handle* repository) {
  return Call<&Library::open_repository>(app, name, repository);
}
Result WvCloseRepository(Handle* repository) {
  return Call<&Library::close_repository>(repository);
}
Result WvFetchDetail(Handle repository, char* buffer, std::int32_t size, std::int32_t* out) {
  return Call<&Library::fetch_detail>(repository, buffer, size, out);
}
Result WvPrepareDefault(Handle app, std::int32_t one) {
  return Call<&Library::prepare_default>(app, one);
}
Result WvGetDefaultRepository(Handle app, char* buffer31) {
  return Call<&Library::get_default_repository>(app, buffer31);
}
Result WvClassPropsCreate(Handle* list, std::int32_t count) {
  return Call<&Library::class_props_create>(list, count);
}
Result WvClassPropsAdd(Handle list, const void* descriptor) {
  return Call<&Library::class_props_add>(list, descriptor);
}
Result WvClassPropsFree(Handle* list) { return Call<&Library::class_props_free>(list); }
Result WvDeleteClass(Handle repository, const char* class_name) {
  return Call<&Library::delete_class>(repository, class_name);
}
Result WvSetClassProperties(Handle repository, const char* class_name, Handle list) {
  return Call<&Library::set_class_properties>(repository, class_name, list);
}
Result WvValuesCreate(Handle* list, std::int32_t capacity) {
  return Call<&Library::values_create>(list, capacity);
}
Result WvValuesAdd(Handle list, const char* property, std::int32_t type, std::int32_t length,
                   const void* value, std::int32_t zero) {
  return Call<&Library::values_add>(list, property, type, length, value, zero);
}
Result WvValuesFree(Handle* list) { return Call<&Library::values_free>(list); }
Result WvCreateObject(Handle repository, const char* class_name, Handle values) {
  return Call<&Library::create_object>(repository, class_name, values);
}
Result WvCriteriaCreate(Handle* list, std::int32_t capacity) {
  return Call<&Library::criteria_create>(list, capacity);
}
Result WvCriteriaAdd(Handle list, const char* property, std::int32_t type, std::int32_t length,
                     const void* value, std::int32_t zero, std::int32_t one) {
  return Call<&Library::criteria_add>(list, property, type, length, value, zero, one);
}
Result WvCriteriaClear(Handle list) { return Call<&Library::criteria_clear>(list); }
Result WvCriteriaFree(Handle* list) { return Call<&Library::criteria_free>(list); }
Result WvDeleteObjects(Handle repository, const char* class_name, Handle criteria,
                       std::int32_t* count) {
  return Call<&Library::delete_objects>(repository, class_name, criteria, count);
}
Result WvUpdateObjects(Handle repository, const char* class_name, Handle criteria, Handle values,
                       std::int32_t* count) {
  return Call<&Library::update_objects>(repository, class_name, criteria, values, count);
}
// Busy answers 61 and 12 come back like any other code; nothing here retries, so that is left to
// the caller, with IsBusy as the test.
Result WvQueryObjects(Handle repository, const char* class_name, Handle criteria,
                      const char* property_list, std::int32_t zero, Handle* result,
                      std::int32_t* count, std::int32_t zero2, std::int32_t* extra) {
  return Call<&Library::query_objects>(repository, class_name, criteria, property_list, zero,
                                       result, count, zero2, extra);
}
Result WvFreeResult(Handle* result) { return Call<&Library::free_result>(result); }
// For uuids of length 16, row 2 starts at values + 32 and has no value when nulls[2] is not 0.
Result WvColumnValues(Handle result, const char* property, std::int32_t* type, std::int32_t* length,
                      const std::uint8_t** values, const std::uint8_t** nulls,
                      std::int32_t* count) {
  return Call<&Library::column_values>(result, property, type, length, values, nulls, count);
}
// A loop must accept 14 as well as 0, since both deliver a row; 15 ends it.
Result WvNextObject(Handle result, Handle* object, std::int32_t* row) {
  return Call<&Library::next_object>(result, object, row);
}
// *value points into library memory tied to the result list, so copy it before the owning
// ResultList is freed or refilled.
Result WvGetProperty(Handle object, const char* property, std::int32_t* type, std::int32_t* length,
                     const void** value, std::uint8_t* flag) {
  return Call<&Library::get_property>(object, property, type, length, value, flag);
}
Result WvValueText(const void* value, std::int32_t size, char* buffer) {
  return Call<&Library::value_text>(value, size, buffer);
}
Result WvValueUuid(const void* value, std::uint8_t* buffer16) {
  return Call<&Library::value_uuid>(value, buffer16);
}
Result WvValueInt(const void* value, std::int32_t* out) {
  return Call<&Library::value_int>(value, out);
}
Result WvSubscribe(Handle repository, std::int32_t kind) {
  return Call<&Library::subscribe>(repository, kind);
}
Result WvUnsubscribe(Handle repository, std::int32_t kind) {
  return Call<&Library::unsubscribe>(repository, kind);
}
Result WvStopNotify(Handle repository) { return Call<&Library::stop_notify>(repository); }
Result WvDecodeNotification(Handle app, LParam notification, char* repository32,
                            std::uint8_t* uuid16, char* class32) {
  return Call<&Library::decode_notification>(app, notification, repository32, uuid16, class32);
}
Result WvReleaseNotification(Handle app, LParam* notification) {
  return Call<&Library::release_notification>(app, notification);
}
Result WvNotifyWindow(Handle repository, WindowHandle window, std::uint32_t message) {
  return Call<&Library::notify_window>(repository, window, message);
}

// Reached from the destructor, address() and direct calls; the empty check makes a repeat
// harmless. The free operation's result is discarded, so its failure is not reported.
void OwnedHandle::Free() {
  if (handle_ == 0) return;
  free_(&handle_);
  // Whether the library clears the variable is its own business; the owner is empty.
  handle_ = 0;
}

// address() first frees a list already held, so a second Create starts over and the earlier
// criteria are gone.
Result CriteriaList::Create(std::int32_t capacity) { return WvCriteriaCreate(address(), capacity); }
// Needs a successful Create first; otherwise the handle passed is 0, which is never valid.
Result CriteriaList::Add(const char* property, std::int32_t type, std::int32_t length,
                         const void* value) {
  return WvCriteriaAdd(handle(), property, type, length, value, 0, 1);
}
// The text "abc" goes in with length 3, although c_str() still supplies a terminator behind it.
Result CriteriaList::AddText(const char* property, const std::string& text) {
  return Add(property, kTypeText, static_cast<std::int32_t>(text.size()), text.c_str());
}
Result CriteriaList::AddUuid(const char* property, const Uuid& uuid) {
  return Add(property, kTypeUuid, static_cast<std::int32_t>(uuid.size()), uuid.data());
}

Result ValueList::Create(std::int32_t capacity) { return WvValuesCreate(address(), capacity); }
Result ValueList::Add(const char* property, std::int32_t type, std::int32_t length,
                      const void* value) {
  return WvValuesAdd(handle(), property, type, length, value, 0);
}
Result ValueList::AddText(const char* property, const std::string& text) {
  return Add(property, kTypeText, static_cast<std::int32_t>(text.size()), text.c_str());
}
Result ValueList::AddUuid(const char* property, const Uuid& uuid) {
  return Add(property, kTypeUuid, static_cast<std::int32_t>(uuid.size()), uuid.data());
}
Result ValueList::AddInteger(const char* property, const std::int32_t* value) {
  return Add(property, kTypeInteger, static_cast<std::int32_t>(sizeof(*value)), value);
}

Result ClassPropsList::Create(std::int32_t count) { return WvClassPropsCreate(address(), count); }
// No size is passed along, so the caller alone must see to it that the descriptor has its full
// kPropertyDescriptorSize bytes.
Result ClassPropsList::Add(const void* descriptor) { return WvClassPropsAdd(handle(), descriptor); }

}  // namespace zep::wv
