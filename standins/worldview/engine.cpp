#include "standins/worldview/engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

namespace zep::worldview {

namespace {

// Detail of the last failure on this thread, for WvFetchDetail without a repository.
thread_local std::string last_thread_detail;

// On a real repository the class definitions give every object the properties of the
// base class, and the product's installer gives "Korvane" its launch properties, each
// with a default. So a property never written on an object still reads as that default
// (a business view or a managed system has no "address_type", a host may have no
// "label", a managed system cut short has no launch parameters yet). Callers read them
// as part of every object's record; answering "no such property" would make those
// records unreadable. Queries and dumps see only what was written.
const StoredProperty* ClassDefinitionDefault(const Object& object, const std::string& folded) {
  struct Default {
    const char* folded_class;  // null: the base class, every object has it
    StoredProperty property;
  };
  // Never destroyed: threads of a process that ends without stopping them may still
  // be reading them.
  static const std::vector<Default>* defaults = new std::vector<Default>{
      {nullptr, StoredProperty::Make("address_type", Value::Integer(0))},
      {nullptr, StoredProperty::Make("label", Value::Text(""))},
      {"korvane", StoredProperty::Make("Launch_WParam", Value::Integer(0))},
      {"korvane", StoredProperty::Make("Launch_LParam", Value::Integer(0))},
  };
  for (const Default& entry : *defaults) {
    if (entry.property.folded() != folded) continue;
    if (entry.folded_class == nullptr || Fold(object.class_name()) == entry.folded_class)
      return &entry.property;
  }
  return nullptr;
}

// Layout of the 336-byte class property descriptor: name in bytes 2 to 35, type at 36, size at 40,
// value from 48 to 315, owner from 316 to 335. The bytes between these fields are not read.
constexpr std::size_t kDescriptorNameOffset = 2;
constexpr std::size_t kDescriptorNameSize = 34;
constexpr std::size_t kDescriptorTypeOffset = 36;
constexpr std::size_t kDescriptorSizeOffset = 40;
constexpr std::size_t kDescriptorValueOffset = 48;
constexpr std::size_t kDescriptorOwnerOffset = 316;
constexpr std::size_t kDescriptorOwnerSize = 20;
// The value field runs up to the owner field: 316 - 48 = 268 bytes, so a text value has at most
// 267 characters and its terminator.
constexpr std::size_t kDescriptorValueArea = kDescriptorOwnerOffset - kDescriptorValueOffset;
// Thirty characters and a terminator fill the 31-byte buffer that GetDefaultRepository writes to.
constexpr std::size_t kDefaultNameMax = 30;
// Thirty-one characters and a terminator fill the 32-byte buffers that DecodeNotification writes
// to.
constexpr std::size_t kNotificationTextMax = 31;

// Builds the number byte by byte, lowest byte first, so the pointer needs no alignment and the
// host's byte order does not matter. The bytes 2C 01 00 00 give 300. The sum is unsigned because
// the top byte may reach the sign bit.
std::int32_t ReadI32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}

// Text of a fixed-size field that must hold its terminator.
std::optional<std::string> FieldText(const std::uint8_t* p, std::size_t size) {
  // The search is bounded by the field, so a field without a terminator is refused instead of
  // running on into the next one. A 34-byte name field thus holds at most 33 characters.
  const void* nul = std::memchr(p, '\0', size);
  if (nul == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), static_cast<const std::uint8_t*>(nul) - p);
}

// The caller must hand over all 336 bytes, since no length comes with the pointer. Everything is
// copied out, so the descriptor may go away afterwards.
std::optional<ClassProperty> ParseDescriptor(const std::uint8_t* d) {
  auto name = FieldText(d + kDescriptorNameOffset, kDescriptorNameSize);
  auto owner = FieldText(d + kDescriptorOwnerOffset, kDescriptorOwnerSize);
  if (!name || !owner || !IsValidName(*name)) return std::nullopt;
  std::int32_t type = ReadI32(d + kDescriptorTypeOffset);
  std::int32_t size = ReadI32(d + kDescriptorSizeOffset);
  const std::uint8_t* value = d + kDescriptorValueOffset;
  ClassProperty p;
  p.name = *name;
  p.owner = *owner;
  // A text is measured by its terminator, and the descriptor's size field is not consulted for it.
  if (type == wv::kTypeText) {
    auto text = FieldText(value, kDescriptorValueArea);
    if (!text) return std::nullopt;
    p.value = Value::Text(*text);
  } else if ((type == wv::kTypeInteger && size == 4) || (type == wv::kTypeUuid && size == 16)) {
    // Integers and uuids are kept as their raw bytes. The explicit size matters because zero bytes
    // inside them would otherwise end the string early.
    p.value = Value{type, std::string(reinterpret_cast<const char*>(value), size)};
  } else {
    // Any other pairing of type and size is refused, such as an integer that claims 8 bytes.
    return std::nullopt;
  }
  return p;
}

