// One repository: its objects, their hash indexes and class-level properties in
// memory, kept in step with the repository file. Every change is written to the file
// (and, as the sync mode says, flushed to the disk) before it is applied in memory and
// acknowledged. Several processes may open the same repository: a counter shared
// through the lock file tells each of them when the file changed, and only then does
// an operation take the file lock and read what others appended.
//
// Readers run in parallel under a shared lock. Writers queue: the first in the queue
// works out the changes of the writers behind it as well (outside the exclusive lock),
// writes them as one append with one flush, applies them under the exclusive lock and
// wakes each writer, whose call returns once its own record is in the file. Compaction
// runs on a thread of its own.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "repository/wv_library.h"
#include "standins/worldview/durable_file.h"
#include "standins/worldview/journal.h"
#include "standins/worldview/knobs.h"
#include "standins/worldview/value.h"

namespace zep::worldview {

// Result codes of the embedded repository beyond those the table's contract names.
inline constexpr wv::Result kInvalidHandle = 101;
inline constexpr wv::Result kInvalidArgument = 102;
inline constexpr wv::Result kNoSuchRepository = 103;
inline constexpr wv::Result kNoSuchProperty = 104;
inline constexpr wv::Result kNameTooLong = 105;
inline constexpr wv::Result kIoError = 106;
inline constexpr wv::Result kRepositoryExists = 107;
inline constexpr wv::Result kClassInUse = 108;
inline constexpr wv::Result kUnsupported = 109;

// The properties that have a hash index.
inline constexpr const char* kIndexedProperties[] = {"uuid",       "address",     "name",
                                                     "class_name", "parent_uuid", "child_uuid"};

// A property name as written, and folded for lookups (property names compare without
// regard to case). The names are the same few on every object: each spelling is kept
// once for the process (and never freed), and objects point at it.
struct PropertyName {
  std::string name;
  std::string folded;
};
const PropertyName* InternPropertyName(std::string_view name);

// A property as stored. The value's bytes are followed by at least one NUL and padded
// to 17 bytes or more, so a text copy stops inside the storage and a 4- or 16-byte
// copy of any value stays inside it, whatever type the caller assumed.
struct StoredProperty {
  const PropertyName* key = nullptr;  // the spelling first written
  std::int32_t type = 0;
  std::int32_t length = 0;      // characters of a text, 4, or 16
  const char* bytes = nullptr;  // in the object's storage

  // A property outside any object: its storage lasts as long as the process.
  static StoredProperty Make(std::string_view name, const Value& value);
  const std::string& name() const { return key->name; }
  const std::string& folded() const { return key->folded; }
  Value ToValue() const { return {type, std::string(bytes, static_cast<std::size_t>(length))}; }
  std::string_view view() const { return {bytes, static_cast<std::size_t>(length)}; }
  const void* data() const { return bytes; }
};

// An object is immutable once made: a change makes a new one.
struct Object {
  std::uint64_t seq = 0;              // creation order within this process's view
  std::vector<StoredProperty> props;  // sorted by folded name
  std::unique_ptr<char[]> storage;    // every value, one after the other

  static std::shared_ptr<Object> Build(const std::vector<std::pair<std::string, Value>>& props);
  const StoredProperty* Find(std::string_view folded_name) const;
  Uuid uuid() const;
  std::string class_name() const;
};
using ObjectPtr = std::shared_ptr<const Object>;

// A hash table of 64-bit keys that never stops a call to grow: when the table is full,
// a table twice its size takes over, and each later insertion or removal moves a few
// entries from the old one, instead of one call moving them all.
template <typename V>
class SteadyHashMap {
 public:
  std::size_t size() const { return now_.size() + old_.size(); }
  bool empty() const { return size() == 0; }
  const V* Find(std::uint64_t key) const {
    auto it = now_.find(key);
    if (it != now_.end()) return &it->second;
    auto was = old_.find(key);
    return was == old_.end() ? nullptr : &was->second;
  }
  V& operator[](std::uint64_t key) {
    Step();
    auto it = now_.find(key);
    if (it != now_.end()) return it->second;
    if (!old_.empty()) {
      auto node = old_.extract(key);
      if (!node.empty()) return now_.insert(std::move(node)).position->second;
    }
    // A new key, in neither table: the old one may take over this one's entries.
    if (now_.size() + 1 > now_.bucket_count() * now_.max_load_factor()) Grow();
    return now_[key];
  }
  void Erase(std::uint64_t key) {
    Step();
    if (now_.erase(key) == 0) old_.erase(key);
  }
  template <typename F>
  void ForEach(F f) const {
    for (const auto& [key, value] : now_) f(key, value);
    for (const auto& [key, value] : old_) f(key, value);
  }
  void Clear() {
    now_.clear();
    old_.clear();
  }

