// The repository client library's entry points, indexed by ordinal.
//
// Contract (what every provider of the table honours, the real client library and
// the embedded repository alike):
//   * Handles (application, repository, list, result, object) are 32-bit; 0 is never
//     a valid handle. Result codes are 32-bit, 0 for success.
//   * Values: WvGetProperty yields a pointer to the library's copy of the value; it
//     stays valid until the result list that delivered the object is freed. Texts are
//     NUL-terminated 8-bit; integers are 4 bytes little-endian; uuids 16 bytes.
//     The reported length of a text is its number of characters (no terminator).
//     With a length variable given, a value longer than the preset length is still
//     reported with its full length (callers size their copy from it).
//   * Type codes: 0 text, 1 32-bit integer, 10 uuid.
//   * Busy: WvQueryObjects answers 61 or 12 while the repository is busy.
//   * Result lists: WvNextObject yields the objects one after another. Its row
//     output, when given, is the 0-based position of the object just taken within
//     the result list. Step results 0 and 14 give a row, 15 means end of list.
//   * WvColumnValues(result, property, ...) yields the column of that property over
//     the whole result list: `values` points at count * length bytes, the value of row
//     r at values + r * length, and `nulls` at count bytes, nulls[r] != 0 when row r
//     has no value. Row r is the row position WvNextObject reports. Both arrays stay
//     valid until the result list is freed.
//   * Notifications: WvDecodeNotification writes at most 31 characters plus the
//     terminator into each of its two text buffers (32 bytes each); a name that does
//     not fit makes the decode fail (non-zero) and leaves the buffers empty.
//   * WvGetDefaultRepository writes at most 30 characters plus the terminator.
//   * Calling convention: __stdcall in 32-bit Windows builds (ZEP_STDCALL).
#pragma once

#include <cstdint>

#include "platform/abi.h"

