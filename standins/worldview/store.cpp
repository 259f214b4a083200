#include "standins/worldview/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>

namespace zep::worldview {

namespace {

constexpr std::size_t kMinStorage = 17;
constexpr std::size_t kSnapshotBatch = 1000;
// What a compaction takes under the lock at a time: objects from the state, and bytes of
// the records appended meanwhile. Each is a tenth of a millisecond or so of holding it.
constexpr std::size_t kSnapshotSlice = 512;
constexpr std::int64_t kCopyPiece = 256 << 10;
// Between two such steps a compaction waits this long, so that a call woken when the lock
// was let go takes it (a mutex lets the thread that just released it take it straight
// back, and that thread would starve everyone else for the whole compaction).
constexpr std::chrono::microseconds kGiveWay{50};
// Writers whose changes one flush carries at most.
constexpr std::size_t kMaxGroup = 64;
// Locks and groups are held for microseconds, and a thread put to sleep takes longer than
// that to wake: a waiting thread first gives way this long, looking again each time.
constexpr std::chrono::microseconds kSpinFor{500};

// Calls ready() between yields until it is true or kSpinFor has passed; its last answer.
template <typename Ready>
bool SpinUntil(Ready ready) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  do {
    std::this_thread::yield();
    if (ready()) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// How long a writer that led a group goes on leading the next ones, while the writer
// at the front sleeps.
constexpr std::chrono::microseconds kLeadOnFor{1000};
// Where writing a group takes longer than a thread needs to come back with its next
// change (a flush to a disk), a group waits for the threads of the one before, for this
// share of a write at most: a change that joins the group's flush saves one of its own.
// Where writing is quicker than that (tmpfs, no flush), waiting would cost more than it
// saves.
constexpr std::chrono::microseconds kGatherWhenWriteTakes{50};
constexpr std::int64_t kGatherShare = 2;

std::shared_lock<std::shared_mutex> SharedSoon(std::shared_mutex& mutex) {
  if (SpinUntil([&] { return mutex.try_lock_shared(); }))
    return std::shared_lock<std::shared_mutex>(mutex, std::adopt_lock);
  return std::shared_lock<std::shared_mutex>(mutex);
}

std::unique_lock<std::shared_mutex> ExclusiveSoon(std::shared_mutex& mutex) {
  if (SpinUntil([&] { return mutex.try_lock(); }))
    return std::unique_lock<std::shared_mutex>(mutex, std::adopt_lock);
  return std::unique_lock<std::shared_mutex>(mutex);
}

// In normal sync mode, how long an appended change may wait for its flush to the disk.
constexpr std::chrono::milliseconds kNormalFlushDelay{1000};

std::uint64_t LoadShared(std::uint64_t* counter) {
  return std::atomic_ref<std::uint64_t>(*counter).load(std::memory_order_acquire);
}

constexpr int kUuidIndex = 0;
static_assert(std::string_view(kIndexedProperties[kUuidIndex]) == "uuid");

int IndexOf(std::string_view folded_name) {
  for (std::size_t i = 0; i < std::size(kIndexedProperties); ++i)
    if (folded_name == kIndexedProperties[i]) return static_cast<int>(i);
  return -1;
}

// The hash of a value's index key: texts folded, so that values equal without regard to
// case share it; the type is part of it.
std::uint64_t ValueHash(std::int32_t type, std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint32_t>(type);
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(type == wv::kTypeText ? FoldChar(c) : c);
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

bool Matches(const StoredProperty& prop, const Value& value) {
  if (prop.type != value.type || static_cast<std::size_t>(prop.length) != value.bytes.size())
    return false;
  if (prop.type == wv::kTypeText) return EqualNoCase(prop.view(), value.bytes);
  return prop.view() == value.bytes;
}

// Slots are taken again after deletions: results are put in creation order.
void SortBySeq(std::vector<ObjectPtr>* objects) {
  auto by_seq = [](const ObjectPtr& a, const ObjectPtr& b) { return a->seq < b->seq; };
  if (!std::is_sorted(objects->begin(), objects->end(), by_seq))
    std::sort(objects->begin(), objects->end(), by_seq);
}

// A null class_name accepts any class, and an empty criteria list accepts any object. A property
// the object lacks fails its criterion.
bool MatchesAll(const Object& object, const Value* class_name,
                const std::vector<Criterion>& criteria) {
  if (class_name != nullptr) {
    const StoredProperty* cls = object.Find("class_name");
    if (cls == nullptr || !Matches(*cls, *class_name)) return false;
  }
  for (const Criterion& c : criteria) {
    const StoredProperty* prop = object.Find(c.folded_name);
    if (prop == nullptr || !Matches(*prop, c.value)) return false;
  }
  return true;
}

// Returns a pointer into props, valid only while that list is left unchanged, or null when the
// name is absent.
const Value* FindValue(const PropertyList& props, std::string_view folded_name) {
  for (const auto& [name, value] : props)
    if (EqualNoCase(name, folded_name)) return &value;
  return nullptr;
}

// The file name of a repository: the folded name with every byte outside [a-z0-9_-]
// written as %XX, so "." and "/" never reach the file system as themselves.
std::string EncodeName(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : Fold(name)) {
    // Without the cast a byte of 0x80 or above could be negative as a char, and u >> 4 would index
    // outside kHex.
    auto u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
      out += ch;
    } else {
      // A space (0x20) becomes "%20" and "%" itself "%25", so two different folded names can't end
      // up with the same file name.
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

const PropertyName* InternPropertyName(std::string_view name) {
  // Never destroyed: objects of the process point into it until its very end.
  static auto* names = new std::unordered_map<std::string, std::unique_ptr<PropertyName>>;
  static auto* mutex = new std::shared_mutex;
  {
    std::shared_lock<std::shared_mutex> lock(*mutex);
    auto it = names->find(std::string(name));
    if (it != names->end()) return it->second.get();
  }
  std::unique_lock<std::shared_mutex> lock(*mutex);
  auto& entry = (*names)[std::string(name)];
  if (!entry) {
    std::string folded = Fold(name);
    int index = IndexOf(folded);
    entry.reset(new PropertyName{std::string(name), std::move(folded), index});
  }
  return entry.get();
}

namespace {

std::size_t StorageOf(const Value& value) { return std::max(value.bytes.size() + 1, kMinStorage); }

}  // namespace

StoredProperty StoredProperty::Make(std::string_view name, const Value& value) {
  char* storage = new char[StorageOf(value)]();  // lives as long as the process
  // The storage is zeroed and a byte longer than the value: the terminator is there.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(storage, value.bytes.data(), value.bytes.size());
  return {InternPropertyName(name), value.type, static_cast<std::int32_t>(value.bytes.size()),
          storage};
}

namespace {

// The unit of an object's block: the object and its properties need no more alignment.
struct alignas(alignof(Object)) BlockWord {
  unsigned char bytes[alignof(Object)];
};
static_assert(alignof(StoredProperty) <= alignof(Object));
static_assert(sizeof(Object) % alignof(StoredProperty) == 0);
// The block is freed as words: nothing in it may need destroying.
static_assert(std::is_trivially_destructible_v<Object>);
static_assert(std::is_trivially_destructible_v<StoredProperty>);

}  // namespace

std::shared_ptr<Object> Object::Build(const std::vector<std::pair<std::string, Value>>& props) {
  // One block: the object, its properties, then their values.
  const std::size_t values_at = sizeof(Object) + props.size() * sizeof(StoredProperty);
  std::size_t total = values_at;
  for (const auto& [name, value] : props) total += StorageOf(value);
  auto block = std::make_shared<BlockWord[]>((total + sizeof(BlockWord) - 1) / sizeof(BlockWord));
  char* base = reinterpret_cast<char*>(block.get());
  auto* object = new (base) Object;
  auto* list = reinterpret_cast<StoredProperty*>(base + sizeof(Object));
  char* at = base + values_at;
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& [name, value] = props[i];
    // Zeroed, and a byte longer than the value (StorageOf): the terminator is there.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(at, value.bytes.data(), value.bytes.size());
    new (list + i) StoredProperty{InternPropertyName(name), value.type,
                                  static_cast<std::int32_t>(value.bytes.size()), at};
    at += StorageOf(value);
  }
  std::sort(list, list + props.size(), [](const StoredProperty& a, const StoredProperty& b) {
    return a.folded() < b.folded();
  });
  object->props = {list, props.size()};
  return std::shared_ptr<Object>(std::move(block), object);
}

const StoredProperty* Object::Find(std::string_view folded_name) const {
  auto it =
      std::lower_bound(props.begin(), props.end(), folded_name,
                       [](const StoredProperty& p, std::string_view n) { return p.folded() < n; });
  if (it == props.end() || it->folded() != folded_name) return nullptr;
  return &*it;
}

// Gives a default Uuid when the property is absent. Objects held by a Store do have one, since Put
// drops those without.
Uuid Object::uuid() const {
  const StoredProperty* p = Find("uuid");
  return p ? p->ToValue().AsUuid() : Uuid{};
}

std::string Object::class_name() const {
  const StoredProperty* p = Find("class_name");
  return p ? p->ToValue().bytes : std::string();
}

// Holds the file lock for one operation and brings the memory up to the file. The
// caller holds file_mutex_: the lock is the process's, so its threads take turns at it.
class Store::FileLock {
 public:
  FileLock(Store* store, bool exclusive, std::string* detail) : store_(store) {
    if (exclusive && store->read_only_) {
      if (detail) *detail = "repository file " + store->path_ + " is open for reading only";
      return;
    }
    locked_ = exclusive ? store->file_->LockExclusive() : store->file_->LockShared();
    if (!locked_) {
      if (detail) *detail = "cannot lock repository file " + store->path_;
      return;
    }
    // Read while the lock keeps writers out: the memory reflects the file up to it.
    std::uint64_t generation = store->generation_ ? LoadShared(store->generation_) : 0;
    bool unmoved = store->generation_ != nullptr && store->generation_known_ &&
                   generation == store->seen_generation_;
    // A writer that died after its append and before moving the counter leaves bytes
    // no counter tells of; a writer looks at the size anyway.
    if (unmoved && (!exclusive || (store->applied_ == store->seen_size_ &&
                                   store->file_->Size() == store->applied_))) {
      ok_ = true;
      return;
    }
    {
      std::unique_lock<std::shared_mutex> state(store->state_mutex_);
      ok_ = store->Refresh(exclusive, detail);
    }
    // A damaged file is read again by every call, and refused each time.
    store->seen_generation_ = generation;
    store->generation_known_ = ok_;
  }
  ~FileLock() {
    if (locked_) store_->file_->Unlock();
  }
  bool ok() const { return ok_; }

 private:
  Store* store_;
  bool locked_ = false;
  bool ok_ = false;
};

// One caller of a change, queued until its change is written.
struct Store::Writer {
  enum class Kind {
    kCreate,    // one new object, its uuid new to the repository
    kMatching,  // changes the objects that match class_name and criteria
    kAlone,     // anything else: written in a group of its own
  };
  Kind kind = Kind::kAlone;
  std::string_view class_name;
  const std::vector<Criterion>* criteria = nullptr;
  Value uuid;  // kCreate
  // Works out the changes from the state as it is (the leader of the group calls it
  // while holding file_mutex_).
  std::function<wv::Result(std::vector<Pending>*, std::string*)> compute;
  wv::Result result = wv::kOk;
  std::string detail;
  std::int32_t matched = 0;
  std::vector<Pending> changes;
  std::thread::id thread = std::this_thread::get_id();
  // A change known before the state is looked at (kCreate) is checked and encoded by its
  // caller, outside the group: `checked` tells that this was done.
  bool checked = false;
  std::string refused;  // why replay would refuse it, or empty
  std::string record;   // its framed record
  // Set by the leader of the group before (kLead: this writer leads the next group, or
  // kDone) under queue_mutex_. A writer watches it for a while before it sleeps, since a
  // group is written in microseconds and being woken takes longer than that.
  enum State { kWaiting, kLead, kDone };
  std::atomic<int> state{kWaiting};
  bool sleeping = false;  // under queue_mutex_: waiting on wakeup, to be notified
  std::condition_variable wakeup;
};

// A change worked out and encoded, waiting to be applied once it is in the file.
struct Store::Pending {
  Change change;
  ObjectPtr before;               // the object it replaces or deletes
  std::shared_ptr<Object> after;  // the object it puts
};

// The store's background thread: compactions, and the delayed flushes of normal sync
// mode. It is never waited for: at the end of the process it is simply gone, and a
// store going away only tells it to stop.
struct Store::Background : std::enable_shared_from_this<Store::Background> {
  std::mutex mutex;
  std::condition_variable wakeup;
  std::condition_variable idle;
  bool started = false;
  bool stop = false;
  bool compact = false;
  bool flush = false;
  bool busy = false;
  std::chrono::steady_clock::time_point flush_at;
  std::weak_ptr<Store> store;

  // By value: the thread holds its own reference for as long as it runs.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  static void Run(std::shared_ptr<Background> self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    while (!self->stop) {
      auto now = std::chrono::steady_clock::now();
      bool compact = self->compact;
      bool flush = self->flush && now >= self->flush_at;
      if (!compact && !flush) {
        if (self->flush)
          self->wakeup.wait_until(lock, self->flush_at);
        else
          self->wakeup.wait(lock);
        continue;
      }
      if (compact) self->compact = false;
      if (flush) self->flush = false;
      self->busy = true;
      lock.unlock();
      if (auto store = self->store.lock()) {
        std::string ignored;
        if (flush) store->FlushDue();
        if (compact) {
          // A failed compaction is tried again when the next change finds it due. Every
          // change written while one ran found it due and asked again: it runs again only
          // when the file grew enough meanwhile.
          bool done = store->RunCompaction(&ignored) == wv::kOk;
          std::lock_guard<std::mutex> file(store->file_mutex_);
          lock.lock();
          if (!done || !store->CompactionIsDue()) self->compact = false;
        }
      }
      if (!lock.owns_lock()) lock.lock();
      self->busy = false;
      self->idle.notify_all();
    }
  }

  void Start() {
    if (started) return;
    try {
      std::thread(Run, shared_from_this()).detach();
      started = true;
    } catch (const std::system_error&) {
      // No thread: compactions wait for a later change, flushes for the next write.
    }
  }
};

std::string Store::DataPath(const std::string& folder, std::string_view name) {
  return folder + "/" + EncodeName(name) + ".wvr";
}

// Compaction puts a new file at DataPath, so the lock has a path of its own that compaction leaves
// alone.
std::string Store::LockPath(const std::string& folder, std::string_view name) {
  return folder + "/" + EncodeName(name) + ".lock";
}

bool Store::IsValidRepositoryName(std::string_view name) { return IsValidRepositoryNameText(name); }

wv::Result Store::CreateFile(const std::string& folder, std::string_view name,
                             std::string* detail) {
  if (!IsValidRepositoryName(name)) {
    if (detail) *detail = std::string("invalid repository name: ") + kRepositoryNameRule;
    return kInvalidArgument;
  }
  if (!EnsureFolder(folder, detail)) return kIoError;
  Change named;
  named.kind = Change::Kind::kName;
  named.text = std::string(name);
  std::string content = FileHeader() + Frame(EncodeChanges({named}));
  bool existed = false;
  if (!PublishFile(DataPath(folder, name), content, false, &existed, detail)) {
    if (existed) {
      if (detail) *detail = "repository " + std::string(name) + " exists";
      return kRepositoryExists;
    }
    return kIoError;
  }
  return wv::kOk;
}

std::shared_ptr<Store> Store::Open(const std::string& folder, std::string_view name,
                                   wv::Result* result, std::string* detail, bool read_only) {
  *result = kInvalidArgument;
  if (!IsValidRepositoryName(name)) {
    if (detail) *detail = std::string("invalid repository name: ") + kRepositoryNameRule;
    return nullptr;
  }
  std::string path = DataPath(folder, name);
  if (!FileExists(path)) {
    *result = kNoSuchRepository;
    if (detail) *detail = "no repository named " + std::string(name);
    return nullptr;
  }
  *result = kIoError;
  auto file = OpenDataFile(path, LockPath(folder, name), detail, read_only);
  if (!file) return nullptr;
  std::shared_ptr<Store> store(new Store(std::move(file), path));
  store->read_only_ = read_only;
  store->background_->store = store;
  {
    std::lock_guard<std::mutex> lock(store->file_mutex_);
    FileLock file_lock(store.get(), false, detail);
    if (!file_lock.ok()) return nullptr;
  }
  *result = wv::kOk;
  return store;
}

Store::Store(std::unique_ptr<DataFile> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)), background_(std::make_shared<Background>()) {
  generation_ = file_->SharedGeneration();
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(background_->mutex);
    background_->stop = true;
  }
  background_->wakeup.notify_all();
  if (unflushed_) file_->Sync();
}

