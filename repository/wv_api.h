// The repository client library as the rest of the system calls it: one free function
// per operation, named as the library names them, calling through the bound table of
// entry points (wv_library.h), and owners for the lists and results the library hands
// out, so that every one of them is released on every path.
//
// Binding: Bind installs a table (tests, an embedded repository); otherwise the first
// EnsureBound (RepositoryConnection::Connect calls it) loads "CAWVAPI.dll" through the
// platform's library loader and binds its entry points by ordinal. A call through a
// table that lacks the entry answers kEntryMissing instead of calling anything.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "repository/wv_library.h"

namespace zep::wv {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr char kClientLibraryName[] = "CAWVAPI.dll";

// Codes of our own for a client library that cannot be used. They are negative so that
// they never collide with a code of the library itself.
inline constexpr Result kLibraryNotLoaded = -126;  // the client library could not be loaded
inline constexpr Result kEntryMissing = -127;      // the library (or table) lacks an operation

// Installs `library` as the table every call goes through; null unbinds. The table
// must outlive its use.
void Bind(const Library* library);
const Library* Bound();
// Why the client library could not be bound, for a message that names the fault.
struct BindFailure {
  platform::Win32Error load_error = 0;  // the loader's error, when it could not be loaded
  std::uint16_t missing_ordinal = 0;    // the first ordinal it does not export
};
// Fills `table` from the client library: every ordinal of kOrdinals must be exported.
// Answers 0, kLibraryNotLoaded, or kEntryMissing (the library is released again).
Result LoadClientLibrary(Library* table, BindFailure* why = nullptr);
// Binds the client library when nothing is bound yet. 0 when a table is bound.
Result EnsureBound(BindFailure* why = nullptr);

// The operations, by ordinal. Arguments as the library takes them.
Result WvRegisterApplication(const char* app_id, Handle* app, std::int32_t reserved);         // 1
Result WvEndApplication(Handle* app);                                                         // 2
Result WvOpenRepository(Handle app, const char* name, Handle* repository);                    // 3
Result WvCloseRepository(Handle* repository);                                                 // 4
Result WvFetchDetail(Handle repository, char* buffer, std::int32_t size, std::int32_t* out);  // 5
Result WvPrepareDefault(Handle app, std::int32_t one);                                        // 6
Result WvGetDefaultRepository(Handle app, char* buffer31);                                    // 7
Result WvClassPropsCreate(Handle* list, std::int32_t count);                                  // 9
Result WvClassPropsAdd(Handle list, const void* descriptor);                                  // 10
Result WvClassPropsFree(Handle* list);                                                        // 12
Result WvDeleteClass(Handle repository, const char* class_name);                              // 25
Result WvSetClassProperties(Handle repository, const char* class_name, Handle list);          // 26
Result WvValuesCreate(Handle* list, std::int32_t capacity);                                   // 36
Result WvValuesAdd(Handle list, const char* property, std::int32_t type, std::int32_t length,
                   const void* value, std::int32_t zero);                         // 37
Result WvValuesFree(Handle* list);                                                // 39
Result WvCreateObject(Handle repository, const char* class_name, Handle values);  // 40
Result WvCriteriaCreate(Handle* list, std::int32_t capacity);                     // 41
Result WvCriteriaAdd(Handle list, const char* property, std::int32_t type, std::int32_t length,
                     const void* value, std::int32_t zero, std::int32_t one);  // 42
Result WvCriteriaClear(Handle list);                                           // 43
Result WvCriteriaFree(Handle* list);                                           // 44
Result WvDeleteObjects(Handle repository, const char* class_name, Handle criteria,
                       std::int32_t* count);  // 45
Result WvUpdateObjects(Handle repository, const char* class_name, Handle criteria, Handle values,
                       std::int32_t* count);  // 46
Result WvQueryObjects(Handle repository, const char* class_name, Handle criteria,
                      const char* property_list, std::int32_t zero, Handle* result,
                      std::int32_t* count, std::int32_t zero2, std::int32_t* extra);  // 47
Result WvFreeResult(Handle* result);                                                  // 48
Result WvColumnValues(Handle result, const char* property, std::int32_t* type, std::int32_t* length,
                      const std::uint8_t** values, const std::uint8_t** nulls,
                      std::int32_t* count);                             // 49
Result WvNextObject(Handle result, Handle* object, std::int32_t* row);  // 51
Result WvGetProperty(Handle object, const char* property, std::int32_t* type, std::int32_t* length,
                     const void** value, std::uint8_t* flag);            // 53
Result WvValueText(const void* value, std::int32_t size, char* buffer);  // 55
Result WvValueUuid(const void* value, std::uint8_t* buffer16);           // 60
Result WvValueInt(const void* value, std::int32_t* out);                 // 61
Result WvSubscribe(Handle repository, std::int32_t kind);                // 71
Result WvUnsubscribe(Handle repository, std::int32_t kind);              // 72
Result WvStopNotify(Handle repository);                                  // 75
Result WvDecodeNotification(Handle app, LParam notification, char* repository32,
                            std::uint8_t* uuid16, char* class32);                      // 76
Result WvReleaseNotification(Handle app, LParam* notification);                        // 77
Result WvNotifyWindow(Handle repository, WindowHandle window, std::uint32_t message);  // 78

// Owner of one handle the library hands out (a list or a result); releases it with the
// library's own free operation when the owner goes out of scope, on every path.
class OwnedHandle {
 public:
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  Handle handle() const { return handle_; }
  bool empty() const { return handle_ == 0; }
  // For the library's out argument. A handle still held is released first, so an
  // owner can be handed to a repeated call without leaking the earlier answer.
  Handle* address() {
    Free();
    return &handle_;
  }
  // Releases the handle now (no call when empty).
  void Free();