namespace zep::wv {

using Handle = std::uint32_t;
using Result = std::int32_t;
using platform::LParam;
using platform::WindowHandle;

// Value type codes.
inline constexpr std::int32_t kTypeText = 0;
inline constexpr std::int32_t kTypeInteger = 1;
inline constexpr std::int32_t kTypeUuid = 10;

// Result codes the system relies on.
inline constexpr Result kOk = 0;
inline constexpr Result kBusy = 61;
inline constexpr Result kBusyAlt = 12;
inline constexpr Result kRowAlt = 14;
inline constexpr Result kEndOfList = 15;
inline constexpr Result kCreateDetail = 29;  // creation failed: ask WvFetchDetail

inline constexpr bool IsBusy(Result r) { return r == kBusy || r == kBusyAlt; }

// Size of the class-level property descriptor given to WvClassPropsAdd.
inline constexpr std::size_t kPropertyDescriptorSize = 336;

extern "C" {
using RegisterApplicationFn = Result(ZEP_STDCALL*)(const char* app_id, Handle* app,
                                                   std::int32_t reserved);
using EndApplicationFn = Result(ZEP_STDCALL*)(Handle* app);
using OpenRepositoryFn = Result(ZEP_STDCALL*)(Handle app, const char* name, Handle* repository);
using CloseRepositoryFn = Result(ZEP_STDCALL*)(Handle* repository);
using FetchDetailFn = Result(ZEP_STDCALL*)(Handle repository, char* buffer, std::int32_t size,
                                           std::int32_t* out);
using PrepareDefaultFn = Result(ZEP_STDCALL*)(Handle app, std::int32_t one);
using GetDefaultRepositoryFn = Result(ZEP_STDCALL*)(Handle app, char* buffer31);
using ClassPropsCreateFn = Result(ZEP_STDCALL*)(Handle* list, std::int32_t count);
using ClassPropsAddFn = Result(ZEP_STDCALL*)(Handle list, const void* descriptor336);
using ClassPropsFreeFn = Result(ZEP_STDCALL*)(Handle* list);
using DeleteClassFn = Result(ZEP_STDCALL*)(Handle repository, const char* class_name);
using SetClassPropertiesFn = Result(ZEP_STDCALL*)(Handle repository, const char* class_name,
                                                  Handle list);
using ValuesCreateFn = Result(ZEP_STDCALL*)(Handle* list, std::int32_t capacity);
using ValuesAddFn = Result(ZEP_STDCALL*)(Handle list, const char* property, std::int32_t type,
                                         std::int32_t length, const void* value, std::int32_t zero);
using ValuesFreeFn = Result(ZEP_STDCALL*)(Handle* list);
using CriteriaCreateFn = Result(ZEP_STDCALL*)(Handle* list, std::int32_t capacity);
using CriteriaAddFn = Result(ZEP_STDCALL*)(Handle list, const char* property, std::int32_t type,
                                           std::int32_t length, const void* value,
                                           std::int32_t zero, std::int32_t one);
using CriteriaClearFn = Result(ZEP_STDCALL*)(Handle list);
using CriteriaFreeFn = Result(ZEP_STDCALL*)(Handle* list);
using CreateObjectFn = Result(ZEP_STDCALL*)(Handle repository, const char* class_name,
                                            Handle values);
using DeleteObjectsFn = Result(ZEP_STDCALL*)(Handle repository, const char* class_name,
                                             Handle criteria, std::int32_t* count);
using UpdateObjectsFn = Result(ZEP_STDCALL*)(Handle repository, const char* class_name,
                                             Handle criteria, Handle values, std::int32_t* count);
// property_list: 0 for all properties, else comma-separated names ("uuid,child_uuid,child_class").
using QueryObjectsFn = Result(ZEP_STDCALL*)(Handle repository, const char* class_name,
                                            Handle criteria, const char* property_list,
                                            std::int32_t zero, Handle* result, std::int32_t* count,
                                            std::int32_t zero2, std::int32_t* extra);
using NextObjectFn = Result(ZEP_STDCALL*)(Handle result, Handle* object, std::int32_t* row);
using FreeResultFn = Result(ZEP_STDCALL*)(Handle* result);
using ColumnValuesFn = Result(ZEP_STDCALL*)(Handle result, const char* property, std::int32_t* type,
                                            std::int32_t* length, const std::uint8_t** values,
                                            const std::uint8_t** nulls, std::int32_t* count);
using GetPropertyFn = Result(ZEP_STDCALL*)(Handle object, const char* property, std::int32_t* type,
                                           std::int32_t* length, const void** value,
                                           std::uint8_t* flag);
using ValueTextFn = Result(ZEP_STDCALL*)(const void* value, std::int32_t size, char* buffer);
using ValueUuidFn = Result(ZEP_STDCALL*)(const void* value, std::uint8_t* buffer16);
using ValueIntFn = Result(ZEP_STDCALL*)(const void* value, std::int32_t* out);
using SubscribeFn = Result(ZEP_STDCALL*)(Handle repository, std::int32_t kind);
using UnsubscribeFn = Result(ZEP_STDCALL*)(Handle repository, std::int32_t kind);
using NotifyWindowFn = Result(ZEP_STDCALL*)(Handle repository, WindowHandle window,
                                            std::uint32_t message);
using StopNotifyFn = Result(ZEP_STDCALL*)(Handle repository);
using DecodeNotificationFn = Result(ZEP_STDCALL*)(Handle app, LParam notification,
                                                  char* repository32, std::uint8_t* uuid16,
                                                  char* class32);
using ReleaseNotificationFn = Result(ZEP_STDCALL*)(Handle app, LParam* notification);
}

// One entry per operation; ordinals as the client library exports them.
struct Library {
  RegisterApplicationFn register_application = nullptr;     // 1
  EndApplicationFn end_application = nullptr;               // 2
  OpenRepositoryFn open_repository = nullptr;               // 3
  CloseRepositoryFn close_repository = nullptr;             // 4
  FetchDetailFn fetch_detail = nullptr;                     // 5
  PrepareDefaultFn prepare_default = nullptr;               // 6
  GetDefaultRepositoryFn get_default_repository = nullptr;  // 7
  ClassPropsCreateFn class_props_create = nullptr;          // 9
  ClassPropsAddFn class_props_add = nullptr;                // 10
  ClassPropsFreeFn class_props_free = nullptr;              // 12
  DeleteClassFn delete_class = nullptr;                     // 25
  SetClassPropertiesFn set_class_properties = nullptr;      // 26
  ValuesCreateFn values_create = nullptr;                   // 36
  ValuesAddFn values_add = nullptr;                         // 37
  ValuesFreeFn values_free = nullptr;                       // 39
  CreateObjectFn create_object = nullptr;                   // 40
  CriteriaCreateFn criteria_create = nullptr;               // 41
  CriteriaAddFn criteria_add = nullptr;                     // 42
  CriteriaClearFn criteria_clear = nullptr;                 // 43
  CriteriaFreeFn criteria_free = nullptr;                   // 44
  DeleteObjectsFn delete_objects = nullptr;                 // 45
  UpdateObjectsFn update_objects = nullptr;                 // 46
  QueryObjectsFn query_objects = nullptr;                   // 47
  FreeResultFn free_result = nullptr;                       // 48
  ColumnValuesFn column_values = nullptr;                   // 49
  NextObjectFn next_object = nullptr;                       // 51
  GetPropertyFn get_property = nullptr;                     // 53
  ValueTextFn value_text = nullptr;                         // 55
  ValueUuidFn value_uuid = nullptr;                         // 60
  ValueIntFn value_int = nullptr;                           // 61
  SubscribeFn subscribe = nullptr;                          // 71
  UnsubscribeFn unsubscribe = nullptr;                      // 72
  StopNotifyFn stop_notify = nullptr;                       // 75
  DecodeNotificationFn decode_notification = nullptr;       // 76
  ReleaseNotificationFn release_notification = nullptr;     // 77
  NotifyWindowFn notify_window = nullptr;                   // 78
};

// The ordinals, in the order of the Library members.
inline constexpr std::uint16_t kOrdinals[] = {1,  2,  3,  4,  5,  6,  7,  9,  10, 12, 25, 26,
                                              36, 37, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                              49, 51, 53, 55, 60, 61, 71, 72, 75, 76, 77, 78};

// Name of the exported symbol for an ordinal where the platform binds by name
// (shared objects): "ordinal_47" and so on.
inline constexpr const char* kOrdinalSymbolPrefix = "ordinal_";

}  // namespace zep::wv