std::string Store::name() {
  std::shared_lock<std::shared_mutex> lock(state_mutex_);
  return name_;
}

bool Store::KnownCurrent() const {
  return generation_ != nullptr && generation_known_.load(std::memory_order_acquire) &&
         LoadShared(generation_) == seen_generation_.load(std::memory_order_acquire);
}

bool Store::EnsureCurrent(std::string* detail) {
  if (KnownCurrent()) return true;
  std::lock_guard<std::mutex> lock(file_mutex_);
  FileLock file_lock(this, false, detail);
  return file_lock.ok();
}

void Store::BumpGeneration() {
  if (generation_ == nullptr) return;
  seen_generation_ =
      std::atomic_ref<std::uint64_t>(*generation_).fetch_add(1, std::memory_order_acq_rel) + 1;
}

void Store::ResetState() {
  ++file_epoch_;  // whatever a compaction took from the state is stale now
  objects_.Clear();
  for (auto& index : indexes_) index.Clear();
  classes_.clear();
  applied_ = 0;
  seen_size_ = 0;
  snapshot_size_ = 0;
}

bool Store::Refresh(bool exclusive, std::string* detail) {
  // Before a full reread, what was known, so that objects new to it can be told apart.
  std::optional<std::unordered_set<std::string>> known;
  auto reset = [&] {
    if (watching_ && !known) {
      known.emplace();
      objects_.ForEach([&](const ObjectPtr& object) {
        known->insert(IndexKey(Value::FromUuid(object->uuid())));
      });
    }
    ResetState();
  };
  if (file_->Replaced()) {
    if (!file_->Reopen(detail)) return false;
    reset();
  }
  std::int64_t size = file_->Size();
  if (size < 0) {
    if (detail) *detail = "cannot read repository file " + path_;
    return false;
  }
  if (size < applied_) reset();  // not ours to explain: read it all again
  // Nothing new; but a writer must still cut a damaged tail it has not cut yet.
  if (size == seen_size_ && applied_ > 0 && (!exclusive || applied_ == size)) return true;
  std::string bytes;
  if (!file_->ReadAt(applied_, size - applied_, &bytes)) {
    if (detail) *detail = "cannot read repository file " + path_;
    return false;
  }
  std::size_t start = 0;
  if (applied_ == 0) {
    if (!ValidHeader(bytes)) {
      if (detail) *detail = path_ + " is not a repository file";
      return false;
    }
    start = kHeaderSize;
  }
  ReplayEnd end = ReplayRecords(std::string_view(bytes).substr(start), [&](const Change& c) {
    if (watching_ && !known && c.kind == Change::Kind::kPut) NoteIfNew(c.props);
    Apply(c);
  });
  if (bytes.size() > (1u << 20)) ReturnFreedMemory();
  if (end.damaged) {
    // Refused for reading and writing alike, and left as it is for salvage; the next
    // call reads it all again.
    std::int64_t offset = applied_ + static_cast<std::int64_t>(start + end.good_end);
    ResetState();
    if (detail)
      *detail = "repository file " + path_ + " is damaged at offset " + std::to_string(offset) +
                ": " + end.reason + "; nothing was changed (wvrepo salvage copies what can be " +
                "read into a new repository)";
    return false;
  }
  std::size_t good = end.good_end;
  if (known) {
    objects_.ForEach([&](const ObjectPtr& object) {
      Uuid uuid = object->uuid();
      if (!known->count(IndexKey(Value::FromUuid(uuid)))) NoteForeign(uuid);
    });
  }
  bool snapshot = applied_ == 0;
  applied_ += static_cast<std::int64_t>(start + good);
  if (snapshot) snapshot_size_ = applied_;
  seen_size_ = size;
  if (applied_ < size && exclusive) {
    // A record that was never acknowledged: a writer died while writing it.
    if (!file_->Truncate(applied_)) {
      if (detail) *detail = "cannot truncate the damaged tail of " + path_;
      return false;
    }
    seen_size_ = applied_;
  }
  return true;
}

