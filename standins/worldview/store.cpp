#include "standins/worldview/store.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace zep::worldview {

namespace {

constexpr std::size_t kMinStorage = 17;
constexpr std::size_t kSnapshotBatch = 1000;

bool IsIndexed(std::string_view folded_name) {
  for (const char* p : kIndexedProperties)
    if (folded_name == p) return true;
  return false;
}

bool Matches(const StoredProperty& prop, const Value& value) {
  if (prop.type != value.type || static_cast<std::size_t>(prop.length) != value.bytes.size())
    return false;
  if (prop.type == wv::kTypeText)
    return EqualNoCase(std::string_view(prop.storage.data(), value.bytes.size()), value.bytes);
  return prop.storage.compare(0, value.bytes.size(), value.bytes) == 0;
}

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
    auto u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
      out += ch;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

StoredProperty StoredProperty::Make(std::string_view name, const Value& value) {
  StoredProperty p;
  p.name = std::string(name);
  p.folded = Fold(name);
  p.type = value.type;
  p.length = static_cast<std::int32_t>(value.bytes.size());
  p.storage = value.bytes;
  p.storage.resize(std::max(value.bytes.size() + 1, kMinStorage), '\0');
  return p;
}

const StoredProperty* Object::Find(std::string_view folded_name) const {
  auto it =
      std::lower_bound(props.begin(), props.end(), folded_name,
                       [](const StoredProperty& p, std::string_view n) { return p.folded < n; });
  if (it == props.end() || it->folded != folded_name) return nullptr;
  return &*it;
}

Uuid Object::uuid() const {
  const StoredProperty* p = Find("uuid");
  return p ? p->ToValue().AsUuid() : Uuid{};
}

std::string Object::class_name() const {
  const StoredProperty* p = Find("class_name");
  return p ? p->ToValue().bytes : std::string();
}

// Holds the file lock for one operation and brings the memory up to the file.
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
    ok_ = store->Refresh(exclusive, detail);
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

std::string Store::DataPath(const std::string& folder, std::string_view name) {
  return folder + "/" + EncodeName(name) + ".wvr";
}

std::string Store::LockPath(const std::string& folder, std::string_view name) {
  return folder + "/" + EncodeName(name) + ".lock";
}

bool Store::IsValidRepositoryName(std::string_view name) { return IsValidRepositoryNameText(name); }

wv::Result Store::CreateFile(const std::string& folder, std::string_view name,
                             std::string* detail) {
  if (!IsValidRepositoryName(name)) {
    if (detail) *detail = "invalid repository name";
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
    if (detail) *detail = "invalid repository name";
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
  {
    std::lock_guard<std::mutex> lock(store->mutex_);
    FileLock file_lock(store.get(), false, detail);
    if (!file_lock.ok()) return nullptr;
  }
  *result = wv::kOk;
  return store;
}

Store::Store(std::unique_ptr<DataFile> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

std::string Store::name() {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void Store::ResetState() {
  objects_.clear();
  indexes_.clear();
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
      for (const auto& [key, bucket] : indexes_["uuid"]) known->insert(key);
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
  ReplayEnd end =
      ReplayRecords(std::string_view(bytes).substr(start), [&](std::vector<Change>& changes) {
        for (const Change& c : changes) {
          if (watching_ && !known && c.kind == Change::Kind::kPut) NoteIfNew(c.props);
          Apply(c);
        }
      });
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
    for (const auto& [seq, object] : objects_) {
      Uuid uuid = object->uuid();
      if (!known->count(IndexKey(Value::FromUuid(uuid)))) NoteForeign(uuid);
    }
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
  bool indexed = false;
  if (uuid != nullptr && uuid->type == wv::kTypeUuid &&
      IndexBucket("uuid", *uuid, &indexed)->empty())
    NoteForeign(uuid->AsUuid());
}

void Store::NoteForeign(const Uuid& uuid) {
  // Taken every fraction of a second while a window listens; the bound only guards
  // against a watcher that stopped taking.
  if (foreign_.size() < 65536) foreign_.push_back(uuid);
}

void Store::Watch(bool on, std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on && !watching_) {
    FileLock file_lock(this, false, detail);  // the starting point: the file as it is now
  }
  watching_ = on;
  foreign_.clear();
}

std::vector<ObjectPtr> Store::TakeForeignCreations(std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ObjectPtr> out;
  if (!watching_) return out;
  FileLock file_lock(this, false, detail);
  for (const Uuid& uuid : foreign_) {
    bool indexed = false;
    const auto* bucket = IndexBucket("uuid", Value::FromUuid(uuid), &indexed);
    if (!bucket->empty()) out.push_back(objects_.at(*bucket->begin()));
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
    case Change::Kind::kDelete: {
      bool indexed = false;
      const auto* bucket = IndexBucket("uuid", Value::FromUuid(change.uuid), &indexed);
      if (!bucket->empty()) Remove(*bucket->begin());
      break;
    }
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

void Store::Put(PropertyList props) {
  auto object = std::make_shared<Object>();
  for (auto& [name, value] : props) object->props.push_back(StoredProperty::Make(name, value));
  std::sort(object->props.begin(), object->props.end(),
            [](const StoredProperty& a, const StoredProperty& b) { return a.folded < b.folded; });
  const StoredProperty* uuid = object->Find("uuid");
  if (uuid == nullptr) return;  // never written so; ignore rather than index a keyless object
  bool indexed = false;
  const auto* same = IndexBucket("uuid", uuid->ToValue(), &indexed);
  if (!same->empty()) {
    object->seq = *same->begin();
    Remove(object->seq);
  } else {
    object->seq = next_seq_++;
  }
  for (const StoredProperty& p : object->props)
    if (IsIndexed(p.folded)) indexes_[p.folded][IndexKey(p.ToValue())].insert(object->seq);
  objects_[object->seq] = std::move(object);
}

void Store::Remove(std::uint64_t seq) {
  auto it = objects_.find(seq);
  if (it == objects_.end()) return;
  for (const StoredProperty& p : it->second->props) {
    if (!IsIndexed(p.folded)) continue;
    auto& index = indexes_[p.folded];
    auto bucket = index.find(IndexKey(p.ToValue()));
    if (bucket == index.end()) continue;
    bucket->second.erase(seq);
    if (bucket->second.empty()) index.erase(bucket);
  }
  objects_.erase(it);
}

const std::unordered_set<std::uint64_t>* Store::IndexBucket(const std::string& folded_name,
                                                            const Value& value,
                                                            bool* indexed) const {
  static const std::unordered_set<std::uint64_t> kEmpty;
  *indexed = IsIndexed(folded_name);
  if (!*indexed) return nullptr;
  auto index = indexes_.find(folded_name);
  if (index == indexes_.end()) return &kEmpty;
  auto bucket = index->second.find(IndexKey(value));
  return bucket == index->second.end() ? &kEmpty : &bucket->second;
}

std::vector<ObjectPtr> Store::Select(std::string_view class_name,
                                     const std::vector<Criterion>& criteria) const {
  // The smallest index bucket among the criteria (the class counts as a criterion on
  // "class_name") bounds the work; only without any indexed criterion is every object
  // looked at.
  const std::unordered_set<std::uint64_t>* best = nullptr;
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
    for (std::uint64_t seq : *best) take(objects_.at(seq));
  } else {
    for (const auto& [seq, object] : objects_) take(object);
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectPtr& a, const ObjectPtr& b) { return a->seq < b->seq; });
  return out;
}

wv::Result Store::Query(std::string_view class_name, const std::vector<Criterion>& criteria,
                        std::vector<ObjectPtr>* out, std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, false, detail);
  if (!file_lock.ok()) return kIoError;
  *out = Select(class_name, criteria);
  return wv::kOk;
}

wv::Result Store::Commit(std::vector<Change> changes, std::string* detail) {
  if (changes.empty()) return wv::kOk;
  // What replay would refuse is never written.
  for (const Change& c : changes) {
    if (std::string why = CheckChange(c); !why.empty()) {
      if (detail) *detail = why;
      return kInvalidArgument;
    }
  }
  std::string record = Frame(EncodeChanges(changes));
  if (!file_->Append(record, sync_)) {
    if (detail) *detail = "cannot write repository file " + path_;
    return kIoError;
  }
  for (const Change& c : changes) Apply(c);
  applied_ += static_cast<std::int64_t>(record.size());
  seen_size_ = applied_;
  return MaybeCompact(detail);
}

wv::Result Store::MaybeCompact(std::string* detail) {
  std::int64_t grown = applied_ - snapshot_size_;
  if (grown <= compaction_threshold_ || grown <= snapshot_size_) return wv::kOk;
  std::string content = Snapshot();
  std::string ignored;
  if (!PublishFile(path_, content, true, nullptr, &ignored) || !file_->Reopen(&ignored)) {
    // The change itself is safe in the journal; compaction is tried again later.
    (void)detail;
    return wv::kOk;
  }
  applied_ = seen_size_ = snapshot_size_ = static_cast<std::int64_t>(content.size());
  ++compactions_;
  return wv::kOk;
}

std::string Store::Snapshot() const {
  std::string out = FileHeader();
  Change named;
  named.kind = Change::Kind::kName;
  named.text = name_;
  out += Frame(EncodeChanges({named}));
  std::vector<ObjectPtr> all;
  all.reserve(objects_.size());
  for (const auto& [seq, object] : objects_) all.push_back(object);
  std::sort(all.begin(), all.end(),
            [](const ObjectPtr& a, const ObjectPtr& b) { return a->seq < b->seq; });
  std::vector<Change> batch;
  for (const ObjectPtr& object : all) {
    Change put;
    put.kind = Change::Kind::kPut;
    for (const StoredProperty& p : object->props) put.props.emplace_back(p.name, p.ToValue());
    batch.push_back(std::move(put));
    if (batch.size() == kSnapshotBatch) {
      out += Frame(EncodeChanges(batch));
      batch.clear();
    }
  }
  for (const auto& [folded, def] : classes_) {
    Change c;
    c.kind = Change::Kind::kClassProps;
    c.text = def.name;
    c.class_props = def.properties;
    batch.push_back(std::move(c));
  }
  if (!batch.empty()) out += Frame(EncodeChanges(batch));
  return out;
}

wv::Result Store::CheckNewObject(const NewObject& object, PropertyList* props,
                                 std::unordered_set<std::string>* batch_uuids,
                                 std::string* detail) const {
  auto fail = [&](const std::string& why) {
    if (detail) *detail = why;
    return wv::kCreateDetail;
  };
  if (!IsValidName(object.class_name)) return fail("invalid class name");
  std::unordered_set<std::string> seen;
  const Value* uuid = nullptr;
  props->clear();
  for (const auto& [name, value] : object.values) {
    if (!IsValidName(name)) return fail("invalid property name \"" + name + "\"");
    std::string folded = Fold(name);
    if (!seen.insert(folded).second) return fail("property " + name + " given twice");
    if (!IsStorableValue(value))
      return fail(value.type == wv::kTypeText ? "the text of " + name + " holds a NUL byte"
                                              : "the value of " + name + " is malformed");
    if (folded == "class_name") {
      if (value.type != wv::kTypeText || !EqualNoCase(value.bytes, object.class_name))
        return fail("class_name " + value.bytes + " differs from the class " + object.class_name);
      continue;  // the class argument's spelling is kept
    }
    if (folded == "uuid") {
      if (value.type != wv::kTypeUuid) return fail("uuid must be a uuid value");
      uuid = &value;
    }
    props->emplace_back(name, value);
  }
  if (uuid == nullptr) return fail("an object needs a uuid");
  props->emplace_back("class_name", Value::Text(object.class_name));
  bool indexed = false;
  std::string key = IndexKey(*uuid);
  if (!IndexBucket("uuid", *uuid, &indexed)->empty())
    return fail("an object with uuid " + UuidToText(uuid->AsUuid()) + " exists");
  if (batch_uuids && !batch_uuids->insert(key).second)
    return fail("uuid " + UuidToText(uuid->AsUuid()) + " is given to two objects");
  return wv::kOk;
}

wv::Result Store::CreateObject(const NewObject& object, ObjectPtr* created, std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, true, detail);
  if (!file_lock.ok()) return kIoError;
  Change put;
  put.kind = Change::Kind::kPut;
  wv::Result r = CheckNewObject(object, &put.props, nullptr, detail);
  if (r != wv::kOk) return r;
  Value uuid = *FindValue(put.props, "uuid");
  r = Commit({put}, detail);
  if (r != wv::kOk) return r;
  if (created) {
    bool indexed = false;
    *created = objects_.at(*IndexBucket("uuid", uuid, &indexed)->begin());
  }
  return wv::kOk;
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
  return ChangeMatching(class_name, criteria, count, detail, [&](const Object& object) {
    Change put;
    put.kind = Change::Kind::kPut;
    for (const StoredProperty& p : object.props) {
      const Value* replacement = FindValue(values, p.folded);
      put.props.emplace_back(p.name, replacement ? *replacement : p.ToValue());
    }
    for (const auto& [name, value] : values)
      if (object.Find(Fold(name)) == nullptr) put.props.emplace_back(name, value);
    return put;
  });
}

wv::Result Store::DeleteObjects(std::string_view class_name, const std::vector<Criterion>& criteria,
                                std::int32_t* count, std::string* detail) {
  if (count) *count = 0;
  return ChangeMatching(class_name, criteria, count, detail, [](const Object& object) {
    Change del;
    del.kind = Change::Kind::kDelete;
    del.uuid = object.uuid();
    return del;
  });
}

wv::Result Store::ChangeMatching(std::string_view class_name,
                                 const std::vector<Criterion>& criteria, std::int32_t* count,
                                 std::string* detail,
                                 const std::function<Change(const Object&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, true, detail);
  if (!file_lock.ok()) return kIoError;
  std::vector<ObjectPtr> matched = Select(class_name, criteria);
  std::vector<Change> changes;
  for (const ObjectPtr& object : matched) changes.push_back(change(*object));
  wv::Result r = Commit(std::move(changes), detail);
  if (r == wv::kOk && count) *count = static_cast<std::int32_t>(matched.size());
  return r;
}

namespace {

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
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, true, detail);
  if (!file_lock.ok()) return kIoError;
  Change c;
  c.kind = Change::Kind::kClassProps;
  c.text = std::string(class_name);
  c.class_props = properties;
  return Commit({c}, detail);
}