 private:
  static constexpr std::size_t kMovesPerStep = 8;
  void Step() {
    for (std::size_t n = 0; n < kMovesPerStep && !old_.empty(); ++n)
      now_.insert(old_.extract(old_.begin()));
  }
  void Grow() {
    while (!old_.empty()) Step();  // not reached while the steps keep pace
    old_.swap(now_);
    now_ = std::unordered_map<std::uint64_t, V>();
    now_.reserve(std::max<std::size_t>(64, old_.size() * 2));
  }

  std::unordered_map<std::uint64_t, V> now_;
  std::unordered_map<std::uint64_t, V> old_;
};

// The objects (by seq, never 0) whose indexed property has a value of one hash: nearly
// always one, kept without a set of its own.
class SeqBucket {
 public:
  std::size_t size() const { return more_ ? more_->size() : (one_ != 0 ? 1 : 0); }
  bool empty() const { return size() == 0; }
  void Insert(std::uint64_t seq);
  void Erase(std::uint64_t seq);
  template <typename F>
  void ForEach(F f) const {
    if (more_) {
      more_->ForEach([&](std::uint64_t seq, char) { f(seq); });
    } else if (one_ != 0) {
      f(one_);
    }
  }

 private:
  std::uint64_t one_ = 0;
  std::unique_ptr<SteadyHashMap<char>> more_;
};

struct Criterion {
  std::string folded_name;
  Value value;
};

struct ClassDefinition {
  std::string name;  // as first written
  std::vector<ClassProperty> properties;
};

struct NewObject {
  std::string class_name;
  PropertyList values;
};

class Store {
 public:
  // The file names of a repository in a folder: names are compared without regard to
  // case and encoded, so that no name can reach outside the folder.
  static std::string DataPath(const std::string& folder, std::string_view name);
  static std::string LockPath(const std::string& folder, std::string_view name);
  // Repository names: 1 to 128 printable characters.
  static bool IsValidRepositoryName(std::string_view name);

  // Creates the empty repository file; kRepositoryExists when it is there already.
  static wv::Result CreateFile(const std::string& folder, std::string_view name,
                               std::string* detail);
  // Opened read-only, the store needs no write access to the folder or its files and
  // refuses every change.
  static std::shared_ptr<Store> Open(const std::string& folder, std::string_view name,
                                     wv::Result* result, std::string* detail,
                                     bool read_only = false);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  std::string name();

  wv::Result Query(std::string_view class_name, const std::vector<Criterion>& criteria,
                   std::vector<ObjectPtr>* out, std::string* detail);
  wv::Result CreateObject(const NewObject& object, ObjectPtr* created, std::string* detail);
  wv::Result UpdateObjects(std::string_view class_name, const std::vector<Criterion>& criteria,
                           const PropertyList& values, std::int32_t* count, std::string* detail);
  wv::Result DeleteObjects(std::string_view class_name, const std::vector<Criterion>& criteria,
                           std::int32_t* count, std::string* detail);
  wv::Result SetClassProperties(std::string_view class_name,
                                const std::vector<ClassProperty>& properties, std::string* detail);
  // Refused with kClassInUse while objects of the class exist.
  wv::Result DeleteClass(std::string_view class_name, std::string* detail);
  // Many objects and class properties as one change: all are accepted or none. A
  // refused object's position goes to *failed.
  wv::Result Load(const std::vector<NewObject>& objects,
                  const std::map<std::string, std::vector<ClassProperty>>& class_properties,
                  std::size_t* failed, std::string* detail);

  std::vector<ObjectPtr> AllObjects(std::string* detail);
  std::vector<ClassDefinition> ClassDefinitions(std::string* detail);

  // While watching, the objects that other processes create (found when their records
  // are read) are noted, so that their creation can be notified here too. Watching
  // starts from the file as it is when it is switched on.
  void Watch(bool on, std::string* detail);
  // The objects noted since the last call, as they are now (reads the file first).
  std::vector<ObjectPtr> TakeForeignCreations(std::string* detail);