void Store::NoteIfNew(const PropertyList& props) {
  const Value* uuid = FindValue(props, "uuid");
  if (uuid != nullptr && uuid->type == wv::kTypeUuid && FindUuid(uuid->bytes) == nullptr)
    NoteForeign(uuid->AsUuid());
}

void Store::NoteForeign(const Uuid& uuid) {
  // Taken every fraction of a second while a window listens; the bound only guards
  // against a watcher that stopped taking.
  if (foreign_.size() < 65536) foreign_.push_back(uuid);
}

void Store::Watch(bool on, std::string* detail) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (on && !watching_) {
    FileLock file_lock(this, false, detail);  // the starting point: the file as it is now
  }
  watching_ = on;
  foreign_.clear();
}

std::vector<ObjectPtr> Store::TakeForeignCreations(std::string* detail) {
  std::vector<ObjectPtr> out;
  if (!EnsureCurrent(detail)) return out;
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (!watching_) return out;
  for (const Uuid& uuid : foreign_) {
    if (const ObjectPtr* object = FindUuid(Value::FromUuid(uuid).bytes)) out.push_back(*object);
  }
  foreign_.clear();
  return out;
}

void Store::Apply(const Change& change) {
  switch (change.kind) {
    case Change::Kind::kName:
      name_ = change.text;
      break;
    case Change::Kind::kPut:
      Put(change.props);
      break;
    case Change::Kind::kDelete:
      if (const ObjectPtr* object = FindUuid(Value::FromUuid(change.uuid).bytes)) {
        ObjectPtr kept = *object;  // the slot is emptied by the removal
        Remove(*kept);
      }
      break;
    case Change::Kind::kClassProps: {
      ClassDefinition& def = classes_[Fold(change.text)];
      if (def.name.empty()) def.name = change.text;
      for (const ClassProperty& p : change.class_props) {
        auto it = std::find_if(def.properties.begin(), def.properties.end(),
                               [&](const ClassProperty& q) { return EqualNoCase(q.name, p.name); });
        if (it != def.properties.end()) {
          it->value = p.value;
          it->owner = p.owner;
        } else {
          def.properties.push_back(p);
        }
      }
      break;
    }
    case Change::Kind::kDeleteClass:
      classes_.erase(Fold(change.text));
      break;
  }
}