// A comma-separated property list: names, blanks around them ignored.
std::optional<std::vector<std::string>> ParsePropertyList(const char* text) {
  // " Label , address_type" gives "label" and "address_type". The names come back folded because
  // lookups in a result set compare folded names.
  std::vector<std::string> names;
  std::string_view rest(text);
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma the position is npos, and substr then takes all that is left, which handles
    // the last name.
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // One invalid name refuses the whole list, so a query does not run with part of what was asked
    // for.
    if (!IsValidName(item)) return std::nullopt;
    names.push_back(Fold(item));
    // The last item must leave the loop before the next line: npos + 1 wraps to 0, and the same
    // item would be parsed again without end.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return names;
}

// Cuts the text to fit and ends it with a terminator: "no buffer" into 8 bytes gives "no buff".
// The size must be at least 1, because size - 1 is turned into an unsigned count and a size of 0
// would become a huge one.
void CopyOut(const std::string& text, char* buffer, std::int32_t size) {
  auto n = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

// Stands for a registration. Later calls check just that the application handle leads to one of
// these.
struct Engine::Application {
  std::string id;
};

// One open of a repository. Several connections may share a store, but each has its own failure
// detail and subscriptions, which its mutex guards. The app and store fields are set before the
// handle is handed out and then stay as they are, so they are read without the lock.
struct Engine::Connection {
  Handle app = 0;
  std::shared_ptr<Store> store;
  std::mutex mutex;
  std::string detail;
  std::set<std::int32_t> subscriptions;
};

// Names and values for a create or an update. Those calls copy the list under its mutex, so one
// list can serve several calls and change between them.
struct Engine::ValueList {
  std::mutex mutex;
  PropertyList values;
};

// Equality conditions with folded names, copied by each query, update or delete that uses them.
struct Engine::CriteriaList {
  std::mutex mutex;
  std::vector<Criterion> criteria;
};

// Parsed descriptors in the order they were added, copied by SetClassProperties.
struct Engine::ClassPropList {
  std::mutex mutex;
  std::vector<ClassProperty> properties;
};

struct Engine::ResultSet {
  struct Column {
    std::int32_t type = wv::kTypeText;
    std::int32_t length = 1;
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> nulls;
  };
  // Set before the set's handle is given out and never changed: read with no lock.
  std::vector<ObjectPtr> rows;
  bool restricted = false;
  std::vector<std::string> selected;  // folded names, when restricted
  std::mutex mutex;                   // for the rest
  std::size_t cursor = 0;
  // Handles that NextObject gave out for these rows. FreeResult takes them out of the handle
  // table, so callers need not free them one by one.
  std::vector<Handle> objects;
  std::map<std::string, Column> columns;  // built on demand, kept until freed

  // The flag is needed beside the list to tell a query without a property list, where every name
  // passes, from one that named its properties.
  bool Selects(const std::string& folded) const {
    return !restricted || std::find(selected.begin(), selected.end(), folded) != selected.end();
  }
};

// A row seen through its own handle. Holding the result set keeps the row in memory for a call
// that is still running when another thread frees the result.
struct Engine::ObjectRef {
  std::shared_ptr<ResultSet> result;
  std::size_t row = 0;
};

// A copy of what the receiver will ask for, so decoding still works after the connection is closed
// or the object deleted.
struct Engine::Notification {
  std::string repository;
  Uuid uuid{};
  std::string class_name;
};

Engine::Engine(EngineHost* host) : host_(host) {
  std::vector<std::string> problems;
  // Nothing in the processes that load the library changes their environment.
  if (const char* variable = std::getenv(kKnobsVariable))  // NOLINT(concurrency-mt-unsafe)
    knobs_.Apply(variable, kKnobsVariable, &problems);
  for (const std::string& problem : problems) std::cerr << problem << '\n';
}

// The watcher uses this object's members, so it must have ended before they are destroyed.
// Destroying a thread that is still joinable would also end the process.
Engine::~Engine() { StopWatching(); }

void Engine::StopWatching() {
  {
    // Setting the flag under the mutex keeps the wakeup from being lost between the watcher's
    // check of the flag and its going to sleep. The flag stays set, so NotifyWindow starts no new
    // watcher afterwards.
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_wakeup_.notify_all();
  // Joined without the lock, because the watcher must take watch_mutex_ again to leave its wait. A
  // second call finds nothing to join.
  if (watcher_.joinable()) watcher_.join();
}

// Objects that other processes create reach this process through the repository file;
// while a window listens, the file is read for them now and then, and each is notified
// as a creation here would be.
void Engine::Watch() {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!stopping_) {
    watch_wakeup_.wait_for(lock, kWatchInterval, [&] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    std::vector<std::shared_ptr<Store>> stores;
    {
      std::lock_guard<std::shared_mutex> table(mutex_);
      for (const Registration& g : registrations_) {
        auto entry = handles_.Find(g.connection);
        if (!entry) continue;
        auto* connection = std::get_if<std::shared_ptr<Connection>>(&*entry);
        if (connection &&
            std::find(stores.begin(), stores.end(), (*connection)->store) == stores.end())
          stores.push_back((*connection)->store);
      }
    }
    for (const auto& store : stores) {
      std::string detail;
      for (const ObjectPtr& object : store->TakeForeignCreations(&detail))
        NotifyCreated(store.get(), object);
    }
    lock.lock();
  }
}

void Engine::Unregister(Handle connection, const std::shared_ptr<Store>& store) {
  bool listened = false;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    std::erase_if(registrations_,
                  [&](const Registration& g) { return g.connection == connection; });
    listened = std::any_of(registrations_.begin(), registrations_.end(),
                           [&](const Registration& g) { return g.store == store.get(); });
    registered_.store(registrations_.size(), std::memory_order_relaxed);
  }
  if (!listened) {
    std::string detail;
    store->Watch(false, &detail);
  }
}

template <typename T>
std::shared_ptr<T> Engine::Get(Handle handle) {
  if (handle == 0) return nullptr;
  return handles_.FindAs<T>(handle);
}

template <typename T>
Result Engine::Free(Handle* handle) {
  if (handle == nullptr) return Fail(kInvalidArgument, "no handle address");
  if (*handle == 0 || !handles_.EraseUnless(*handle, [](const Entry& entry) {
        return !std::holds_alternative<std::shared_ptr<T>>(entry);
      })) {
    last_thread_detail = "invalid handle";
    return kInvalidHandle;
  }
  *handle = 0;
  return wv::kOk;
}

Handle Engine::HandleTable::Add(const Entry& entry) {
  while (true) {
    Handle h = next_.fetch_add(1, std::memory_order_relaxed);
    if (h == 0) continue;
    Shard& shard = ShardOf(h);
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.map.emplace(h, entry).second) return h;
  }
}

