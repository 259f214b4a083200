// The embedded repository behind the client library's function table: applications,
// open repositories, lists, result lists, objects and notifications, each under a
// 32-bit handle. Every operation has the signature of its table entry.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/abi.h"
#include "repository/wv_library.h"
#include "standins/worldview/knobs.h"
#include "standins/worldview/store.h"

namespace zep::worldview {

using wv::Handle;
using wv::Result;

// What the engine needs from its surroundings.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // The folder of the repository files and of the knobs file.
  virtual std::string Folder() = 0;
  virtual std::string DefaultRepositoryName() = 0;
  virtual bool Post(platform::WindowHandle window, std::uint32_t message, platform::WParam wparam,
                    platform::LParam lparam) = 0;
};

// The default repository's name when no setting names one.
inline constexpr const char* kDefaultRepositoryName = "TNGREP";
// Kind of the notification posted for a created object.
inline constexpr std::int32_t kNotifyObjectCreated = 2;
// Notifications posted but not yet released; beyond this none are posted (a window that
// never releases them must not exhaust the process).
inline constexpr std::size_t kMaxOutstandingNotifications = 65536;

// How often a repository with a registered window is read for objects that other
// processes created.
inline constexpr std::chrono::milliseconds kWatchInterval{100};

class Engine {
 public:
  explicit Engine(EngineHost* host);
  ~Engine();
  // Ends the thread that watches for other processes' creations (also at destruction).
  void StopWatching();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Knobs& knobs() { return knobs_; }
  // The store behind an open repository handle (tests, tools); null for another handle.
  std::shared_ptr<Store> StoreOf(Handle repository);
  std::size_t OutstandingNotifications();

  Result RegisterApplication(const char* app_id, Handle* app, std::int32_t reserved);
  Result EndApplication(Handle* app);
  Result OpenRepository(Handle app, const char* name, Handle* repository);
  Result CloseRepository(Handle* repository);
  Result FetchDetail(Handle repository, char* buffer, std::int32_t size, std::int32_t* out);
  Result PrepareDefault(Handle app, std::int32_t one);
  Result GetDefaultRepository(Handle app, char* buffer31);
  Result ClassPropsCreate(Handle* list, std::int32_t count);
  Result ClassPropsAdd(Handle list, const void* descriptor336);
  Result ClassPropsFree(Handle* list);
  Result DeleteClass(Handle repository, const char* class_name);
  Result SetClassProperties(Handle repository, const char* class_name, Handle list);
  Result ValuesCreate(Handle* list, std::int32_t capacity);
  Result ValuesAdd(Handle list, const char* property, std::int32_t type, std::int32_t length,
                   const void* value, std::int32_t zero);
  Result ValuesFree(Handle* list);
  Result CriteriaCreate(Handle* list, std::int32_t capacity);
  Result CriteriaAdd(Handle list, const char* property, std::int32_t type, std::int32_t length,
                     const void* value, std::int32_t zero, std::int32_t one);
  Result CriteriaClear(Handle list);
  Result CriteriaFree(Handle* list);
  Result CreateObject(Handle repository, const char* class_name, Handle values);
  Result DeleteObjects(Handle repository, const char* class_name, Handle criteria,
                       std::int32_t* count);
  Result UpdateObjects(Handle repository, const char* class_name, Handle criteria, Handle values,
                       std::int32_t* count);
  Result QueryObjects(Handle repository, const char* class_name, Handle criteria,
                      const char* property_list, std::int32_t zero, Handle* result,
                      std::int32_t* count, std::int32_t zero2, std::int32_t* extra);
  Result NextObject(Handle result, Handle* object, std::int32_t* row);
  Result FreeResult(Handle* result);
  Result ColumnValues(Handle result, const char* property, std::int32_t* type, std::int32_t* length,
                      const std::uint8_t** values, const std::uint8_t** nulls, std::int32_t* count);
  Result GetProperty(Handle object, const char* property, std::int32_t* type, std::int32_t* length,
                     const void** value, std::uint8_t* flag);
  Result ValueText(const void* value, std::int32_t size, char* buffer);
  Result ValueUuid(const void* value, std::uint8_t* buffer16);
  Result ValueInt(const void* value, std::int32_t* out);
  Result Subscribe(Handle repository, std::int32_t kind);
  Result Unsubscribe(Handle repository, std::int32_t kind);
  Result NotifyWindow(Handle repository, platform::WindowHandle window, std::uint32_t message);
  Result StopNotify(Handle repository);
  Result DecodeNotification(Handle app, platform::LParam notification, char* repository32,
                            std::uint8_t* uuid16, char* class32);
  Result ReleaseNotification(Handle app, platform::LParam* notification);