void SlotSet::Insert(std::uint32_t slot) {
  top_ = std::max(top_, slot + 1);
  if (bits_.empty()) {
    sparse_[slot];
    if (sparse_.size() >= kMinDense && (top_ + 63) / 64 <= sparse_.size()) ToDense();
    return;
  }
  const std::size_t w = slot / 64;
  if (w >= bits_.size()) bits_.resize(std::max(w + 1, bits_.size() * 2));
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  if ((bits_[w] & bit) == 0) {
    bits_[w] |= bit;
    ++count_;
  }
}

void SlotSet::Erase(std::uint32_t slot) {
  if (bits_.empty()) {
    sparse_.Erase(slot);
    return;
  }
  const std::size_t w = slot / 64;
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  if (w >= bits_.size() || (bits_[w] & bit) == 0) return;
  bits_[w] &= ~bit;
  --count_;
  // Mostly emptied: back to a set, whose size follows its slots.
  if (count_ * 16 < bits_.size()) ToSparse();
}

void SlotSet::ToDense() {
  bits_.assign((top_ + 63) / 64, 0);
  count_ = 0;
  sparse_.ForEach([&](std::uint64_t slot, Present) {
    bits_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    ++count_;
  });
  sparse_.Clear();
}

void SlotSet::ToSparse() {
  std::vector<std::uint64_t> bits;
  bits.swap(bits_);
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
      sparse_[w * 64 + static_cast<std::size_t>(std::countr_zero(word))];
  }
  count_ = 0;
}

void SlotBucket::Insert(std::uint32_t slot) {
  const std::uint64_t one = static_cast<std::uint64_t>(slot) << 1 | 1;
  if (word_ == 0 || word_ == one) {
    word_ = one;
  } else if ((word_ & 1) != 0) {
    auto set = std::make_unique<Set>();
    set->Insert(static_cast<std::uint32_t>(word_ >> 1));
    set->Insert(slot);
    word_ = reinterpret_cast<std::uintptr_t>(set.release());
  } else {
    many()->Insert(slot);
  }
}

void SlotBucket::Erase(std::uint32_t slot) {
  if ((word_ & 1) != 0) {
    if (word_ >> 1 == slot) word_ = 0;
    return;
  }
  if (word_ == 0) return;
  Set* set = many();
  set->Erase(slot);
  if (set->size() == 1) {
    std::uint32_t last = 0;
    set->ForEach([&](std::uint32_t kept) { last = kept; });
    delete set;
    word_ = static_cast<std::uint64_t>(last) << 1 | 1;
  }
}

std::uint32_t ObjectSlots::Add(ObjectPtr object) {
  std::uint32_t slot = 0;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (end_ % kChunk == 0) chunks_.push_back(std::make_unique<ObjectPtr[]>(kChunk));
    slot = end_++;
  }
  Take(slot) = std::move(object);
  ++size_;
  return slot;
}

void ObjectSlots::Erase(std::uint32_t slot) {
  Take(slot).reset();
  free_.push_back(slot);
  --size_;
}

void ObjectSlots::Clear() {
  chunks_.clear();
  free_.clear();
  free_.shrink_to_fit();
  end_ = 0;
  size_ = 0;
}

void Store::Put(const PropertyList& props) {
  if (auto object = Object::Build(props)) Insert(std::move(object));
}

void Store::IndexAdd(int index, const StoredProperty& p, std::uint32_t slot) {
  indexes_[index][ValueHash(p.type, p.view())].Insert(slot);
}

void Store::IndexErase(int index, const StoredProperty& p, std::uint32_t slot) {
  const std::uint64_t hash = ValueHash(p.type, p.view());
  SlotBucket* bucket = indexes_[index].Find(hash);
  if (bucket == nullptr) return;
  bucket->Erase(slot);
  if (bucket->empty()) indexes_[index].Erase(hash);
}

void Store::Insert(std::shared_ptr<Object> object) {
  const StoredProperty* uuid = object->Find("uuid");
  if (uuid == nullptr) return;  // never written so; ignore rather than index a keyless object
  if (const ObjectPtr* same = FindUuid(uuid->view())) {
    Replace(*same, std::move(object));
  } else {
    AddNew(object);
  }
}

void Store::AddNew(const std::shared_ptr<Object>& object) {
  object->seq = next_seq_++;
  object->slot = objects_.Add(object);
  for (const StoredProperty& p : object->props)
    if (p.key->index >= 0) IndexAdd(p.key->index, p, object->slot);
}

bool Store::Holds(const Object& object) const {
  return object.slot < objects_.end() && objects_.at(object.slot).get() == &object;
}

// By value: `before` may be the reference in the slot that the new version takes.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void Store::Replace(ObjectPtr before, std::shared_ptr<Object> object) {
  // The new version takes the old one's place; only the index entries of values that
  // changed move.
  object->seq = before->seq;
  object->slot = before->slot;
  std::array<const StoredProperty*, std::size(kIndexedProperties)> was{};
  for (const StoredProperty& p : before->props)
    if (p.key->index >= 0) was[p.key->index] = &p;
  std::array<const StoredProperty*, std::size(kIndexedProperties)> now{};
  for (const StoredProperty& p : object->props)
    if (p.key->index >= 0) now[p.key->index] = &p;
  for (std::size_t i = 0; i < was.size(); ++i) {
    if (was[i] != nullptr && now[i] != nullptr && was[i]->type == now[i]->type &&
        was[i]->view() == now[i]->view())
      continue;
    if (was[i] != nullptr) IndexErase(static_cast<int>(i), *was[i], object->slot);
    if (now[i] != nullptr) IndexAdd(static_cast<int>(i), *now[i], object->slot);
  }
  const std::uint32_t slot = object->slot;
  objects_.Replace(slot, std::move(object));
}

void Store::Remove(const Object& object) {
  if (!Holds(object)) return;
  for (const StoredProperty& p : object.props)
    if (p.key->index >= 0) IndexErase(p.key->index, p, object.slot);
  objects_.Erase(object.slot);  // the last step: it may free the object
}

const SlotBucket* Store::IndexBucket(std::string_view folded_name, const Value& value,
                                     bool* indexed) const {
  static const SlotBucket* const kEmpty = new SlotBucket;
  int index = IndexOf(folded_name);
  *indexed = index >= 0;
  if (index < 0) return nullptr;
  const SlotBucket* bucket = indexes_[index].Find(ValueHash(value.type, value.bytes));
  return bucket == nullptr ? kEmpty : bucket;
}