std::optional<Engine::Entry> Engine::HandleTable::Find(Handle handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.map.find(handle);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

std::optional<Result> Engine::SetKnob(const char* operation) {
  // A slow repository, made so before the call takes any lock.
  if (const auto delay = knobs_.Delay(operation)) std::this_thread::sleep_for(*delay);
  auto code = knobs_.Failure(operation);
  if (code) last_thread_detail = std::string(operation) + " failed by a fault knob";
  return code;
}

std::optional<Result> Engine::LookThenKnob(const char* operation) {
  knobs_.Poll(KnobsPath());
  return Knob(operation);
}

const std::string& Engine::Folder() {
  std::call_once(folder_once_, [this] {
    folder_ = host_->Folder();
    knobs_path_ = folder_ + "/" + kKnobsFileName;
  });
  return folder_;
}

const std::string& Engine::KnobsPath() {
  Folder();
  return knobs_path_;
}

void Engine::Configure(Store& store) {
  store.SetSyncMode(knobs_.sync_mode());
  store.SetCompactionThreshold(knobs_.compact_after());
}

// Records the reason for the thread and, when a connection is given, for FetchDetail on that
// connection. It locks the connection's mutex, so it must not be called with that mutex held.
Result Engine::Fail(Result code, const std::string& detail, Connection* connection) {
  last_thread_detail = detail;
  if (connection != nullptr) {
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->detail = detail;
  }
  return code;
}

// The result shares ownership of the store, which therefore outlives a close of the repository
// while the caller holds it. An invalid handle gives null.
std::shared_ptr<Store> Engine::StoreOf(Handle repository) {
  auto connection = Get<Connection>(repository);
  return connection ? connection->store : nullptr;
}

std::size_t Engine::OutstandingNotifications() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return outstanding_notifications_;
}

// --- applications and repositories -------------------------------------------------

Result Engine::RegisterApplication(const char* app_id, Handle* app, std::int32_t reserved) {
  if (app == nullptr) return Fail(kInvalidArgument, "no application address");
  *app = 0;
  if (auto code = LookThenKnob("register_application")) return *code;
  if (app_id == nullptr || *app_id == '\0' || std::strlen(app_id) > 255)
    return Fail(kInvalidArgument, "invalid application id");
  if (reserved != 0) return Fail(kUnsupported, "the reserved argument must be 0");
  auto application = std::make_shared<Application>();
  application->id = app_id;
  *app = Add(application);
  return wv::kOk;
}

Result Engine::EndApplication(Handle* app) {
  if (auto code = Knob("end_application")) return *code;
  // Removes just the application's own handle. Repositories opened with it stay open until they
  // are closed.
  return Free<Application>(app);
}

std::shared_ptr<Store> Engine::OpenStore(const std::string& name, Result* result,
                                         std::string* detail) {
  const std::string& folder = Folder();
  std::string path = Store::DataPath(folder, name);
  std::lock_guard<std::mutex> lock(stores_mutex_);
  if (auto existing = stores_[path].lock()) {
    *result = wv::kOk;
    return existing;
  }
  auto store = Store::Open(folder, name, result, detail);
  if (store) stores_[path] = store;
  return store;
}

Result Engine::OpenRepository(Handle app, const char* name, Handle* repository) {
  if (repository == nullptr) return Fail(kInvalidArgument, "no repository address");
  *repository = 0;
  if (auto code = LookThenKnob("open_repository")) return *code;
  if (!Get<Application>(app)) return Fail(kInvalidHandle, "invalid application handle");
  if (name == nullptr || !Store::IsValidRepositoryName(name))
    return Fail(kInvalidArgument, std::string("invalid repository name: ") + kRepositoryNameRule);
  Result result = wv::kOk;
  std::string detail;
  auto store = OpenStore(name, &result, &detail);
  if (!store) return Fail(result, detail);
  auto connection = std::make_shared<Connection>();
  connection->app = app;
  connection->store = std::move(store);
  *repository = Add(connection);
  return wv::kOk;
}