  // Rewrites the file as a snapshot of the current state, in the calling thread.
  wv::Result Compact(std::string* detail);
  void SetSync(bool sync) { SetSyncMode(sync ? SyncMode::kFull : SyncMode::kOff); }
  void SetSyncMode(SyncMode mode) { sync_mode_.store(mode, std::memory_order_relaxed); }
  // Compaction is due when the bytes appended since the last snapshot exceed both this
  // and the snapshot's size; it runs on the store's background thread.
  void SetCompactionThreshold(std::int64_t bytes) {
    compaction_threshold_.store(bytes, std::memory_order_relaxed);
  }
  // Waits until no compaction is due or running (tests).
  void WaitForCompaction();
  std::int64_t compactions() { return compactions_.load(); }
  std::int64_t FileSize();

 private:
  struct Writer;
  struct Pending;
  struct Background;
  class FileLock;

  Store(std::unique_ptr<DataFile> file, std::string path);

  // Readers: brings the memory up to the file when the shared counter moved.
  bool EnsureCurrent(std::string* detail);
  bool Refresh(bool exclusive, std::string* detail);
  void ResetState();
  void Apply(const Change& change);
  void Put(const PropertyList& props);
  void Insert(std::shared_ptr<Object> object);
  void NoteIfNew(const PropertyList& props);
  void NoteForeign(const Uuid& uuid);
  void Remove(std::uint64_t seq);
  // Queues the writer and returns when its changes are in the file (or refused).
  wv::Result Write(Writer* writer, std::string* detail);
  // Writes a group of the candidates (a prefix of the queue) and returns its size; the
  // caller takes them off the queue and tells them.
  std::size_t LeadGroup(std::deque<Writer*> candidates);
  std::vector<ObjectPtr> Select(std::string_view class_name,
                                const std::vector<Criterion>& criteria) const;
  // The candidates for a value of an indexed property (null when the property has no
  // index); a hash shares a bucket, so candidates are still compared.
  const SeqBucket* IndexBucket(std::string_view folded_name, const Value& value,
                               bool* indexed) const;
  // The object with this uuid, or 0.
  std::uint64_t FindUuid(std::string_view uuid_bytes) const;
  // What a new object must be whatever the repository holds; batch_uuids, when given,
  // collects the uuids of one load.
  static wv::Result CheckNewObject(const NewObject& object, PropertyList* props,
                                   UuidSet* batch_uuids, std::string* detail);
  wv::Result CheckUuidIsNew(const Value& uuid, std::string* detail) const;
  // One change for each object that matches, all written as one record.
  wv::Result ChangeMatching(std::string_view class_name, const std::vector<Criterion>& criteria,
                            std::int32_t* count, std::string* detail,
                            const std::function<Pending(const ObjectPtr&)>& change);
  void CompactionDue();
  wv::Result RunCompaction(std::string* detail);
  void FlushDue();
  void BumpGeneration();

  // Lock order: file_mutex_, then state_mutex_. The state changes only under both; it
  // may be read under either.
  std::mutex file_mutex_;  // held with the file lock, and while a group is written
  std::shared_mutex state_mutex_;
  std::unique_ptr<DataFile> file_;
  std::uint64_t* generation_ = nullptr;  // shared with the other processes, or null
  std::atomic<std::uint64_t> seen_generation_{0};
  std::atomic<bool> generation_known_{false};
  std::string path_;
  std::string name_;
  std::int64_t applied_ = 0;    // file bytes reflected in memory
  std::int64_t seen_size_ = 0;  // file size at the last refresh
  std::int64_t snapshot_size_ = 0;
  bool read_only_ = false;
  std::uint64_t file_epoch_ = 0;  // moves whenever the file open here is another one
  std::atomic<std::int64_t> compaction_threshold_{4 << 20};
  std::atomic<std::int64_t> compactions_{0};
  std::atomic<SyncMode> sync_mode_{SyncMode::kFull};
  bool unflushed_ = false;  // under file_mutex_: appended in normal mode, not yet flushed

  std::mutex compaction_mutex_;  // one compaction at a time
  std::mutex queue_mutex_;
  std::deque<Writer*> writers_;

  std::shared_ptr<Background> background_;

  std::uint64_t next_seq_ = 1;
  std::map<std::uint64_t, ObjectPtr> objects_;  // by seq: creation order
  // For each indexed property (in the order of kIndexedProperties): hash of the value ->
  // objects.
  std::array<SteadyHashMap<SeqBucket>, std::size(kIndexedProperties)> indexes_;
  std::map<std::string, ClassDefinition> classes_;  // by folded class name
  bool watching_ = false;
  std::vector<Uuid> foreign_;  // created by other processes, not yet taken
};

}  // namespace zep::worldview