const ObjectPtr* Store::FindUuid(std::string_view uuid_bytes) const {
  const SlotBucket* bucket = indexes_[kUuidIndex].Find(ValueHash(wv::kTypeUuid, uuid_bytes));
  if (bucket == nullptr) return nullptr;
  const ObjectPtr* found = nullptr;
  bucket->ForEach([&](std::uint32_t slot) {
    const ObjectPtr& object = objects_.at(slot);
    const StoredProperty* p = object->Find("uuid");
    if (found == nullptr && p != nullptr && p->type == wv::kTypeUuid && p->view() == uuid_bytes)
      found = &object;
  });
  return found;
}

std::vector<ObjectPtr> Store::Select(std::string_view class_name,
                                     const std::vector<Criterion>& criteria) const {
  // The smallest index bucket among the criteria (the class counts as a criterion on
  // "class_name") bounds the work; only without any indexed criterion is every object
  // looked at.
  const SlotBucket* best = nullptr;
  auto consider = [&](const std::string& folded_name, const Value& value) {
    bool indexed = false;
    const auto* bucket = IndexBucket(folded_name, value, &indexed);
    if (indexed && (best == nullptr || bucket->size() < best->size())) best = bucket;
  };
  for (const Criterion& c : criteria) consider(c.folded_name, c.value);
  if (!class_name.empty()) consider("class_name", Value::Text(class_name));

  std::vector<ObjectPtr> out;
  Value cls = Value::Text(class_name);
  const Value* wanted_class = class_name.empty() ? nullptr : &cls;
  auto take = [&](const ObjectPtr& object) {
    if (MatchesAll(*object, wanted_class, criteria)) out.push_back(object);
  };
  if (best != nullptr) {
    best->ForEach([&](std::uint32_t slot) { take(objects_.at(slot)); });
  } else {
    objects_.ForEach(take);
  }
  SortBySeq(&out);
  return out;
}

wv::Result Store::Query(std::string_view class_name, const std::vector<Criterion>& criteria,
                        std::vector<ObjectPtr>* out, std::string* detail) {
  if (!EnsureCurrent(detail)) return kIoError;
  auto lock = SharedSoon(state_mutex_);
  *out = Select(class_name, criteria);
  return wv::kOk;
}

namespace {

// The same names, types and bytes, in the same order (objects keep theirs sorted).
bool SameProperties(const Object& a, const Object& b) {
  return std::equal(a.props.begin(), a.props.end(), b.props.begin(), b.props.end(),
                    [](const StoredProperty& p, const StoredProperty& q) {
                      return p.type == q.type && p.view() == q.view() && p.name() == q.name();
                    });
}

bool MatchesSelection(const Object& object, std::string_view class_name,
                      const std::vector<Criterion>& criteria) {
  Value cls = Value::Text(class_name);
  return MatchesAll(object, class_name.empty() ? nullptr : &cls, criteria);
}

}  // namespace

wv::Result Store::Write(Writer* writer, std::string* detail) {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  std::erase(returning_, writer->thread);
  writers_.push_back(writer);
  if (writers_.front() == writer) writer->state.store(Writer::kLead, std::memory_order_relaxed);
  if (writer->state.load(std::memory_order_relaxed) == Writer::kWaiting) {
    queue.unlock();
    SpinUntil([&] { return writer->state.load(std::memory_order_acquire) != Writer::kWaiting; });
    queue.lock();
    writer->sleeping = true;
    writer->wakeup.wait(
        queue, [&] { return writer->state.load(std::memory_order_acquire) != Writer::kWaiting; });
    writer->sleeping = false;
  }
  if (writer->state.load(std::memory_order_acquire) == Writer::kLead) {
    // A writer that sleeps would be slow to take the lead over: this one goes on leading
    // the groups behind its own for a while, and hands over to one still awake.
    const auto lead_until = std::chrono::steady_clock::now() + kLeadOnFor;
    // A writer may return as soon as it sees its state move, so whether it sleeps is read
    // first; one that sleeps cannot return before the queue is unlocked.
    auto tell = [](Writer* w, Writer::State state) {
      bool sleeping = w->sleeping;
      w->state.store(state, std::memory_order_release);
      if (sleeping) w->wakeup.notify_one();
    };
    // The threads of the last group, but this one, which cannot queue while it leads.
    auto gathered = [&] {
      return writers_.size() >= kMaxGroup ||
             std::all_of(returning_.begin(), returning_.end(),
                         [&](std::thread::id t) { return t == writer->thread; });
    };
    for (;;) {
      while (!gathered() && std::chrono::steady_clock::now() < gather_until_) {
        queue.unlock();
        std::this_thread::yield();
        queue.lock();
      }
      // At the front: lead a group of the writers queued behind, with the queue open to
      // newcomers while the group is written.
      std::deque<Writer*> candidates;
      for (Writer* w : writers_) {
        if (candidates.size() == kMaxGroup) break;
        candidates.push_back(w);
      }
      queue.unlock();
      std::size_t written = LeadGroup(std::move(candidates));
      queue.lock();
      returning_.clear();
      for (std::size_t n = 0; n < written; ++n) {
        Writer* w = writers_.front();
        writers_.pop_front();
        returning_.push_back(w->thread);
        tell(w, Writer::kDone);
      }
      const std::chrono::nanoseconds write_takes(group_write_ns_.load(std::memory_order_relaxed));
      gather_until_ = std::chrono::steady_clock::now();
      if (write_takes >= kGatherWhenWriteTakes) gather_until_ += write_takes / kGatherShare;
      if (writers_.empty()) break;
      if (!writers_.front()->sleeping || std::chrono::steady_clock::now() >= lead_until) {
        tell(writers_.front(), Writer::kLead);
        break;
      }
    }
  }
  if (detail && writer->result != wv::kOk) *detail = writer->detail;
  return writer->result;
}