Result Engine::CloseRepository(Handle* repository) {
  if (auto code = Knob("close_repository")) return *code;
  if (repository == nullptr) return Fail(kInvalidArgument, "no repository address");
  // Free sets the caller's variable to 0, so the number is kept for Unregister, which finds
  // registrations by it.
  Handle closing = *repository;
  // The connection is held past Free because its store is needed afterwards. If the handle is
  // invalid, Free fails and the null pointer is not used.
  auto connection = Get<Connection>(closing);
  Result r = Free<Connection>(repository);
  if (r == wv::kOk) Unregister(closing, connection->store);
  return r;
}

Result Engine::FetchDetail(Handle repository, char* buffer, std::int32_t size, std::int32_t* out) {
  if (auto code = Knob("fetch_detail")) return *code;
  // Returns without Fail, which would replace the very detail the caller is trying to read.
  if (buffer == nullptr || size <= 0) return kInvalidArgument;
  std::string detail;
  if (repository == 0) {
    // Handle 0 reads the last failure of the calling thread; a failure on another thread does not
    // show here.
    detail = last_thread_detail;
  } else if (auto connection = Get<Connection>(repository)) {
    std::lock_guard<std::mutex> lock(connection->mutex);
    // Successful calls do not clear the detail, so it describes the connection's last recorded
    // failure and means something just after a failed call.
    detail = connection->detail;
  } else {
    // The reason goes straight into the buffer and is not recorded, so the thread's earlier detail
    // remains.
    CopyOut("invalid repository handle", buffer, size);
    return kInvalidHandle;
  }
  CopyOut(detail, buffer, size);
  // Reports the full length even when the text was cut: a detail of 50 characters read into 20
  // bytes copies 19 and reports 50.
  if (out) *out = static_cast<std::int32_t>(detail.size());
  return wv::kOk;
}

Result Engine::PrepareDefault(Handle app, std::int32_t /*one*/) {
  if (auto code = LookThenKnob("prepare_default")) return *code;
  if (!Get<Application>(app)) return Fail(kInvalidHandle, "invalid application handle");
  std::string name = host_->DefaultRepositoryName();
  if (name.size() > kDefaultNameMax || !Store::IsValidRepositoryName(name))
    return Fail(kNameTooLong, "the default repository name \"" + name + "\" is not usable");
  std::string detail;
  Result r = Store::CreateFile(Folder(), name, &detail);
  if (r == kRepositoryExists) return wv::kOk;
  return r == wv::kOk ? r : Fail(r, detail);
}

Result Engine::GetDefaultRepository(Handle app, char* buffer31) {
  if (buffer31 == nullptr) return Fail(kInvalidArgument, "no buffer");
  // Emptied before the other checks, so a failed call leaves an empty string and not old contents.
  buffer31[0] = '\0';
  if (auto code = Knob("get_default_repository")) return *code;
  if (!Get<Application>(app)) return Fail(kInvalidHandle, "invalid application handle");
  std::string name = host_->DefaultRepositoryName();
  if (name.size() > kDefaultNameMax || !Store::IsValidRepositoryName(name))
    return Fail(kNameTooLong, "the default repository name \"" + name + "\" is not usable");
  CopyOut(name, buffer31, static_cast<std::int32_t>(kDefaultNameMax + 1));
  return wv::kOk;
}

// --- class-level properties ---------------------------------------------------------

Result Engine::ClassPropsCreate(Handle* list, std::int32_t count) {
  if (list == nullptr) return Fail(kInvalidArgument, "no list address");
  *list = 0;
  if (auto code = Knob("class_props_create")) return *code;
  if (count < 0) return Fail(kInvalidArgument, "negative count");
  *list = Add(std::make_shared<ClassPropList>());
  return wv::kOk;
}

Result Engine::ClassPropsAdd(Handle list, const void* descriptor336) {
  if (auto code = Knob("class_props_add")) return *code;
  auto props = Get<ClassPropList>(list);
  if (!props) return Fail(kInvalidHandle, "invalid class property list");
  if (descriptor336 == nullptr) return Fail(kInvalidArgument, "no descriptor");
  // Parsed before the list is locked and added only if whole, so a bad descriptor leaves the list
  // as it was.
  auto parsed = ParseDescriptor(static_cast<const std::uint8_t*>(descriptor336));
  if (!parsed) return Fail(kInvalidArgument, "invalid class property descriptor");
  std::lock_guard<std::mutex> lock(props->mutex);
  props->properties.push_back(std::move(*parsed));
  return wv::kOk;
}

Result Engine::ClassPropsFree(Handle* list) {
  if (auto code = Knob("class_props_free")) return *code;
  return Free<ClassPropList>(list);
}