wv::Result Store::DeleteClass(std::string_view class_name, std::string* detail) {
  if (!IsValidName(class_name)) {
    if (detail) *detail = "invalid class name";
    return kInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, true, detail);
  if (!file_lock.ok()) return kIoError;
  bool indexed = false;
  std::size_t instances = IndexBucket("class_name", Value::Text(class_name), &indexed)->size();
  if (instances > 0) {
    if (detail)
      *detail = "class " + std::string(class_name) + " still has " + std::to_string(instances) +
                " objects";
    return kClassInUse;
  }
  if (classes_.count(Fold(class_name)) == 0) return wv::kOk;
  Change c;
  c.kind = Change::Kind::kDeleteClass;
  c.text = std::string(class_name);
  return Commit({c}, detail);
}

wv::Result Store::Load(const std::vector<NewObject>& objects,
                       const std::map<std::string, std::vector<ClassProperty>>& class_properties,
                       std::size_t* failed, std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, true, detail);
  if (!file_lock.ok()) return kIoError;
  std::vector<Change> changes;
  std::unordered_set<std::string> batch_uuids;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Change put;
    put.kind = Change::Kind::kPut;
    std::string why;
    wv::Result r = CheckNewObject(objects[i], &put.props, &batch_uuids, &why);
    if (r != wv::kOk) {
      if (failed) *failed = i;
      if (detail) *detail = why;
      return r;
    }
    changes.push_back(std::move(put));
  }
  for (const auto& [class_name, props] : class_properties) {
    if (!ValidClassProperties(class_name, props, detail)) return kInvalidArgument;
    Change c;
    c.kind = Change::Kind::kClassProps;
    c.text = class_name;
    c.class_props = props;
    changes.push_back(std::move(c));
  }
  return Commit(std::move(changes), detail);
}

std::vector<ObjectPtr> Store::AllObjects(std::string* detail) {
  std::vector<ObjectPtr> out;
  Query("", {}, &out, detail);
  return out;
}

std::vector<ClassDefinition> Store::ClassDefinitions(std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, false, detail);
  std::vector<ClassDefinition> out;
  for (const auto& [folded, def] : classes_) out.push_back(def);
  return out;
}

wv::Result Store::Compact(std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(this, true, detail);
  if (!file_lock.ok()) return kIoError;
  std::string content = Snapshot();
  if (!PublishFile(path_, content, true, nullptr, detail) || !file_->Reopen(detail))
    return kIoError;
  applied_ = seen_size_ = snapshot_size_ = static_cast<std::int64_t>(content.size());
  ++compactions_;
  return wv::kOk;
}

void Store::SetSync(bool sync) {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_ = sync;
}

void Store::SetCompactionThreshold(std::int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  compaction_threshold_ = bytes;
}

std::int64_t Store::compactions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return compactions_;
}

std::int64_t Store::FileSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_->Size();
}

}  // namespace zep::worldview