std::size_t Store::LeadGroup(std::deque<Writer*> candidates) {
  std::vector<Writer*> group;
  {
    std::lock_guard<std::mutex> file_lock_holder(file_mutex_);
    std::string why;
    FileLock file_lock(this, true, &why);
    if (!file_lock.ok()) {
      group.push_back(candidates.front());
      group.front()->result = kIoError;
      group.front()->detail = why;
    } else {
      // Each member's changes are worked out from the state before the group. A member
      // that would see an earlier member's change (it selects an object that one puts
      // or deletes, or creates a uuid that one touches) waits for the next group.
      auto conflicts = [&](const Writer& w) {
        for (const Writer* earlier : group) {
          for (const Pending& p : earlier->changes) {
            for (const Object* o : {p.before.get(), static_cast<const Object*>(p.after.get())}) {
              if (o == nullptr) continue;
              if (w.kind == Writer::Kind::kCreate ? Matches(*o->Find("uuid"), w.uuid)
                                                  : MatchesSelection(*o, w.class_name, *w.criteria))
                return true;
            }
          }
        }
        return false;
      };
      for (Writer* w : candidates) {
        if (!group.empty() && (w->kind == Writer::Kind::kAlone ||
                               group.front()->kind == Writer::Kind::kAlone || conflicts(*w)))
          break;
        w->result = w->compute(&w->changes, &w->detail);
        // What replay would refuse is never written.
        if (w->checked && w->result == wv::kOk && !w->refused.empty()) {
          w->result = kInvalidArgument;
          w->detail = w->refused;
        }
        for (const Pending& p : w->changes) {
          if (w->result != wv::kOk || w->checked) break;
          if (std::string why = CheckChange(p.change); !why.empty()) {
            w->result = kInvalidArgument;
            w->detail = why;
          }
        }
        if (w->result != wv::kOk) w->changes.clear();
        group.push_back(w);
      }
      // Encoded outside the exclusive lock; readers go on meanwhile.
      std::string records;
      for (Writer* w : group) {
        if (w->changes.empty()) continue;
        if (w->checked) {
          records += w->record;
          continue;
        }
        std::vector<Change> changes;
        changes.reserve(w->changes.size());
        // Puts and deletions are applied from their objects; other changes from
        // themselves, so they are kept.
        for (Pending& p : w->changes)
          changes.push_back(p.after || p.before ? std::move(p.change) : p.change);
        AppendRecord(records, changes);
      }
      SyncMode mode = sync_mode_.load(std::memory_order_relaxed);
      if (!records.empty()) {
        const auto started = std::chrono::steady_clock::now();
        const bool appended = file_->Append(records, mode == SyncMode::kFull);
        const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count();
        // Smoothed: one slow flush (another process's, the disk's) does not set the wait.
        group_write_ns_.store((group_write_ns_.load(std::memory_order_relaxed) * 7 + took) / 8,
                              std::memory_order_relaxed);
        if (!appended) {
          for (Writer* w : group) {
            if (w->changes.empty()) continue;
            w->changes.clear();
            w->result = kIoError;
            w->detail = "cannot write repository file " + path_;
          }
        } else {
          {
            auto state = ExclusiveSoon(state_mutex_);
            for (Writer* w : group) {
              for (Pending& p : w->changes) {
                // What an update replaces was worked out from the state the group
                // started from, and no earlier member touched it; nor did one touch a
                // new object's uuid, which was in no object then.
                if (p.after && p.before && Holds(*p.before)) {
                  Replace(p.before, p.after);
                } else if (p.after && !p.before && w->kind == Writer::Kind::kCreate) {
                  AddNew(p.after);
                } else if (p.after) {
                  Insert(p.after);
                } else if (p.before) {
                  Remove(*p.before);
                } else {
                  Apply(p.change);
                }
              }
            }
            applied_ += static_cast<std::int64_t>(records.size());
            seen_size_ = applied_;
          }
          BumpGeneration();
          if (mode == SyncMode::kNormal) {
            unflushed_ = true;
            std::lock_guard<std::mutex> lock(background_->mutex);
            if (!background_->flush) {
              background_->flush = true;
              background_->flush_at = std::chrono::steady_clock::now() + kNormalFlushDelay;
              background_->Start();
              background_->wakeup.notify_all();
            }
          }
          if (CompactionIsDue()) CompactionDue();
        }
      }
    }
  }
  return group.size();
}

void Store::FlushDue() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (unflushed_ && file_->Sync()) unflushed_ = false;
}

bool Store::CompactionIsDue() const {
  std::int64_t grown = applied_ - snapshot_size_;
  return grown > compaction_threshold_.load(std::memory_order_relaxed) && grown > snapshot_size_;
}

void Store::CompactionDue() {
  std::lock_guard<std::mutex> lock(background_->mutex);
  background_->compact = true;
  background_->Start();
  background_->wakeup.notify_all();
}

void Store::WaitForCompaction() {
  std::unique_lock<std::mutex> lock(background_->mutex);
  background_->idle.wait(
      lock, [&] { return !background_->busy && (!background_->compact || !background_->started); });
}

namespace {

std::string Snapshot(const std::string& name, const std::vector<ObjectPtr>& all,
                     const std::vector<ClassDefinition>& classes) {
  std::string out = FileHeader();
  Change named;
  named.kind = Change::Kind::kName;
  named.text = name;
  out += Frame(EncodeChanges({named}));
  std::vector<Change> batch;
  for (const ObjectPtr& object : all) {
    Change put;
    put.kind = Change::Kind::kPut;
    for (const StoredProperty& p : object->props) put.props.emplace_back(p.name(), p.ToValue());
    batch.push_back(std::move(put));
    if (batch.size() == kSnapshotBatch) {
      out += Frame(EncodeChanges(batch));
      batch.clear();
    }
  }
  for (const ClassDefinition& def : classes) {
    Change c;
    c.kind = Change::Kind::kClassProps;
    c.text = def.name;
    c.class_props = def.properties;
    batch.push_back(std::move(c));
  }
  if (!batch.empty()) out += Frame(EncodeChanges(batch));
  return out;
}

}  // namespace

// The state is taken at one point of the file and written out with no lock held; then,
// under the lock, the records appended since that point follow it, and the whole
// replaces the file. Calls wait only for that last step.
wv::Result Store::RunCompaction(std::string* detail) {
  std::lock_guard<std::mutex> one_at_a_time(compaction_mutex_);
  std::int64_t taken_at = 0;
  std::uint64_t epoch = 0;
  std::uint64_t made_after = 0;  // the first seq given after the point
  std::string name;
  // A vector per slice: one for all would be moved whole, under the lock, as it grows.
  std::vector<std::vector<ObjectPtr>> slices;
  std::vector<ClassDefinition> classes;
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    taken_at = applied_;
    made_after = next_seq_;
    epoch = file_epoch_;
    name = name_;
    slices.reserve(objects_.end() / kSnapshotSlice + 16);
    for (const auto& [folded, def] : classes_) classes.push_back(def);
  }
  // Taken a slice at a time, so that writers wait for one slice at most. Objects changed
  // meanwhile may be taken as they are after the point; the records since the point,
  // replayed over the snapshot, put each one as it is at the end, whichever state the
  // snapshot holds (a put carries the whole object, and a deletion of an object the
  // snapshot lacks changes nothing). Objects made after the point are left to those
  // records, which make them again in the order they were made: taken here, one in a
  // reused slot could come before an older one.
  for (std::uint32_t next = 0;; std::this_thread::sleep_for(kGiveWay)) {
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (file_epoch_ != epoch) return wv::kOk;  // another process compacted meanwhile
    const std::uint32_t end = std::min<std::uint32_t>(objects_.end(), next + kSnapshotSlice);
    std::vector<ObjectPtr>& slice = slices.emplace_back();
    slice.reserve(kSnapshotSlice);
    for (; next < end; ++next)
      if (const ObjectPtr& object = objects_.at(next); object && object->seq < made_after)
        slice.push_back(object);
    if (next >= objects_.end()) break;
  }
  std::vector<ObjectPtr> all;
  all.reserve(slices.size() * kSnapshotSlice);
  for (auto& slice : slices)
    all.insert(all.end(), std::make_move_iterator(slice.begin()),
               std::make_move_iterator(slice.end()));
  slices.clear();
  // In creation order, as the objects are read back.
  SortBySeq(&all);
  std::string content = Snapshot(name, all, classes);
  all.clear();
  auto pending = CreatePendingFile(path_, detail);
  if (!pending || !pending->Append(content) || !pending->Flush()) return kIoError;
  // The records appended meanwhile follow, read a piece at a time while more than a piece
  // is left, so that the last step copies only what came after.
  std::int64_t copied = taken_at;
  auto copy_piece = [&](std::int64_t most, std::string* since) {
    std::int64_t length = std::min(applied_ - copied, most);
    if (length <= 0) return true;
    if (!file_->ReadAt(copied, length, since)) {
      if (detail) *detail = "cannot read repository file " + path_;
      return false;
    }
    copied += length;
    return true;
  };
  for (bool more = true; more; std::this_thread::sleep_for(kGiveWay)) {
    std::string since;
    {
      std::lock_guard<std::mutex> lock(file_mutex_);
      if (file_epoch_ != epoch) return wv::kOk;
      more = applied_ - copied > kCopyPiece;
      if (!copy_piece(kCopyPiece, &since)) return kIoError;
    }
    if (!since.empty() && !pending->Append(since)) return kIoError;
  }
  if (!pending->Flush()) return kIoError;

  // Let go only once the lock is: closing the file replaced frees its content.
  std::shared_ptr<void> replaced;
  std::lock_guard<std::mutex> lock(file_mutex_);
  FileLock file_lock(this, true, detail);
  if (!file_lock.ok()) return kIoError;
  // Another process compacted meanwhile: its file is as good as this one would be.
  if (file_epoch_ != epoch) return wv::kOk;
  {
    std::string since;
    if (!copy_piece(applied_ - copied, &since) || (!since.empty() && !pending->Append(since)))
      return kIoError;
  }
  // Moved before the rename: a process that sees the counter move looks for a new file,
  // and one that died between the two leaves only a needless look behind.
  BumpGeneration();
  if (!pending->Publish(detail)) return kIoError;
  replaced = file_->HoldOpen();
  if (!file_->Reopen(detail)) {
    generation_known_ = false;  // the next call looks at the file again
    return kIoError;
  }
  ++file_epoch_;
  snapshot_size_ = static_cast<std::int64_t>(content.size());
  applied_ = seen_size_ = snapshot_size_ + (copied - taken_at);
  unflushed_ = false;  // the new file was flushed whole
  ++compactions_;
  return wv::kOk;
}