Result Engine::DeleteClass(Handle repository, const char* class_name) {
  if (auto code = LookThenKnob("delete_class")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  if (class_name == nullptr) return Fail(kInvalidArgument, "no class", connection.get());
  std::string detail;
  Result r = connection->store->DeleteClass(class_name, &detail);
  return r == wv::kOk ? r : Fail(r, detail, connection.get());
}

Result Engine::SetClassProperties(Handle repository, const char* class_name, Handle list) {
  if (auto code = LookThenKnob("set_class_properties")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  auto props = Get<ClassPropList>(list);
  if (!props) return Fail(kInvalidHandle, "invalid class property list", connection.get());
  if (class_name == nullptr) return Fail(kInvalidArgument, "no class", connection.get());
  std::vector<ClassProperty> copy;
  {
    std::lock_guard<std::mutex> lock(props->mutex);
    copy = props->properties;
  }
  Configure(*connection->store);
  std::string detail;
  Result r = connection->store->SetClassProperties(class_name, copy, &detail);
  return r == wv::kOk ? r : Fail(r, detail, connection.get());
}

// --- value and criteria lists -------------------------------------------------------

Result Engine::ValuesCreate(Handle* list, std::int32_t capacity) {
  if (list == nullptr) return Fail(kInvalidArgument, "no list address");
  *list = 0;
  if (auto code = Knob("values_create")) return *code;
  // The capacity is a hint: lists grow as values are added.
  if (capacity < 0) return Fail(kInvalidArgument, "negative capacity");
  *list = Add(std::make_shared<ValueList>());
  return wv::kOk;
}

Result Engine::ValuesAdd(Handle list, const char* property, std::int32_t type, std::int32_t length,
                         const void* value, std::int32_t zero) {
  if (auto code = Knob("values_add")) return *code;
  auto values = Get<ValueList>(list);
  if (!values) return Fail(kInvalidHandle, "invalid value list");
  if (zero != 0) return Fail(kUnsupported, "the last argument must be 0");
  if (property == nullptr || !IsValidName(property))
    return Fail(kInvalidArgument, "invalid property name");
  // The caller's bytes are turned into a value at once, before the list is locked; a type, length
  // or pointer that cannot be converted leaves the list unchanged.
  auto v = ValueFromCaller(type, length, value);
  if (!v) return Fail(kInvalidArgument, std::string("invalid value for ") + property);
  std::lock_guard<std::mutex> lock(values->mutex);
  // The name is kept as the caller wrote it, unlike in a criterion. Adding a name twice puts both
  // entries in the list.
  values->values.emplace_back(property, std::move(*v));
  return wv::kOk;
}

Result Engine::ValuesFree(Handle* list) {
  if (auto code = Knob("values_free")) return *code;
  return Free<ValueList>(list);
}

Result Engine::CriteriaCreate(Handle* list, std::int32_t capacity) {
  if (list == nullptr) return Fail(kInvalidArgument, "no list address");
  *list = 0;
  if (auto code = Knob("criteria_create")) return *code;
  if (capacity < 0) return Fail(kInvalidArgument, "negative capacity");
  *list = Add(std::make_shared<CriteriaList>());
  return wv::kOk;
}

Result Engine::CriteriaAdd(Handle list, const char* property, std::int32_t type,
                           std::int32_t length, const void* value, std::int32_t zero,
                           std::int32_t one) {
  if (auto code = Knob("criteria_add")) return *code;
  auto criteria = Get<CriteriaList>(list);
  if (!criteria) return Fail(kInvalidHandle, "invalid criteria list");
  // Only equality joined by "and" is supported; other operators are refused rather
  // than silently taken for equality.
  if (zero != 0 || one != 1) return Fail(kUnsupported, "only equality criteria are supported");
  if (property == nullptr || !IsValidName(property))
    return Fail(kInvalidArgument, "invalid property name");
  auto v = ValueFromCaller(type, length, value);
  if (!v) return Fail(kInvalidArgument, std::string("invalid value for ") + property);
  std::lock_guard<std::mutex> lock(criteria->mutex);
  // Folded when added, so matching does not depend on how the caller wrote the name.
  criteria->criteria.push_back(Criterion{Fold(property), std::move(*v)});
  return wv::kOk;
}

Result Engine::CriteriaClear(Handle list) {
  if (auto code = Knob("criteria_clear")) return *code;
  auto criteria = Get<CriteriaList>(list);
  if (!criteria) return Fail(kInvalidHandle, "invalid criteria list");
  std::lock_guard<std::mutex> lock(criteria->mutex);
  // Empties the list but keeps its handle, so it can be filled again for the next query. Calls
  // already running have their own copy.
  criteria->criteria.clear();
  return wv::kOk;
}

Result Engine::CriteriaFree(Handle* list) {
  if (auto code = Knob("criteria_free")) return *code;
  return Free<CriteriaList>(list);
}

// --- objects ---------------------------------------------------------------------

namespace {

template <typename List>
auto CopyCriteria(const std::shared_ptr<List>& list) {
  // Copying under the lock lets the store run its search without it, so a slow search does not
  // block changes to the list.
  std::lock_guard<std::mutex> lock(list->mutex);
  return list->criteria;
}

}  // namespace

Result Engine::CreateObject(Handle repository, const char* class_name, Handle values) {
  if (auto code = LookThenKnob("create_object")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  auto list = Get<ValueList>(values);
  if (!list) return Fail(kInvalidHandle, "invalid value list", connection.get());
  if (class_name == nullptr) return Fail(kInvalidArgument, "no class", connection.get());
  NewObject object;
  object.class_name = class_name;
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    object.values = list->values;
  }
  Configure(*connection->store);
  std::string detail;
  ObjectPtr created;
  Result r = connection->store->CreateObject(object, &created, &detail);
  if (r != wv::kOk) return Fail(r, detail, connection.get());
  NotifyCreated(connection->store.get(), created);
  return wv::kOk;
}

void Engine::NotifyCreated(Store* store, const ObjectPtr& object) {
  // Most processes register no window: their creations take no lock here.
  if (registered_.load(std::memory_order_relaxed) == 0) return;
  std::vector<Post> posts;
  std::string repository = store->name();
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    for (const Registration& g : registrations_) {
      if (g.store != store) continue;
      if (outstanding_notifications_ >= kMaxOutstandingNotifications) break;
      auto n = std::make_shared<Notification>();
      n->repository = repository;
      n->uuid = object->uuid();
      n->class_name = object->class_name();
      posts.push_back(Post{g.window, g.message, Add(n)});
      ++outstanding_notifications_;
    }
  }
  // Posted without any lock held: the window's thread may be inside this library.
  for (const Post& p : posts) {
    if (host_->Post(p.window, p.message, static_cast<platform::WParam>(kNotifyObjectCreated),
                    static_cast<platform::LParam>(p.notification)))
      continue;
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (handles_.Erase(p.notification)) --outstanding_notifications_;
  }
}

Result Engine::DeleteObjects(Handle repository, const char* class_name, Handle criteria,
                             std::int32_t* count) {
  if (count) *count = 0;
  if (auto code = LookThenKnob("delete_objects")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  if (class_name == nullptr || !IsValidName(class_name))
    return Fail(kInvalidArgument, "invalid class", connection.get());
  std::vector<Criterion> selection;
  if (criteria != 0) {
    auto list = Get<CriteriaList>(criteria);
    if (!list) return Fail(kInvalidHandle, "invalid criteria list", connection.get());
    selection = CopyCriteria(list);
  }
  Configure(*connection->store);
  std::string detail;
  Result r = connection->store->DeleteObjects(class_name, selection, count, &detail);
  return r == wv::kOk ? r : Fail(r, detail, connection.get());
}

Result Engine::UpdateObjects(Handle repository, const char* class_name, Handle criteria,
                             Handle values, std::int32_t* count) {
  if (count) *count = 0;
  if (auto code = LookThenKnob("update_objects")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  if (class_name == nullptr || !IsValidName(class_name))
    return Fail(kInvalidArgument, "invalid class", connection.get());
  auto list = Get<ValueList>(values);
  if (!list) return Fail(kInvalidHandle, "invalid value list", connection.get());
  std::vector<Criterion> selection;
  if (criteria != 0) {
    auto c = Get<CriteriaList>(criteria);
    if (!c) return Fail(kInvalidHandle, "invalid criteria list", connection.get());
    selection = CopyCriteria(c);
  }
  PropertyList assigned;
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    assigned = list->values;
  }
  Configure(*connection->store);
  std::string detail;
  Result r = connection->store->UpdateObjects(class_name, selection, assigned, count, &detail);
  return r == wv::kOk ? r : Fail(r, detail, connection.get());
}

Result Engine::QueryObjects(Handle repository, const char* class_name, Handle criteria,
                            const char* property_list, std::int32_t zero, Handle* result,
                            std::int32_t* count, std::int32_t zero2, std::int32_t* extra) {
  if (result == nullptr) return Fail(kInvalidArgument, "no result address");
  *result = 0;
  if (count) *count = 0;
  if (extra) *extra = 0;
  if (auto code = LookThenKnob("query_objects")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  if (auto busy = knobs_.QueryBusy()) return Fail(*busy, "repository busy", connection.get());
  if (zero != 0 || zero2 != 0)
    return Fail(kUnsupported, "unsupported query options", connection.get());
  std::string cls = class_name ? class_name : "";
  if (!cls.empty() && !IsValidName(cls))
    return Fail(kInvalidArgument, "invalid class", connection.get());
  auto set = std::make_shared<ResultSet>();
  if (property_list != nullptr && *property_list != '\0') {
    auto names = ParsePropertyList(property_list);
    if (!names) return Fail(kInvalidArgument, "invalid property list", connection.get());
    set->restricted = true;
    set->selected = std::move(*names);
  }
  std::vector<Criterion> selection;
  if (criteria != 0) {
    auto list = Get<CriteriaList>(criteria);
    if (!list) return Fail(kInvalidHandle, "invalid criteria list", connection.get());
    selection = CopyCriteria(list);
  }
  std::string detail;
  Result r = connection->store->Query(cls, selection, &set->rows, &detail);
  if (r != wv::kOk) return Fail(r, detail, connection.get());
  if (count) *count = static_cast<std::int32_t>(set->rows.size());
  *result = Add(set);
  return wv::kOk;
}

Result Engine::NextObject(Handle result, Handle* object, std::int32_t* row) {
  if (object) *object = 0;
  if (auto code = Knob("next_object")) return *code;
  auto set = Get<ResultSet>(result);
  if (!set) return Fail(kInvalidHandle, "invalid result list");
  // One hold of the set's lock for the step and the handle's note; handles are taken
  // inside it (never the other way round).
  std::lock_guard<std::mutex> lock(set->mutex);
  if (set->cursor >= set->rows.size()) return wv::kEndOfList;
  const std::size_t index = set->cursor++;
  auto ref = std::make_shared<ObjectRef>();
  ref->result = set;
  ref->row = index;
  const Handle h = Add(ref);
  set->objects.push_back(h);
  if (object) *object = h;
  if (row) *row = static_cast<std::int32_t>(index);
  return knobs_.row_result();
}

Result Engine::FreeResult(Handle* result) {
  if (auto code = Knob("free_result")) return *code;
  if (result == nullptr) return Fail(kInvalidArgument, "no result address");
  auto set = Get<ResultSet>(*result);
  Result r = Free<ResultSet>(result);
  if (r != wv::kOk) return r;
  std::vector<Handle> objects;
  {
    std::lock_guard<std::mutex> lock(set->mutex);
    objects.swap(set->objects);
  }
  for (Handle h : objects) handles_.Erase(h);
  return wv::kOk;
}

Result Engine::ColumnValues(Handle result, const char* property, std::int32_t* type,
                            std::int32_t* length, const std::uint8_t** values,
                            const std::uint8_t** nulls, std::int32_t* count) {
  if (type) *type = 0;
  if (length) *length = 0;
  if (values) *values = nullptr;
  if (nulls) *nulls = nullptr;
  if (count) *count = 0;
  if (auto code = Knob("column_values")) return *code;
  auto set = Get<ResultSet>(result);
  if (!set) return Fail(kInvalidHandle, "invalid result list");
  if (property == nullptr || !IsValidName(property))
    return Fail(kInvalidArgument, "invalid property name");
  std::string folded = Fold(property);
  std::lock_guard<std::mutex> lock(set->mutex);
  if (!set->Selects(folded))
    return Fail(kNoSuchProperty, std::string(property) + " is not in the query's property list");
  auto it = set->columns.find(folded);
  if (it == set->columns.end()) {
    ResultSet::Column column;
    const StoredProperty* first = nullptr;
    std::size_t widest = 0;
    for (const ObjectPtr& o : set->rows) {
      const StoredProperty* p = o->Find(folded);
      if (p == nullptr) continue;
      if (first == nullptr) first = p;
      if (p->type == first->type) widest = std::max(widest, static_cast<std::size_t>(p->length));
    }
    if (first != nullptr) {
      column.type = first->type;
      // Texts get room for their terminator.
      column.length = static_cast<std::int32_t>(first->type == wv::kTypeText ? widest + 1 : widest);
    }
    std::size_t n = set->rows.size();
    auto width = static_cast<std::size_t>(column.length);
    column.values.assign(std::max<std::size_t>(n * width, 1), 0);
    column.nulls.assign(std::max<std::size_t>(n, 1), 1);
    for (std::size_t r = 0; r < n; ++r) {
      const StoredProperty* p = set->rows[r]->Find(folded);
      if (p == nullptr || p->type != column.type) continue;
      std::memcpy(column.values.data() + r * width, p->data(), static_cast<std::size_t>(p->length));
      column.nulls[r] = 0;
    }
    it = set->columns.emplace(folded, std::move(column)).first;
  }
  const ResultSet::Column& column = it->second;
  if (type) *type = column.type;
  if (length) *length = column.length;
  if (values) *values = column.values.data();
  if (nulls) *nulls = column.nulls.data();
  if (count) *count = static_cast<std::int32_t>(set->rows.size());
  return wv::kOk;
}

Result Engine::GetProperty(Handle object, const char* property, std::int32_t* type,
                           std::int32_t* length, const void** value, std::uint8_t* flag) {
  if (value) *value = nullptr;
  if (flag) *flag = 0;
  if (auto code = Knob("get_property")) return *code;
  auto ref = Get<ObjectRef>(object);
  if (!ref) return Fail(kInvalidHandle, "invalid object handle");
  if (property == nullptr || !IsValidName(property))
    return Fail(kInvalidArgument, "invalid property name");
  std::string folded = Fold(property);
  const StoredProperty* p = nullptr;
  if (ref->result->Selects(folded)) {
    const Object& row = *ref->result->rows[ref->row];
    p = row.Find(folded);
    if (p == nullptr) p = ClassDefinitionDefault(row, folded);
  }
  if (p == nullptr) return Fail(kNoSuchProperty, std::string("the object has no ") + property);
  if (type) *type = p->type;
  if (length) *length = p->length;  // the full length, whatever was preset
  if (value) *value = p->data();
  return wv::kOk;
}

Result Engine::ValueText(const void* value, std::int32_t size, char* buffer) {
  if (auto code = Knob("value_text")) return *code;
  if (value == nullptr || buffer == nullptr || size <= 0)
    return Fail(kInvalidArgument, "invalid text copy");
  const char* text = static_cast<const char*>(value);
  // Stops at the terminator or when one byte of the buffer is left, so it reads at most size - 1
  // bytes: "label" into 4 bytes gives "lab".
  std::size_t n = 0;
  while (n + 1 < static_cast<std::size_t>(size) && text[n] != '\0') ++n;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return wv::kOk;
}

Result Engine::ValueUuid(const void* value, std::uint8_t* buffer16) {
  if (auto code = Knob("value_uuid")) return *code;
  if (value == nullptr || buffer16 == nullptr) return Fail(kInvalidArgument, "invalid uuid copy");
  // Neither pointer comes with a length, so both must cover 16 bytes.
  std::memcpy(buffer16, value, 16);
  return wv::kOk;
}

Result Engine::ValueInt(const void* value, std::int32_t* out) {
  if (auto code = Knob("value_int")) return *code;
  // The value must point to four bytes, lowest first; it need not be aligned, as ReadI32 takes
  // them one at a time.
  if (value == nullptr || out == nullptr) return Fail(kInvalidArgument, "invalid integer copy");
  *out = ReadI32(static_cast<const std::uint8_t*>(value));
  return wv::kOk;
}

// --- notifications -------------------------------------------------------------------

Result Engine::Subscribe(Handle repository, std::int32_t kind) {
  if (auto code = Knob("subscribe")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  std::lock_guard<std::mutex> lock(connection->mutex);
  // A set, so subscribing twice to a kind counts once and a single Unsubscribe ends it.
  connection->subscriptions.insert(kind);
  return wv::kOk;
}

Result Engine::Unsubscribe(Handle repository, std::int32_t kind) {
  if (auto code = Knob("unsubscribe")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  std::lock_guard<std::mutex> lock(connection->mutex);
  // Removing a kind that was not subscribed changes nothing and still succeeds.
  connection->subscriptions.erase(kind);
  return wv::kOk;
}

Result Engine::NotifyWindow(Handle repository, platform::WindowHandle window,
                            std::uint32_t message) {
  if (auto code = LookThenKnob("notify_window")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  if (window == 0) return Fail(kInvalidArgument, "no window", connection.get());
  std::string detail;
  connection->store->Watch(true, &detail);
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (!watcher_.joinable() && !stopping_) watcher_ = std::thread([this] { Watch(); });
  }
  std::lock_guard<std::shared_mutex> lock(mutex_);
  for (Registration& g : registrations_) {
    if (g.connection == repository && g.window == window) {
      g.message = message;
      return wv::kOk;
    }
  }
  registrations_.push_back(Registration{repository, connection->store.get(), window, message});
  registered_.store(registrations_.size(), std::memory_order_relaxed);
  return wv::kOk;
}

Result Engine::StopNotify(Handle repository) {
  if (auto code = Knob("stop_notify")) return *code;
  auto connection = Get<Connection>(repository);
  if (!connection) return Fail(kInvalidHandle, "invalid repository handle");
  // Ends all windows of this connection. Notifications already posted keep their handles until
  // they are released.
  Unregister(repository, connection->store);
  return wv::kOk;
}

namespace {

std::optional<Handle> NotificationHandle(platform::LParam lparam) {
  // Checked before the cast, which would drop the high bits: 0x100000005 would otherwise pass as
  // handle 5.
  if (lparam <= 0 || static_cast<std::uint64_t>(lparam) > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<Handle>(lparam);
}

}  // namespace

Result Engine::DecodeNotification(Handle app, platform::LParam notification, char* repository32,
                                  std::uint8_t* uuid16, char* class32) {
  // Both texts are emptied first, so a failed call leaves no old names; the uuid buffer is written
  // on success alone.
  if (repository32) repository32[0] = '\0';
  if (class32) class32[0] = '\0';
  if (auto code = Knob("decode_notification")) return *code;
  if (repository32 == nullptr || uuid16 == nullptr || class32 == nullptr)
    return Fail(kInvalidArgument, "missing decode buffer");
  if (!Get<Application>(app)) return Fail(kInvalidHandle, "invalid application handle");
  auto h = NotificationHandle(notification);
  // Decoding does not use up the notification: it can be repeated until ReleaseNotification.
  auto n = h ? Get<Notification>(*h) : nullptr;
  if (!n) return Fail(kInvalidHandle, "invalid notification handle");
  // Both names are checked before either is copied, so the caller does not get half a record. A
  // longer name is refused and not cut, since a cut name could match another.
  if (n->repository.size() > kNotificationTextMax || n->class_name.size() > kNotificationTextMax)
    return Fail(kNameTooLong, "a name of the notification does not fit 31 characters");
  // The extra byte is the terminator: a name of 31 characters fills all 32 bytes.
  std::memcpy(repository32, n->repository.c_str(), n->repository.size() + 1);
  std::memcpy(class32, n->class_name.c_str(), n->class_name.size() + 1);
  std::memcpy(uuid16, n->uuid.data(), 16);
  return wv::kOk;
}

Result Engine::ReleaseNotification(Handle app, platform::LParam* notification) {
  if (auto code = Knob("release_notification")) return *code;
  if (notification == nullptr) return Fail(kInvalidArgument, "no notification address");
  if (!Get<Application>(app)) return Fail(kInvalidHandle, "invalid application handle");
  auto h = NotificationHandle(*notification);
  if (!h) return Fail(kInvalidHandle, "invalid notification handle");
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (!handles_.EraseUnless(*h, [](const Entry& entry) {
        return !std::holds_alternative<std::shared_ptr<Notification>>(entry);
      })) {
    last_thread_detail = "invalid notification handle";
    return kInvalidHandle;
  }
  --outstanding_notifications_;
  *notification = 0;
  return wv::kOk;
}

}  // namespace zep::worldview
