// The exported entry points: ordinal N is the function ordinal_N, named so where the
// platform binds shared objects by name, and exported by number alone (NONAME) from
// the Windows library through the module definition files beside this one.
#include <cstring>

#include "platform/env.h"
#include "standins/worldview/embedded_library.h"

namespace zep::worldview {

namespace {

// Gives the process one shared engine and puts it behind C functions that hold no logic: each
// passes its arguments on in order and returns the engine's result. What the engine needs from its
// surroundings it asks of a host object, which takes the folder, the default repository name and
// message posting from the platform's machine folder, registry and window manager. The first call
// to an exported function creates the engine. EmbeddedLibrary puts the same functions into a
// table, so callers through the table and callers binding by ordinal reach the same engine.
class ProcessHost : public EngineHost {
 public:
  std::string Folder() override { return RepositoryFolder(); }
  std::string DefaultRepositoryName() override { return DefaultRepositoryNameSetting(); }
  bool Post(platform::WindowHandle window, std::uint32_t message, platform::WParam wparam,
            platform::LParam lparam) override {
    // The window manager is looked up at each post and not kept. Without one the post reports
    // false, the same as a post that the window manager itself turns down.
    platform::WindowManager* windows = platform::Env::Current().windows;
    return windows != nullptr && windows->Post(window, message, wparam, lparam);
  }
};

}  // namespace

// This only builds the path; whether the folder exists is not checked here.
std::string RepositoryFolder() { return platform::MachineFolder() + "/worldview"; }

// Reads the setting anew at each call, so a changed registry value is seen by the next caller. A
// missing registry, key or value, a value that is not a string, and an empty string all leave name
// empty and so end in the built-in default.
std::string DefaultRepositoryNameSetting() {
  platform::Registry* registry = platform::Env::Current().registry;
  std::string name;
  platform::RegKey key = 0;
  if (registry != nullptr &&
      registry->OpenKey(platform::kHkeyLocalMachine, kSettingsKey, 0, platform::kKeyRead, &key) ==
          platform::kErrorSuccess) {
    char data[256] = {};
    std::uint32_t type = 0;
    // QueryValue gets the room through size: 255 of the 256 bytes, so the last byte stays zero and
    // ends the text even if the stored value has no terminator.
    std::uint32_t size = sizeof data - 1;
    // The type is tested after the query succeeds, because the bytes of, say, a number must not be
    // taken for a name.
    if (registry->QueryValue(key, kDefaultRepositoryValue, &type,
                             reinterpret_cast<std::uint8_t*>(data),
                             &size) == platform::kErrorSuccess &&
        type == platform::kRegSz)
      name = data;  // zero-filled, and one byte is never handed out
    // Reached whether or not the value was usable, but only after OpenKey succeeded, so there is a
    // key to close on this path.
    registry->CloseKey(key);
  }
  return name.empty() ? kDefaultRepositoryName : name;
}

Engine& ProcessEngine() {
  // Never destroyed: threads of the process may still call in while it exits. Its
  // watching thread is stopped at exit where that is safe, before the platform's
  // facilities (made first, so destroyed after) go away.
  static Engine* engine = [] {
    platform::Env::Current();
    auto* created = new Engine(new ProcessHost);
    StopWatchingAtProcessEnd();
    return created;
  }();
  return *engine;
}

}  // namespace zep::worldview

using namespace zep;  // NOLINT: the exported names stay outside any namespace