wv::Result Store::CheckNewObject(const NewObject& object, PropertyList* props,
                                 std::string* detail) {
  auto fail = [&](const std::string& why) {
    if (detail) *detail = why;
    return wv::kCreateDetail;
  };
  if (!IsValidName(object.class_name)) return fail("invalid class name");
  FoldedNameSet seen;
  const Value* uuid = nullptr;
  props->clear();
  props->reserve(object.values.size() + 1);
  for (const auto& [name, value] : object.values) {
    if (!IsValidName(name)) return fail("invalid property name \"" + name + "\"");
    if (!seen.Insert(name)) return fail("property " + name + " given twice");
    if (!IsStorableValue(value))
      return fail(value.type == wv::kTypeText ? "the text of " + name + " holds a NUL byte"
                                              : "the value of " + name + " is malformed");
    if (EqualNoCase(name, "class_name")) {
      if (value.type != wv::kTypeText || !EqualNoCase(value.bytes, object.class_name))
        return fail("class_name " + value.bytes + " differs from the class " + object.class_name);
      continue;  // the class argument's spelling is kept
    }
    if (EqualNoCase(name, "uuid")) {
      if (value.type != wv::kTypeUuid) return fail("uuid must be a uuid value");
      uuid = &value;
    }
    props->emplace_back(name, value);
  }
  if (uuid == nullptr) return fail("an object needs a uuid");
  props->emplace_back("class_name", Value::Text(object.class_name));
  return wv::kOk;
}

wv::Result Store::CheckUuidIsNew(const Value& uuid, std::string* detail) const {
  if (FindUuid(uuid.bytes) == 0) return wv::kOk;
  if (detail) *detail = "an object with uuid " + UuidToText(uuid.AsUuid()) + " exists";
  return wv::kCreateDetail;
}

wv::Result Store::CreateObject(const NewObject& object, ObjectPtr* created, std::string* detail) {
  Writer w;
  w.kind = Writer::Kind::kCreate;
  Pending put;
  put.change.kind = Change::Kind::kPut;
  // Checked against the state by the leader; the rest is the caller's own work.
  wv::Result checked = CheckNewObject(object, &put.change.props, detail);
  if (checked != wv::kOk) return checked;
  w.uuid = *FindValue(put.change.props, "uuid");
  put.after = Object::Build(put.change.props);
  w.checked = true;
  w.refused = CheckChange(put.change);
  if (w.refused.empty()) {
    std::vector<Change> one;
    one.push_back(std::move(put.change));
    w.record = Frame(EncodeChanges(one));
    put.change = std::move(one.front());
  }
  std::shared_ptr<Object> made = put.after;
  w.compute = [&](std::vector<Pending>* out, std::string* why) {
    wv::Result r = CheckUuidIsNew(w.uuid, why);
    if (r == wv::kOk) out->push_back(std::move(put));
    return r;
  };
  wv::Result r = Write(&w, detail);
  if (r == wv::kOk && created) *created = made;
  return r;
}

wv::Result Store::UpdateObjects(std::string_view class_name, const std::vector<Criterion>& criteria,
                                const PropertyList& values, std::int32_t* count,
                                std::string* detail) {
  if (count) *count = 0;
  std::unordered_set<std::string> seen;
  for (const auto& [name, value] : values) {
    std::string folded = Fold(name);
    if (!IsValidName(name) || folded == "uuid" || folded == "class_name" ||
        !seen.insert(folded).second) {
      if (detail) *detail = "property " + name + " cannot be updated";
      return kInvalidArgument;
    }
  }
  return ChangeMatching(class_name, criteria, count, detail, [&](const ObjectPtr& object) {
    Pending put;
    put.change.kind = Change::Kind::kPut;
    for (const StoredProperty& p : object->props) {
      const Value* replacement = FindValue(values, p.folded());
      put.change.props.emplace_back(p.name(), replacement ? *replacement : p.ToValue());
    }
    for (const auto& [name, value] : values)
      if (object->Find(Fold(name)) == nullptr) put.change.props.emplace_back(name, value);
    put.before = object;
    put.after = Object::Build(put.change.props);
    return put;
  });
}

wv::Result Store::DeleteObjects(std::string_view class_name, const std::vector<Criterion>& criteria,
                                std::int32_t* count, std::string* detail) {
  if (count) *count = 0;
  return ChangeMatching(class_name, criteria, count, detail, [](const ObjectPtr& object) {
    Pending del;
    del.change.kind = Change::Kind::kDelete;
    del.change.uuid = object->uuid();
    del.before = object;
    return del;
  });
}

std::string Store::EncodeOwnChanges(std::vector<Pending>* pending, std::string* refused) {
  for (const Pending& p : *pending) {
    if (std::string why = CheckChange(p.change); !why.empty()) {
      *refused = std::move(why);
      return {};
    }
  }
  if (pending->empty()) return {};
  std::vector<Change> changes;
  changes.reserve(pending->size());
  for (Pending& p : *pending) changes.push_back(std::move(p.change));
  return Frame(EncodeChanges(changes));
}

bool Store::StillUnchanged(std::string_view class_name, const std::vector<Criterion>& criteria,
                           const std::vector<ObjectPtr>& seen) {
  if (read_only_) return false;  // refused as every change is
  // Held, no group is between its append and its apply: the memory holds this process's
  // records; the counter tells of the others'.
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (unflushed_ && sync_mode_.load(std::memory_order_relaxed) == SyncMode::kFull) return false;
  if (!KnownCurrent()) return false;
  auto state = SharedSoon(state_mutex_);
  return Select(class_name, criteria) == seen;
}