 protected:
  using FreeFunction = Result (*)(Handle*);
  explicit OwnedHandle(FreeFunction free) : free_(free) {}
  ~OwnedHandle() { Free(); }

 private:
  FreeFunction free_;
  Handle handle_ = 0;
};

// A criteria list: selects the objects whose properties equal all given values.
class CriteriaList : public OwnedHandle {
 public:
  CriteriaList() : OwnedHandle(&WvCriteriaFree) {}
  // WvCriteriaCreate(&list, capacity).
  Result Create(std::int32_t capacity);
  // WvCriteriaAdd(list, property, type, length, value, 0, 1).
  Result Add(const char* property, std::int32_t type, std::int32_t length, const void* value);
  // Type 0 with the text's length (no terminator).
  Result AddText(const char* property, const std::string& text);
  // Type 10, length 16.
  Result AddUuid(const char* property, const Uuid& uuid);
};

// A value list: assigns property values.
class ValueList : public OwnedHandle {
 public:
  ValueList() : OwnedHandle(&WvValuesFree) {}
  // WvValuesCreate(&list, capacity).
  Result Create(std::int32_t capacity);
  // WvValuesAdd(list, property, type, length, value, 0).
  Result Add(const char* property, std::int32_t type, std::int32_t length, const void* value);
  Result AddText(const char* property, const std::string& text);
  Result AddUuid(const char* property, const Uuid& uuid);
  // Type 1, length 4; *value is read through its address, so it must stay alive
  // until the list has been used.
  Result AddInteger(const char* property, const std::int32_t* value);
};

// The result list of an object query.
class ResultList : public OwnedHandle {
 public:
  ResultList() : OwnedHandle(&WvFreeResult) {}
};

// A list of class-level property descriptors.
class ClassPropsList : public OwnedHandle {
 public:
  ClassPropsList() : OwnedHandle(&WvClassPropsFree) {}
  // WvClassPropsCreate(&list, count).
  Result Create(std::int32_t count);
  // WvClassPropsAdd(list, descriptor); the descriptor is kPropertyDescriptorSize bytes.
  Result Add(const void* descriptor);
};

}  // namespace zep::wv