extern "C" {
// The number, the argument order and the calling convention together are the binary interface. A
// change here must be matched by the module definition files, the table type and whoever binds by
// ordinal.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_1(const char* app_id, wv::Handle* app,
                                               std::int32_t reserved) {
  return zep::worldview::ProcessEngine().RegisterApplication(app_id, app, reserved);
}
// Takes the address of the handle, while calls that merely use an application, such as ordinal_3,
// take the handle itself. The closing and freeing functions for repositories, lists and results
// follow the same pattern.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_2(wv::Handle* app) {
  return zep::worldview::ProcessEngine().EndApplication(app);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_3(wv::Handle app, const char* name,
                                               wv::Handle* repository) {
  return zep::worldview::ProcessEngine().OpenRepository(app, name, repository);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_4(wv::Handle* repository) {
  return zep::worldview::ProcessEngine().CloseRepository(repository);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_5(wv::Handle repository, char* buffer,
                                               std::int32_t size, std::int32_t* out) {
  return zep::worldview::ProcessEngine().FetchDetail(repository, buffer, size, out);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_6(wv::Handle app, std::int32_t one) {
  return zep::worldview::ProcessEngine().PrepareDefault(app, one);
}
// No size is passed, unlike in ordinal_5, so the caller must bring a buffer with the room the
// engine expects.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_7(wv::Handle app, char* buffer31) {
  return zep::worldview::ProcessEngine().GetDefaultRepository(app, buffer31);
}
// The numbers have gaps, here from 7 to 9. They must not be closed up, because a client bound by
// number would then reach a different function.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_9(wv::Handle* list, std::int32_t count) {
  return zep::worldview::ProcessEngine().ClassPropsCreate(list, count);
}
// The descriptor is an untyped pointer, so the compiler can't check its layout; the caller must
// lay it out as the engine reads it.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_10(wv::Handle list, const void* descriptor336) {
  return zep::worldview::ProcessEngine().ClassPropsAdd(list, descriptor336);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_12(wv::Handle* list) {
  return zep::worldview::ProcessEngine().ClassPropsFree(list);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_25(wv::Handle repository, const char* class_name) {
  return zep::worldview::ProcessEngine().DeleteClass(repository, class_name);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_26(wv::Handle repository, const char* class_name,
                                                wv::Handle list) {
  return zep::worldview::ProcessEngine().SetClassProperties(repository, class_name, list);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_36(wv::Handle* list, std::int32_t capacity) {
  return zep::worldview::ProcessEngine().ValuesCreate(list, capacity);
}
// The value is untyped, and type and length travel beside it to describe it. They must agree with
// what the pointer really points to.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_37(wv::Handle list, const char* property,
                                                std::int32_t type, std::int32_t length,
                                                const void* value, std::int32_t zero) {
  return zep::worldview::ProcessEngine().ValuesAdd(list, property, type, length, value, zero);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_39(wv::Handle* list) {
  return zep::worldview::ProcessEngine().ValuesFree(list);
}
// Repository and value list are both wv::Handle, so swapping them still compiles. The order here
// has to be kept by hand.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_40(wv::Handle repository, const char* class_name,
                                                wv::Handle values) {
  return zep::worldview::ProcessEngine().CreateObject(repository, class_name, values);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_41(wv::Handle* list, std::int32_t capacity) {
  return zep::worldview::ProcessEngine().CriteriaCreate(list, capacity);
}
// The first six arguments match those of ordinal_37, and one more follows. The two are not
// interchangeable in the table, as their types differ.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_42(wv::Handle list, const char* property,
                                                std::int32_t type, std::int32_t length,
                                                const void* value, std::int32_t zero,
                                                std::int32_t one) {
  return zep::worldview::ProcessEngine().CriteriaAdd(list, property, type, length, value, zero,
                                                     one);
}
// Takes the list by value, whereas ordinal_44 takes its address: this call cannot change the
// caller's handle variable.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_43(wv::Handle list) {
  return zep::worldview::ProcessEngine().CriteriaClear(list);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_44(wv::Handle* list) {
  return zep::worldview::ProcessEngine().CriteriaFree(list);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_45(wv::Handle repository, const char* class_name,
                                                wv::Handle criteria, std::int32_t* count) {
  return zep::worldview::ProcessEngine().DeleteObjects(repository, class_name, criteria, count);
}
// Criteria come before values. As both are handles, a mix-up would go unnoticed by the compiler.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_46(wv::Handle repository, const char* class_name,
                                                wv::Handle criteria, wv::Handle values,
                                                std::int32_t* count) {
  return zep::worldview::ProcessEngine().UpdateObjects(repository, class_name, criteria, values,
                                                       count);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_47(wv::Handle repository, const char* class_name,
                                                wv::Handle criteria, const char* property_list,
                                                std::int32_t zero, wv::Handle* result,
                                                std::int32_t* count, std::int32_t zero2,
                                                std::int32_t* extra) {
  return zep::worldview::ProcessEngine().QueryObjects(
      repository, class_name, criteria, property_list, zero, result, count, zero2, extra);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_48(wv::Handle* result) {
  return zep::worldview::ProcessEngine().FreeResult(result);
}
// The two double pointers let the engine hand out addresses of its bytes instead of filling
// buffers of the caller. The bytes are const and must not be written through them.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_49(wv::Handle result, const char* property,
                                                std::int32_t* type, std::int32_t* length,
                                                const std::uint8_t** values,
                                                const std::uint8_t** nulls, std::int32_t* count) {
  return zep::worldview::ProcessEngine().ColumnValues(result, property, type, length, values, nulls,
                                                      count);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_51(wv::Handle result, wv::Handle* object,
                                                std::int32_t* row) {
  return zep::worldview::ProcessEngine().NextObject(result, object, row);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_53(wv::Handle object, const char* property,
                                                std::int32_t* type, std::int32_t* length,
                                                const void** value, std::uint8_t* flag) {
  return zep::worldview::ProcessEngine().GetProperty(object, property, type, length, value, flag);
}
// Neither this function nor ordinal_60 and ordinal_61 is told the value's type. The caller picks
// the one that fits, for instance from the type ordinal_53 reports.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_55(const void* value, std::int32_t size,
                                                char* buffer) {
  return zep::worldview::ProcessEngine().ValueText(value, size, buffer);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_60(const void* value, std::uint8_t* buffer16) {
  return zep::worldview::ProcessEngine().ValueUuid(value, buffer16);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_61(const void* value, std::int32_t* out) {
  return zep::worldview::ProcessEngine().ValueInt(value, out);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_71(wv::Handle repository, std::int32_t kind) {
  return zep::worldview::ProcessEngine().Subscribe(repository, kind);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_72(wv::Handle repository, std::int32_t kind) {
  return zep::worldview::ProcessEngine().Unsubscribe(repository, kind);
}
// Takes no kind, unlike ordinal_71 and ordinal_72, which name the kind they act on.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_75(wv::Handle repository) {
  return zep::worldview::ProcessEngine().StopNotify(repository);
}
// Takes the notification by value and ordinal_77 takes its address, so decoding has to come before
// releasing.
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_76(wv::Handle app, platform::LParam notification,
                                                char* repository32, std::uint8_t* uuid16,
                                                char* class32) {
  return zep::worldview::ProcessEngine().DecodeNotification(app, notification, repository32, uuid16,
                                                            class32);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_77(wv::Handle app, platform::LParam* notification) {
  return zep::worldview::ProcessEngine().ReleaseNotification(app, notification);
}
ZEP_WV_EXPORT wv::Result ZEP_STDCALL ordinal_78(wv::Handle repository,
                                                platform::WindowHandle window,
                                                std::uint32_t message) {
  return zep::worldview::ProcessEngine().NotifyWindow(repository, window, message);
}
}  // extern "C"

namespace zep::worldview {

// Built once at the first call, under the same guarantee for concurrent callers as the engine, and
// unchanged afterwards, so the reference stays good while static objects live. Filling the table
// takes addresses only and does not create the engine.
const wv::Library& EmbeddedLibrary() {
  static const wv::Library table = [] {
    wv::Library library;
    // An assignment compiles only if signature and calling convention fit the table's member,
    // which catches an export that has drifted from the table type.
    library.register_application = &ordinal_1;
    library.end_application = &ordinal_2;
    library.open_repository = &ordinal_3;
    library.close_repository = &ordinal_4;
    library.fetch_detail = &ordinal_5;
    library.prepare_default = &ordinal_6;
    library.get_default_repository = &ordinal_7;
    library.class_props_create = &ordinal_9;
    library.class_props_add = &ordinal_10;
    library.class_props_free = &ordinal_12;
    library.delete_class = &ordinal_25;
    library.set_class_properties = &ordinal_26;
    // The compiler is no help between functions of equal signature: ordinal_9, ordinal_36 and
    // ordinal_41 all take a handle address and a 32-bit number, so a swapped number here would
    // build and create the wrong kind of list.
    library.values_create = &ordinal_36;
    library.values_add = &ordinal_37;
    library.values_free = &ordinal_39;
    library.create_object = &ordinal_40;
    library.criteria_create = &ordinal_41;
    library.criteria_add = &ordinal_42;
    library.criteria_clear = &ordinal_43;
    library.criteria_free = &ordinal_44;
    library.delete_objects = &ordinal_45;
    library.update_objects = &ordinal_46;
    library.query_objects = &ordinal_47;
    library.free_result = &ordinal_48;
    library.column_values = &ordinal_49;
    library.next_object = &ordinal_51;
    library.get_property = &ordinal_53;
    library.value_text = &ordinal_55;
    library.value_uuid = &ordinal_60;
    library.value_int = &ordinal_61;
    library.subscribe = &ordinal_71;
    library.unsubscribe = &ordinal_72;
    library.stop_notify = &ordinal_75;
    library.decode_notification = &ordinal_76;
    library.release_notification = &ordinal_77;
    library.notify_window = &ordinal_78;
    return library;
  }();
  return table;
}

}  // namespace zep::worldview