wv::Result Store::ChangeMatching(std::string_view class_name,
                                 const std::vector<Criterion>& criteria, std::int32_t* count,
                                 std::string* detail,
                                 const std::function<Pending(const ObjectPtr&)>& change) {
  Writer w;
  w.kind = Writer::Kind::kMatching;
  w.class_name = class_name;
  w.criteria = &criteria;
  // Worked out here first, from the state as it is now, so that the group's leader only
  // looks whether the same objects still match (an object changed since is another
  // one) instead of building and encoding the changes while every writer waits.
  std::vector<ObjectPtr> seen;
  {
    auto lock = SharedSoon(state_mutex_);
    seen = Select(class_name, criteria);
  }
  std::vector<Pending> prepared;
  prepared.reserve(seen.size());
  for (const ObjectPtr& object : seen) prepared.push_back(change(object));
  // A change that matches nothing, or would put every object back as it is, changes
  // nothing: answered like a query, it takes no file lock and writes no record.
  if (std::all_of(prepared.begin(), prepared.end(),
                  [](const Pending& p) {
                    return p.before && p.after && SameProperties(*p.before, *p.after);
                  }) &&
      StillUnchanged(class_name, criteria, seen)) {
    if (count) *count = static_cast<std::int32_t>(seen.size());
    return wv::kOk;
  }
  std::string refused;
  std::string record = EncodeOwnChanges(&prepared, &refused);
  bool taken = false;
  w.compute = [&](std::vector<Pending>* out, std::string*) {
    std::vector<ObjectPtr> matched = Select(class_name, criteria);
    w.matched = static_cast<std::int32_t>(matched.size());
    if (!taken && matched == seen) {
      taken = true;
      *out = std::move(prepared);
      w.checked = true;
      w.refused = std::move(refused);
      w.record = std::move(record);
      return wv::kOk;
    }
    for (const ObjectPtr& object : matched) out->push_back(change(object));
    return wv::kOk;
  };
  wv::Result r = Write(&w, detail);
  if (r == wv::kOk && count) *count = w.matched;
  return r;
}

namespace {

// Checks names only. An empty property list passes, and a name listed twice passes too, with the
// later entry winning in Apply.
bool ValidClassProperties(std::string_view class_name, const std::vector<ClassProperty>& properties,
                          std::string* detail) {
  if (!IsValidName(class_name)) {
    if (detail) *detail = "invalid class name";
    return false;
  }
  for (const ClassProperty& p : properties) {
    if (!IsValidName(p.name)) {
      if (detail) *detail = "invalid class property name";
      return false;
    }
  }
  return true;
}

}  // namespace

wv::Result Store::SetClassProperties(std::string_view class_name,
                                     const std::vector<ClassProperty>& properties,
                                     std::string* detail) {
  if (!ValidClassProperties(class_name, properties, detail)) return kInvalidArgument;
  Writer w;
  w.compute = [&](std::vector<Pending>* out, std::string*) {
    Pending c;
    c.change.kind = Change::Kind::kClassProps;
    c.change.text = std::string(class_name);
    c.change.class_props = properties;
    out->push_back(std::move(c));
    return wv::kOk;
  };
  return Write(&w, detail);
}

wv::Result Store::DeleteClass(std::string_view class_name, std::string* detail) {
  if (!IsValidName(class_name)) {
    if (detail) *detail = "invalid class name";
    return kInvalidArgument;
  }
  Writer w;
  w.compute = [&](std::vector<Pending>* out, std::string* why) {
    std::vector<ObjectPtr> instances_of = Select(class_name, {});
    std::size_t instances = instances_of.size();
    if (instances > 0) {
      *why = "class " + std::string(class_name) + " still has " + std::to_string(instances) +
             " objects";
      return kClassInUse;
    }
    if (classes_.count(Fold(class_name)) == 0) return wv::kOk;
    Pending c;
    c.change.kind = Change::Kind::kDeleteClass;
    c.change.text = std::string(class_name);
    out->push_back(std::move(c));
    return wv::kOk;
  };
  return Write(&w, detail);
}

wv::Result Store::Load(const std::vector<NewObject>& objects,
                       const std::map<std::string, std::vector<ClassProperty>>& class_properties,
                       std::size_t* failed, std::string* detail) {
  // What needs no state is checked and built before queueing; the leader adds whether
  // each uuid is new, and the first object refused either way is the one reported.
  std::vector<Pending> prepared;
  prepared.reserve(objects.size() + class_properties.size());
  std::vector<std::pair<Uuid, std::size_t>> uuids;  // of the objects checked, with their place
  uuids.reserve(objects.size());
  std::size_t bad = objects.size();
  wv::Result bad_result = wv::kOk;
  std::string bad_why;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Pending put;
    put.change.kind = Change::Kind::kPut;
    bad_result = CheckNewObject(objects[i], &put.change.props, &bad_why);
    if (bad_result != wv::kOk) {
      bad = i;
      break;
    }
    uuids.emplace_back(FindValue(put.change.props, "uuid")->AsUuid(), i);
    put.after = Object::Build(put.change.props);
    prepared.push_back(std::move(put));
  }
  // An object whose uuid an earlier one of the batch has is refused, if it comes before
  // any other refusal: sorted, each such object follows one with its uuid.
  std::sort(uuids.begin(), uuids.end());
  std::size_t twice = bad;
  for (std::size_t k = 1; k < uuids.size(); ++k)
    if (uuids[k].first == uuids[k - 1].first) twice = std::min(twice, uuids[k].second);
  if (twice < bad) {
    bad = twice;
    bad_result = wv::kCreateDetail;
    bad_why = "uuid " + UuidToText(FindValue(prepared[twice].change.props, "uuid")->AsUuid()) +
              " is given to two objects";
  }
  if (bad == objects.size()) {
    for (const auto& [class_name, props] : class_properties) {
      if (!ValidClassProperties(class_name, props, detail)) return kInvalidArgument;
      Pending c;
      c.change.kind = Change::Kind::kClassProps;
      c.change.text = class_name;
      c.change.class_props = props;
      prepared.push_back(std::move(c));
    }
  }
  Writer w;
  std::size_t refused = bad;
  w.compute = [&](std::vector<Pending>* out, std::string* why) {
    for (std::size_t i = 0; i < bad; ++i) {
      wv::Result r = CheckUuidIsNew(*FindValue(prepared[i].change.props, "uuid"), why);
      if (r != wv::kOk) {
        refused = i;
        return r;
      }
    }
    if (bad < objects.size()) {
      *why = bad_why;
      return bad_result;
    }
    *out = std::move(prepared);
    return wv::kOk;
  };
  wv::Result r = Write(&w, detail);
  if (r != wv::kOk && refused < objects.size() && failed) *failed = refused;
  return r;
}

std::vector<ObjectPtr> Store::AllObjects(std::string* detail) {
  std::vector<ObjectPtr> out;
  // An empty class name with no criteria selects everything. The result code is dropped, so on
  // failure the list is empty and the reason goes to detail.
  Query("", {}, &out, detail);
  return out;
}

std::vector<ClassDefinition> Store::ClassDefinitions(std::string* detail) {
  std::vector<ClassDefinition> out;
  EnsureCurrent(detail);
  std::shared_lock<std::shared_mutex> lock(state_mutex_);
  for (const auto& [folded, def] : classes_) out.push_back(def);
  return out;
}

wv::Result Store::Compact(std::string* detail) { return RunCompaction(detail); }

std::int64_t Store::FileSize() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return file_->Size();
}

}  // namespace zep::worldview