 private:
  struct Application;
  struct Connection;
  struct ValueList;
  struct CriteriaList;
  struct ClassPropList;
  struct ResultSet;
  struct ObjectRef;
  struct Notification;
  using Entry = std::variant<std::shared_ptr<Application>, std::shared_ptr<Connection>,
                             std::shared_ptr<ValueList>, std::shared_ptr<CriteriaList>,
                             std::shared_ptr<ClassPropList>, std::shared_ptr<ResultSet>,
                             std::shared_ptr<ObjectRef>, std::shared_ptr<Notification>>;
  // The handles of every kind, in shards with a lock each: nearly every call looks one
  // up, and many make or free one, from many threads at once. Handles count up and skip
  // 0 and those in use, so a freed handle comes back only after four billion others.
  class HandleTable {
   public:
    Handle Add(const Entry& entry);
    std::optional<Entry> Find(Handle handle);
    // The handle's object when it is a T: one reference taken, under the shard's lock.
    template <typename T>
    std::shared_ptr<T> FindAs(Handle handle) {
      Shard& shard = ShardOf(handle);
      std::lock_guard<std::mutex> lock(shard.mutex);
      auto it = shard.map.find(handle);
      if (it == shard.map.end()) return nullptr;
      const auto* found = std::get_if<std::shared_ptr<T>>(&it->second);
      return found ? *found : nullptr;
    }
    // Erases the handle when keep(entry) is false; false when it is missing or kept.
    template <typename Keep>
    bool EraseUnless(Handle handle, Keep keep) {
      Shard& shard = ShardOf(handle);
      std::lock_guard<std::mutex> lock(shard.mutex);
      auto it = shard.map.find(handle);
      if (it == shard.map.end() || keep(it->second)) return false;
      shard.map.erase(it);
      return true;
    }
    bool Erase(Handle handle) {
      return EraseUnless(handle, [](const Entry&) { return false; });
    }

   private:
    struct Shard {
      std::mutex mutex;
      std::unordered_map<Handle, Entry> map;
    };
    static constexpr std::size_t kShards = 16;
    Shard& ShardOf(Handle handle) { return shards_[handle % kShards]; }
    std::array<Shard, kShards> shards_;
    std::atomic<Handle> next_{1};
  };
  struct Registration {
    Handle connection;
    Store* store;
    platform::WindowHandle window;
    std::uint32_t message;
  };
  struct Post {
    platform::WindowHandle window;
    std::uint32_t message;
    Handle notification;
  };

  template <typename T>
  std::shared_ptr<T> Get(Handle handle);
  template <typename T>
  Result Free(Handle* handle);
  Handle Add(const Entry& entry) { return handles_.Add(entry); }
  // The operation's fault knobs. The calls that reach a repository (and open one) look
  // at the knobs file first; the many small calls between them go by what the last
  // look found.
  std::optional<Result> Knob(const char* operation) {
    if (!knobs_.OperationKnobsSet()) return std::nullopt;
    return SetKnob(operation);
  }
  std::optional<Result> SetKnob(const char* operation);
  std::optional<Result> LookThenKnob(const char* operation);
  Result Fail(Result code, const std::string& detail, Connection* connection = nullptr);
  std::shared_ptr<Store> OpenStore(const std::string& name, Result* result, std::string* detail);
  void NotifyCreated(Store* store, const ObjectPtr& object);
  void Unregister(Handle connection, const std::shared_ptr<Store>& store);
  void Watch();
  // The host's folder, asked once: it does not move while the process runs.
  const std::string& Folder();
  const std::string& KnobsPath();
  // Hands the store the knobs' file settings (plain stores, no lock).
  void Configure(Store& store);

  EngineHost* host_;
  std::once_flag folder_once_;
  std::string folder_;
  std::string knobs_path_;
  Knobs knobs_;
  HandleTable handles_;
  // The window registrations and the count of notifications; never held across I/O.
  std::shared_mutex mutex_;
  std::vector<Registration> registrations_;
  std::atomic<std::size_t> registered_ = 0;  // registrations_.size(), read without the lock
  std::size_t outstanding_notifications_ = 0;
  std::mutex watch_mutex_;
  std::condition_variable watch_wakeup_;
  std::thread watcher_;
  bool stopping_ = false;
  std::mutex stores_mutex_;
  std::map<std::string, std::weak_ptr<Store>> stores_;  // by data file path
};

}  // namespace zep::worldview
