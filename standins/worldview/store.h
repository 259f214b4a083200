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
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
  int index = -1;  // its place in kIndexedProperties, or -1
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

// An object is immutable once made: a change makes a new one. The object, its
// properties and their values are one allocation, so it is freed when the last
// reference to it goes.
struct Object {
  std::uint64_t seq = 0;                  // creation order within this process's view
  std::uint32_t slot = 0;                 // where the store keeps it
  std::span<const StoredProperty> props;  // sorted by folded name

  static std::shared_ptr<Object> Build(const std::vector<std::pair<std::string, Value>>& props);
  const StoredProperty* Find(std::string_view folded_name) const;
  Uuid uuid() const;
  std::string class_name() const;
};
using ObjectPtr = std::shared_ptr<const Object>;

// A hash table of 64-bit keys (open addressing, linear probing) that never stops a call
// to grow: when the table is full, a table twice its size takes over, and each later
// insertion or removal moves a few entries from the old one, instead of one call moving
// them all. A key is in one of the two tables, never in both.
template <typename V>
class SteadyHashMap {
 public:
  std::size_t size() const { return now_.size + old_.size + (zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  const V* Find(std::uint64_t key) const {
    if (key == 0) return zero_ ? &*zero_ : nullptr;
    if (const Entry* e = now_.Find(key)) return &e->value;
    const Entry* e = old_.Find(key);
    return e == nullptr ? nullptr : &e->value;
  }
  V* Find(std::uint64_t key) { return const_cast<V*>(std::as_const(*this).Find(key)); }
  // The value of the key, made when it is new. Valid until the next change.
  V& operator[](std::uint64_t key) {
    if (key == 0) {
      if (!zero_) zero_.emplace();
      return *zero_;
    }
    Step();
    if (Entry* e = now_.Find(key)) return e->value;
    if (Entry* e = old_.Find(key)) {
      V value = std::move(e->value);
      old_.EraseAt(e);
      return now_.Add(key, std::move(value))->value;
    }
    if (size() + 1 > now_.Limit()) Grow();
    return now_.Add(key, V())->value;
  }
  void Erase(std::uint64_t key) {
    if (key == 0) {
      zero_.reset();
      return;
    }
    Step();
    if (Entry* e = now_.Find(key)) {
      now_.EraseAt(e);
    } else if (Entry* was = old_.Find(key)) {
      old_.EraseAt(was);
    }
  }
  template <typename F>
  void ForEach(F f) const {
    if (zero_) f(std::uint64_t{0}, *zero_);
    now_.ForEach(f);
    old_.ForEach(f);
  }
  void Clear() {
    now_ = Table();
    old_ = Table();
    zero_.reset();
  }

 private:
  // An empty V takes no room in an entry: a set is a table of keys.
  struct Entry {
    std::uint64_t key = 0;  // 0: free (the key 0 is kept beside the tables)
    [[no_unique_address]] V value{};
  };
  // Positions of the old table looked at, and its entries moved, by each change.
  static constexpr std::size_t kMovesPerStep = 4;
  static constexpr std::size_t kMinCapacity = 4;

  struct Table {
    std::unique_ptr<Entry[]> entries;
    std::size_t mask = 0;  // capacity - 1; the capacity is a power of two
    int shift = 64;
    std::size_t size = 0;
    std::size_t next = 0;  // the old table is emptied from here up

    std::size_t capacity() const { return entries ? mask + 1 : 0; }
    // Filled to four fifths at most, so that probes stay short.
    std::size_t Limit() const { return capacity() / 5 * 4; }
    // Keys that are sequence numbers, or hashes alike in their low bits, spread over
    // the table alike.
    std::size_t Home(std::uint64_t key) const {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    }
    Entry* Find(std::uint64_t key) const {
      if (size == 0) return nullptr;
      for (std::size_t i = Home(key);; i = (i + 1) & mask) {
        if (entries[i].key == key) return &entries[i];
        if (entries[i].key == 0) return nullptr;
      }
    }
    // The key is in neither table, and there is room.
    Entry* Add(std::uint64_t key, V value) {
      std::size_t i = Home(key);
      while (entries[i].key != 0) i = (i + 1) & mask;
      entries[i].key = key;
      entries[i].value = std::move(value);
      ++size;
      return &entries[i];
    }
    // Later entries of the run move back into the hole when their probe passes it, so
    // that no free position lies between a key's home and the key: no markers of
    // removed entries are needed.
    void EraseAt(Entry* e) {
      std::size_t hole = static_cast<std::size_t>(e - entries.get());
      for (std::size_t j = (hole + 1) & mask; entries[j].key != 0; j = (j + 1) & mask) {
        std::size_t from_home = (j - Home(entries[j].key)) & mask;
        if (from_home >= ((j - hole) & mask)) {
          entries[hole] = std::move(entries[j]);
          hole = j;
        }
      }
      entries[hole].key = 0;
      entries[hole].value = V();
      --size;
    }
    template <typename F>
    void ForEach(F& f) const {
      for (std::size_t i = 0; i < capacity() && size > 0; ++i)
        if (entries[i].key != 0) f(entries[i].key, entries[i].value);
    }
  };

  static Table Make(std::size_t capacity) {
    Table t;
    t.entries = std::make_unique<Entry[]>(capacity);
    t.mask = capacity - 1;
    t.shift = 64 - std::countr_zero(capacity);
    return t;
  }
  // Moves what lies at the next few positions of the old table. Every position below
  // `next` is free, and a removal there moves only later entries back, so the old
  // table stays one a lookup can trust. Each insertion looks at more positions than
  // the old table has for each entry the new one can take before it is full: the old
  // table is empty before the next growth.
  void Step() {
    for (std::size_t n = 0; n < kMovesPerStep && old_.size > 0; ++n) {
      Entry& e = old_.entries[old_.next];
      if (e.key == 0) {
        old_.next = (old_.next + 1) & old_.mask;
        continue;
      }
      std::uint64_t key = e.key;
      V value = std::move(e.value);
      old_.EraseAt(&e);  // may move a later entry here: this position is looked at again
      now_.Add(key, std::move(value));
    }
    if (old_.size == 0 && old_.entries) old_ = Table();
  }
  void Grow() {
    while (old_.size > 0) Step();  // not reached while the steps keep pace
    old_ = std::move(now_);
    old_.next = 0;
    now_ = Make(std::max(kMinCapacity, old_.capacity() * 2));
    if (old_.size == 0) old_ = Table();
  }

  Table now_;
  Table old_;
  std::optional<V> zero_;
};

// The objects (by slot) whose indexed property has a value of one hash: nearly always
// one, kept in the word itself; several are a set of their own.
// Several slots: a hash set while they are few among the store's slots, a bitmap once
// the bitmap is no bigger than the set would be (a class's objects, the links under one
// parent), which is cheaper to change and to walk, in slot order.
class SlotSet {
 public:
  std::size_t size() const { return bits_.empty() ? sparse_.size() : count_; }
  void Insert(std::uint32_t slot);
  void Erase(std::uint32_t slot);
  template <typename F>
  void ForEach(F f) const {
    if (bits_.empty()) {
      sparse_.ForEach([&](std::uint64_t slot, Present) { f(static_cast<std::uint32_t>(slot)); });
      return;
    }
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1)
        f(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }

 private:
  struct Present {};
  // A set this small stays a hash set whatever its slots.
  static constexpr std::size_t kMinDense = 32;
  void ToDense();
  void ToSparse();

  SteadyHashMap<Present> sparse_;
  std::uint32_t top_ = 0;            // above every slot the set ever held
  std::vector<std::uint64_t> bits_;  // not empty: the bitmap holds the slots
  std::size_t count_ = 0;            // slots in the bitmap
};

class SlotBucket {
 public:
  SlotBucket() = default;
  SlotBucket(SlotBucket&& other) noexcept : word_(std::exchange(other.word_, 0)) {}
  SlotBucket& operator=(SlotBucket&& other) noexcept {
    if (this != &other) {
      Release();
      word_ = std::exchange(other.word_, 0);
    }
    return *this;
  }
  ~SlotBucket() { Release(); }

  std::size_t size() const {
    if (word_ == 0) return 0;
    return (word_ & 1) != 0 ? 1 : many()->size();
  }
  bool empty() const { return word_ == 0; }
  void Insert(std::uint32_t slot);
  void Erase(std::uint32_t slot);
  template <typename F>
  void ForEach(F f) const {
    if (word_ == 0) return;
    if ((word_ & 1) != 0) {
      f(static_cast<std::uint32_t>(word_ >> 1));
    } else {
      many()->ForEach(f);
    }
  }

 private:
  using Set = SlotSet;
  // The word is tagged: an even value is a set's address.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  Set* many() const { return reinterpret_cast<Set*>(static_cast<std::uintptr_t>(word_)); }
  void Release() {
    if (word_ != 0 && (word_ & 1) == 0) delete many();
    word_ = 0;
  }
  // 0: none; odd: one slot (shifted up by one); else the address of a set.
  std::uint64_t word_ = 0;
};

// The store's objects, each in a slot of its own that the indexes name; a slot freed by
// a deletion is taken by a later object. Slots are kept in chunks, so that growing never
// moves the objects' references.
class ObjectSlots {
 public:
  std::size_t size() const { return size_; }
  // Every object is in a slot below this.
  std::uint32_t end() const { return end_; }
  // Null when the slot is free.
  const ObjectPtr& at(std::uint32_t slot) const { return chunks_[slot / kChunk][slot % kChunk]; }
  std::uint32_t Add(ObjectPtr object);
  void Replace(std::uint32_t slot, ObjectPtr object) { Take(slot) = std::move(object); }
  void Erase(std::uint32_t slot);
  template <typename F>
  void ForEach(F f) const {
    for (std::uint32_t slot = 0; slot < end_; ++slot)
      if (const ObjectPtr& object = at(slot)) f(object);
  }
  void Clear();

 private:
  static constexpr std::uint32_t kChunk = 4096;
  ObjectPtr& Take(std::uint32_t slot) { return chunks_[slot / kChunk][slot % kChunk]; }

  std::vector<std::unique_ptr<ObjectPtr[]>> chunks_;
  std::vector<std::uint32_t> free_;
  std::uint32_t end_ = 0;
  std::size_t size_ = 0;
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
  // The counter has not moved since the memory was brought up to the file (never true
  // where there is no shared counter).
  bool KnownCurrent() const;
  // Under no lock: whether the objects that match are still those seen, with the memory
  // known to hold the whole file and nothing acknowledged left to flush, so that a change
  // that would leave them as they are can be answered without writing.
  bool StillUnchanged(std::string_view class_name, const std::vector<Criterion>& criteria,
                      const std::vector<ObjectPtr>& seen);
  bool Refresh(bool exclusive, std::string* detail);
  void ResetState();
  void Apply(const Change& change);
  void Put(const PropertyList& props);
  // Puts the object: a new one, or in the place of the one with its uuid.
  void Insert(std::shared_ptr<Object> object);
  // Its uuid is in no object.
  void AddNew(const std::shared_ptr<Object>& object);
  // `before` is the store's object with the same uuid.
  void Replace(ObjectPtr before, std::shared_ptr<Object> object);
  bool Holds(const Object& object) const;
  void NoteIfNew(const PropertyList& props);
  void NoteForeign(const Uuid& uuid);
  // Removes the object when the store still holds it.
  void Remove(const Object& object);
  void IndexAdd(int index, const StoredProperty& p, std::uint32_t slot);
  void IndexErase(int index, const StoredProperty& p, std::uint32_t slot);
  // Queues the writer and returns when its changes are in the file (or refused).
  wv::Result Write(Writer* writer, std::string* detail);
  // Writes a group of the candidates (a prefix of the queue) and returns its size; the
  // caller takes them off the queue and tells them.
  std::size_t LeadGroup(std::deque<Writer*> candidates);
  std::vector<ObjectPtr> Select(std::string_view class_name,
                                const std::vector<Criterion>& criteria) const;
  // The candidates for a value of an indexed property (null when the property has no
  // index); a hash shares a bucket, so candidates are still compared.
  const SlotBucket* IndexBucket(std::string_view folded_name, const Value& value,
                                bool* indexed) const;
  // The object with this uuid, or null.
  const ObjectPtr* FindUuid(std::string_view uuid_bytes) const;
  // What a new object must be whatever the repository holds.
  static wv::Result CheckNewObject(const NewObject& object, PropertyList* props,
                                   std::string* detail);
  wv::Result CheckUuidIsNew(const Value& uuid, std::string* detail) const;
  // The record of puts and deletions, each applied from its objects (so their changes are
  // not kept); empty, and why in *refused, when replay would refuse one.
  static std::string EncodeOwnChanges(std::vector<Pending>* pending, std::string* refused);
  // One change for each object that matches, all written as one record.
  wv::Result ChangeMatching(std::string_view class_name, const std::vector<Criterion>& criteria,
                            std::int32_t* count, std::string* detail,
                            const std::function<Pending(const ObjectPtr&)>& change);
  // Under file_mutex_: the file has grown enough since its last snapshot.
  bool CompactionIsDue() const;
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
  // Under queue_mutex_: the threads of the last group written that have not queued a
  // change since, and until when the next group waits for them.
  std::vector<std::thread::id> returning_;
  std::chrono::steady_clock::time_point gather_until_;
  std::atomic<std::int64_t> group_write_ns_{0};  // how long writing a group takes lately

  std::shared_ptr<Background> background_;

  std::uint64_t next_seq_ = 1;
  ObjectSlots objects_;
  // For each indexed property (in the order of kIndexedProperties): hash of the value ->
  // objects.
  std::array<SteadyHashMap<SlotBucket>, std::size(kIndexedProperties)> indexes_;
  std::map<std::string, ClassDefinition> classes_;  // by folded class name
  bool watching_ = false;
  std::vector<Uuid> foreign_;  // created by other processes, not yet taken
};

}  // namespace zep::worldview
