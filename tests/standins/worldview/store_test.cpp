// The repository file: what survives a reopen, a torn or damaged tail, compaction, and
// several openers of the same file (as several processes are).
#include "standins/worldview/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/testing/case_label.h"
#include "platform/testing/temp_folder.h"
#include "standins/worldview/object_text.h"
#include "standins/worldview/salvage.h"
#include "tests/standins/worldview/engine_fixture.h"

namespace zep::worldview::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::PrintTo;

// Mixed case on purpose: one test creates "DURABLE" beside it and expects kRepositoryExists, so
// repository names are compared without regard to case.
constexpr const char* kName = "Durable";

// Each test starts with an empty repository file in its own temporary folder. Tests reach the file
// in three ways: through a store that stays open, through a second OpenStore() that knows only
// what the file says, and directly by Path() to measure, cut or overwrite it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() + "/worldview";
    std::string detail;
    ASSERT_EQ(Store::CreateFile(folder_, kName, &detail), wv::kOk) << detail;
  }

  // Every call makes a separate opener with its own memory of the file, so comparing a long-lived
  // store with a fresh one tells memory from disk. It uses EXPECT because ASSERT needs a function
  // returning void; after a failed open the caller may get null.
  std::shared_ptr<Store> OpenStore() {
    Result r = 0;
    std::string detail;
    auto store = Store::Open(folder_, kName, &r, &detail);
    EXPECT_EQ(r, wv::kOk) << detail;
    return store;
  }

  // The default name has the same length for all one-digit numbers, so the records of objects 2
  // and 3 are equally long; the torn tail tests rely on that when they compare file sizes. A
  // failed ASSERT here leaves only Add, and the calling test goes on.
  static void Add(Store& store, std::uint32_t n, const std::string& name = "") {
    NewObject o;
    o.class_name = "Host";
    o.values = {{"uuid", Value::FromUuid(MakeUuid(n))},
                {"name", Value::Text(name.empty() ? "host" + std::to_string(n) : name)}};
    std::string detail;
    ASSERT_EQ(store.CreateObject(o, nullptr, &detail), wv::kOk) << detail;
  }

  static std::set<std::uint32_t> Numbers(Store& store) {
    std::set<std::uint32_t> out;
    std::string detail;
    for (const ObjectPtr& o : store.AllObjects(&detail)) {
      Uuid u = o->uuid();
      // Puts the number back together from the uuid's first four bytes, lowest first: 10000 is
      // 0x2710, held as 0x10, 0x27, 0, 0. The last byte is cast before the shift because a value
      // of 0x80 or more moved up by 24 bits does not fit a signed int.
      out.insert(u[0] | u[1] << 8 | u[2] << 16 | static_cast<std::uint32_t>(u[3]) << 24);
    }
    return out;
  }

  std::string Path() const { return Store::DataPath(folder_, kName); }

  platform::testing::TempFolder temp_;
  // Path() and OpenStore() read this at each call, so a test can move to another repository by
  // assigning it and calling CreateFile there.
  std::string folder_;
};

// The changes are made in an inner block so that the store is gone before the second open:
// whatever the checks then see must have come from the file.
TEST_F(StoreTest, EveryKindOfChangeSurvivesAReopen) {
  {
    auto store = OpenStore();
    Add(*store, 1);
    Add(*store, 2);
    Add(*store, 3);
    std::string detail;
    std::int32_t count = 0;
    ASSERT_EQ(store->UpdateObjects("Host", {{"uuid", Value::FromUuid(MakeUuid(2))}},
                                   {{"severity", Value::Integer(5)}}, &count, &detail),
              wv::kOk);
    ASSERT_EQ(
        store->DeleteObjects("Host", {{"uuid", Value::FromUuid(MakeUuid(3))}}, &count, &detail),
        wv::kOk);
    ASSERT_EQ(store->SetClassProperties("Korvane", {{"hWnd", Value::Integer(9), "Tavix"}}, &detail),
              wv::kOk);
    // A class that is set and then deleted leaves both changes to replay; the deletion has to win,
    // so only Korvane is expected afterwards.
    ASSERT_EQ(store->SetClassProperties("Gone", {{"x", Value::Integer(1), "o"}}, &detail), wv::kOk);
    ASSERT_EQ(store->DeleteClass("Gone", &detail), wv::kOk);
  }
  auto store = OpenStore();
  EXPECT_EQ(store->name(), kName);
  EXPECT_EQ(Numbers(*store), (std::set<std::uint32_t>{1, 2}));
  std::vector<ObjectPtr> found;
  std::string detail;
  ASSERT_EQ(store->Query("Host", {{"severity", Value::Integer(5)}}, &found, &detail), wv::kOk);
  // Exactly one match shows that the update touched object 2 alone and that object 1 did not pick
  // up the severity.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->uuid(), MakeUuid(2));
  auto classes = store->ClassDefinitions(&detail);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].name, "Korvane");
  EXPECT_EQ(classes[0].properties,
            (std::vector<ClassProperty>{{"hWnd", Value::Integer(9), "Tavix"}}));
}

TEST_F(StoreTest, CreatingAnExistingRepositoryIsRefusedAndKeepsIt) {
  Add(*OpenStore(), 1);
  std::string detail;
  // The refusal must come before anything is written: object 1, added under the other spelling of
  // the name, is still there afterwards.
  EXPECT_EQ(Store::CreateFile(folder_, "DURABLE", &detail), kRepositoryExists);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
}

// A crash while a record is written leaves a prefix of it; any prefix must vanish.
class TornTail : public StoreTest, public ::testing::WithParamInterface<int> {};

// Object 2's record takes the bytes from before to full. The file is cut inside that range, then
// opened, appended to and opened again, so the test covers both dropping the tail and writing
// where it began.
TEST_P(TornTail, DropsThePartialRecordAndAppendsAfterTheGoodOnes) {
  std::uintmax_t before = 0;
  {
    auto store = OpenStore();
    Add(*store, 1);
    before = fs::file_size(Path());
    Add(*store, 2);
  }
  std::uintmax_t full = fs::file_size(Path());
  // Multiplies before dividing so that the eighths are not rounded away: for a record of 80 bytes,
  // parameter 3 keeps 3 * 80 / 8 = 30 of them. Parameter 0 keeps none, which leaves a file that
  // ends cleanly after object 1.
  std::uintmax_t keep = before + static_cast<std::uintmax_t>(GetParam()) * (full - before) / 8;
  ASSERT_LT(keep, full);
  fs::resize_file(Path(), keep);
  auto store = OpenStore();
  EXPECT_EQ(Numbers(*store), (std::set<std::uint32_t>{1}));
  Add(*store, 3);
  // Object 3's record is as long as object 2's was, so the file returns to exactly its full size
  // if the partial bytes were removed first. Appending after them would make it longer by the part
  // that was kept.
  EXPECT_EQ(fs::file_size(Path()), full) << "the tail was not cut before appending";
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1, 3}));
}

// Range excludes its upper end, so the parameters are 0 to 7; 8 would keep the whole record, which
// is no torn tail.
INSTANTIATE_TEST_SUITE_P(Eighths, TornTail, ::testing::Range(0, 8));

// A change that would leave every object it matches as it is, or matches none, writes
// nothing while the memory is known to hold the file; once another opener (as another
// process would) changed the file since, it is written as any change.
TEST_F(StoreTest, AChangeThatChangesNothingWritesNothingUnlessAnotherOpenerChangedTheFile) {
  auto one = OpenStore();
  auto other = OpenStore();
  Add(*one, 1);
  const std::vector<Criterion> first = {{"uuid", Value::FromUuid(MakeUuid(1))}};
  // Returns the number of objects matched. It starts at -1 so that a call which never sets the
  // count cannot pass for one that matched nothing.
  auto set_severity = [&](Store& store, std::int32_t severity) {
    std::int32_t count = -1;
    std::string detail;
    EXPECT_EQ(store.UpdateObjects("Host", first, {{"severity", Value::Integer(severity)}}, &count,
                                  &detail),
              wv::kOk)
        << detail;
    return count;
  };
  // Gives an empty Value unless exactly one object matches and has the property, so a missing
  // object or property fails the caller's comparison instead of dereferencing null.
  auto severity = [&](Store& store) {
    std::vector<ObjectPtr> found;
    std::string detail;
    EXPECT_EQ(store.Query("Host", first, &found, &detail), wv::kOk) << detail;
    const StoredProperty* p = found.size() == 1 ? found[0]->Find("severity") : nullptr;
    return p ? p->ToValue() : Value();
  };
  EXPECT_EQ(set_severity(*one, 5), 1);
  // This read also brings the second opener up to date with the file. Without it, its memory would
  // be behind and the calls below could not count on being recognised as changing nothing.
  EXPECT_EQ(severity(*other), Value::Integer(5));
  const std::uintmax_t size = fs::file_size(Path());
  struct Unchanging {
    const char* label;
    std::function<Result(Store&, std::int32_t*, std::string*)> call;
    // Counts matched objects, not altered ones: setting 5 over 5 still reports 1 although nothing
    // is written.
    std::int32_t count;
  };
  const Unchanging calls[] = {
      {"the same value again",
       [&](Store& s, std::int32_t* n, std::string* d) {
         return s.UpdateObjects("Host", first, {{"severity", Value::Integer(5)}}, n, d);
       },
       1},
      {"an update matching nothing",
       [&](Store& s, std::int32_t* n, std::string* d) {
         return s.UpdateObjects("Router", first, {{"severity", Value::Integer(1)}}, n, d);
       },
       0},
      {"a deletion matching nothing",
       [&](Store& s, std::int32_t* n, std::string* d) {
         return s.DeleteObjects("Host", {{"uuid", Value::FromUuid(MakeUuid(2))}}, n, d);
       },
       0},
  };
  for (const Unchanging& c : calls) {
    // Both openers must leave the size alone: the one that made the last change and the one that
    // only read it.
    for (Store* store : {one.get(), other.get()}) {
      std::int32_t count = -1;
      std::string detail;
      EXPECT_EQ(c.call(*store, &count, &detail), wv::kOk) << c.label << ": " << detail;
      EXPECT_EQ(count, c.count) << c.label;
      EXPECT_EQ(fs::file_size(Path()), size) << c.label;
    }
  }
  // Read only, it is refused as every change is.
  {
    Result r = 0;
    std::string detail;
    auto reader = Store::Open(folder_, kName, &r, &detail, true);
    ASSERT_NE(reader, nullptr) << detail;
    std::int32_t count = -1;
    // Uses the update that would change nothing, to show that the refusal does not depend on there
    // being something to write.
    EXPECT_EQ(calls[0].call(*reader, &count, &detail), kIoError);
  }
  // other's memory still holds 5 when one has set 6: setting 5 again is a change.
  EXPECT_EQ(set_severity(*one, 6), 1);
  // The second opener last saw 5, while the file now says 6. Judged by its memory alone this call
  // would be skipped and 6 would stay, so it has to notice the other's change before deciding.
  EXPECT_EQ(set_severity(*other, 5), 1);
  // A fresh opener proves that the 5 reached the file; the next line proves that the first opener,
  // which set 6 itself, follows it.
  EXPECT_EQ(severity(*OpenStore()), Value::Integer(5));
  EXPECT_EQ(severity(*one), Value::Integer(5));
}

// A write the file system refuses part way (here the process's file size limit) leaves
// the file as long as it was: the records before stay whole for every opener, and the
// next change follows them.
TEST_F(StoreTest, AnAppendRefusedPartWayLeavesTheFileAsItWas) {
  auto store = OpenStore();
  Add(*store, 1);
  const std::uintmax_t before = fs::file_size(Path());
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  rlimit limited = unlimited;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  limited.rlim_cur = before + 16;  // a part of the next record fits
  // Going over the size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored the write fails with an error instead, which is the path under test.
  auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  NewObject o;
  o.class_name = "Host";
  // The name of 200 characters makes the record far longer than the 16 bytes of room, so the write
  // must stop inside it.
  o.values = {{"uuid", Value::FromUuid(MakeUuid(2))}, {"name", Value::Text(std::string(200, 'n'))}};
  std::string detail;
  // The result is kept and checked only after the limit and the signal handler are restored: the
  // limit holds for every file the process writes, and an early return here would leave it in
  // force for later tests.
  const Result r = store->CreateObject(o, nullptr, &detail);
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(r, kIoError) << detail;
  EXPECT_EQ(fs::file_size(Path()), before);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
  // The store that met the failure must stay usable, and its next record must start where the
  // refused one began. The fresh opener and the old one then have to agree.
  Add(*store, 3);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1, 3}));
  EXPECT_EQ(Numbers(*store), (std::set<std::uint32_t>{1, 3}));
}

// Combines two kinds of bad ending: a last record of full length with a wrong byte in it, and a
// run of zeros behind it. If the zeros counted as intact records, the bad record would be damage
// in the middle of the file and the open would be refused.
TEST_F(StoreTest, ABadLastRecordAndAZeroFilledTailAreTornTails) {
  std::uintmax_t before = 0;
  {
    auto store = OpenStore();
    Add(*store, 1);
    before = fs::file_size(Path());
    Add(*store, 2);
  }
  std::uintmax_t full = fs::file_size(Path());
  {
    // Opening for both reading and writing keeps the content; opening for output alone would empty
    // the file.
    std::fstream f(Path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(before + 12));
    f.put('\x7f');
    f.seekp(0, std::ios::end);
    f << std::string(64, '\0');  // a file extended but never written
  }
  auto store = OpenStore();
  EXPECT_EQ(Numbers(*store), (std::set<std::uint32_t>{1}));
  Add(*store, 3);
  // Both the bad record and the 64 zeros have to be gone before object 3 is written, since its
  // record is as long as the one it replaces.
  EXPECT_EQ(fs::file_size(Path()), full);
}

// Builds the change by hand, past the checks of CreateObject, so that tests can also frame content
// the store would refuse. The order matters to the damage cases: the uuid is props[0], and
// class_name is the last property when no extra ones are given.
Change Put(std::uint32_t n, PropertyList extra = {}) {
  Change c;
  c.kind = Change::Kind::kPut;
  c.props = {{"uuid", Value::FromUuid(MakeUuid(n))}, {"class_name", Value::Text("Host")}};
  for (auto& p : extra) c.props.push_back(std::move(p));
  return c;
}

// Encodes the changes as one payload and adds the frame, so its length and checksum are right
// whatever the content says. The Journal test below checks that AppendRecord writes the same
// bytes.
std::string Record(const std::vector<Change>& changes) { return Frame(EncodeChanges(changes)); }

// The record that stands where a good one was: damaged in its frame, or whole with a
// good checksum but content the library never writes.
struct Damage {
  const char* label;
  // Receives the intact record of object 2 and returns the bytes to put in its place. The cases
  // about content ignore the argument and frame something new.
  std::function<std::string(std::string good)> make;
  // False where the length or checksum no longer fits the bytes, since at the end of the file that
  // looks the same as a write cut short.
  bool refused_as_last;  // whole records are damage even at the end
  // Text that the error must contain, in addition to the offset of the record.
  const char* reason;
};

class DamagedRecord : public StoreTest, public ::testing::WithParamInterface<Damage> {
 protected:
  // The name, object 1, the record under test, object 3.
  void WriteFile(bool with_record_after) {
    std::string head = FileHeader();
    Change named;
    named.kind = Change::Kind::kName;
    named.text = kName;
    head += Record({named}) + Record({Put(1)});
    // Taken before the record under test is added, so it is the offset at which that record begins
    // and which the error has to name.
    offset_ = head.size();
    content_ = head + GetParam().make(Record({Put(2)}));
    if (with_record_after) content_ += Record({Put(3)});
    // The stream is a temporary, so the content is flushed and the file closed by the end of this
    // statement, before a store opens it.
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << content_;
  }
  std::string FileContent() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A refusal has to say where and why, and must not repair, cut or append anything: the file is
  // compared byte for byte with what WriteFile left.
  void ExpectRefusedAndUnchanged(const std::string& detail) {
    EXPECT_NE(detail.find("damaged at offset " + std::to_string(offset_) + ": "), std::string::npos)
        << detail;
    EXPECT_NE(detail.find(GetParam().reason), std::string::npos) << detail;
    EXPECT_EQ(FileContent(), content_);
  }
  std::size_t offset_ = 0;
  std::string content_;
};

TEST_P(DamagedRecord, WithRecordsAfterItRefusesReadsAndWritesAndKeepsTheFile) {
  auto earlier = OpenStore();  // opened while the file was sound
  WriteFile(true);
  Result r = 0;
  std::string detail;
  EXPECT_EQ(Store::Open(folder_, kName, &r, &detail), nullptr);
  EXPECT_EQ(r, kIoError);
  ExpectRefusedAndUnchanged(detail);
  // A reader learns of changes from the writers' change counter, which a file rewritten
  // by hand does not move: the opener finds the damage at its next change, and from
  // then on refuses reads too.
  NewObject o;
  o.class_name = "Host";
  o.values = {{"uuid", Value::FromUuid(MakeUuid(9))}};
  // Cleared before each call so that the text of the previous refusal cannot satisfy the next
  // check.
  detail.clear();
  EXPECT_EQ(earlier->CreateObject(o, nullptr, &detail), kIoError);
  ExpectRefusedAndUnchanged(detail);
  std::vector<ObjectPtr> found;
  detail.clear();
  // This is a plain read, yet it fails too: the opener remembers the damage that its own attempt
  // to write has found.
  EXPECT_EQ(earlier->Query("Host", {}, &found, &detail), kIoError);
  ExpectRefusedAndUnchanged(detail);
}

// Without object 3 behind it, a record with a wrong length or checksum is dropped like a crash's
// leftover. One with a correct frame was written completely, so its bad content cannot be
// explained by a crash and the open is refused.
TEST_P(DamagedRecord, AsTheLastRecordIsATornTailOnlyWhenItIsNoWholeRecord) {
  WriteFile(false);
  Result r = 0;
  std::string detail;
  auto store = Store::Open(folder_, kName, &r, &detail);
  if (GetParam().refused_as_last) {
    EXPECT_EQ(store, nullptr);
    ExpectRefusedAndUnchanged(detail);
  } else {
    ASSERT_NE(store, nullptr) << detail;
    EXPECT_EQ(Numbers(*store), (std::set<std::uint32_t>{1}));
  }
}

std::string FlipByte(std::string record, std::size_t at) {
  // XOR with 0x10 changes exactly one bit, whatever the byte was, so the result always differs
  // from the original, and a CRC detects every single-bit error.
  record[at] = static_cast<char>(record[at] ^ 0x10);
  return record;
}

// The first four cases break the frame. Byte 20 lies in the payload, byte 5 in the checksum and
// byte 3 is the highest of the length, where setting 0x10 adds 268435456 bytes, far past the end.
// The others have a good frame around content that replay must reject. The undecodable payload is
// given with its size of 5 because it contains zero bytes, at which a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedRecord,
    ::testing::Values(
        Damage{"FlippedPayloadByte", [](std::string r) { return FlipByte(r, 20); }, false,
               "checksum does not match, with intact records after it"},
        Damage{"FlippedChecksum", [](std::string r) { return FlipByte(r, 5); }, false, "checksum"},
        Damage{"LengthPastTheEnd", [](std::string r) { return FlipByte(r, 3); }, false,
               "runs past the end of the file"},
        Damage{"LengthShortened",
               [](std::string r) {
                 // Lowers the lowest byte of the length by 3, so the checksum is computed over a
                 // shorter payload than the one it was made for.
                 r[0] = static_cast<char>(r[0] - 3);
                 return r;
               },
               false, "checksum"},
        Damage{"UndecodablePayload",
               [](std::string) { return Frame(std::string("\1\0\0\0\x09", 5)); }, true,
               "cannot be decoded"},
        Damage{"UuidOfTextType",
               [](std::string) {
                 Change c = Put(2);
                 // The text looks like a uuid, but it is the stored type that counts: a uuid
                 // property of text type is refused without trying to parse it.
                 c.props[0].second = Value::Text("{00000002-0000-0000-0000-00000000005A}");
                 return Record({c});
               },
               true, "property \"uuid\" has type 0, not the uuid type"},
        Damage{"IntegerOfThreeBytes",
               [](std::string) {
                 // Sets the type and the raw bytes directly, because Value::Integer could not
                 // produce an integer of three bytes.
                 return Record({Put(2, {{"n", {wv::kTypeInteger, "abc"}}})});
               },
               true, "property \"n\" has type 1 and 3 bytes"},
        Damage{"TextWithANul",
               [](std::string) {
                 return Record({Put(2, {{"name", Value::Text(std::string("a\0b", 3))}})});
               },
               true, "the text of property \"name\" holds a NUL"},
        Damage{"NoClassName",
               [](std::string) {
                 Change c = Put(2);
                 // Put adds class_name last when it has no extra properties, so this removes it
                 // and leaves just the uuid.
                 c.props.pop_back();
                 return Record({c});
               },
               true, "no class_name"},
        Damage{"PropertyTwice",
               [](std::string) {
                 // Differs from the "uuid" that Put adds only in case and has the same value, yet
                 // it is a repeat: property names are compared without regard to case.
                 return Record({Put(2, {{"UUID", Value::FromUuid(MakeUuid(2))}})});
               },
               true, "property \"UUID\" twice"},
        Damage{"InvalidClassOfAClassProperty",
               [](std::string) {
                 Change c;
                 c.kind = Change::Kind::kClassProps;
                 c.text = "bad class";
                 return Record({c});
               },
               true, "invalid class name"}));

// Salvage reads on where Store::Open refuses the file. The bytes hold the name, object 1, a
// damaged object 2, object 3, object 1 again with a name, a class, and the start of object 4.
TEST(Salvage, ReplaysEveryIntactRecordAndSkipsEachDamagedRegion) {
  Change named;
  named.kind = Change::Kind::kName;
  named.text = "Old";
  Change cls;
  cls.kind = Change::Kind::kClassProps;
  cls.text = "Korvane";
  cls.class_props = {{"hWnd", Value::Integer(5), "Tavix"}};
  std::string file = FileHeader() + Record({named}) + Record({Put(1)});
  const std::size_t damaged_at = file.size();
  // Flips a payload byte and leaves the length alone, so the region to skip is exactly this one
  // record.
  const std::string damaged = FlipByte(Record({Put(2)}), 20);
  file +=
      damaged + Record({Put(3)}) + Record({Put(1, {{"name", Value::Text("one")}})}) + Record({cls});
  const std::size_t torn_at = file.size();
  file += Record({Put(4)}).substr(0, 10);
  SalvagedRepository s = SalvageBytes(file);
  // The five are the name, both records of object 1, object 3 and the class. A record counts even
  // when a later one replaces what it said.
  EXPECT_EQ(s.records, 5u);
  ASSERT_EQ(s.skipped.size(), 2u);
  EXPECT_EQ(s.skipped[0].offset, damaged_at);
  EXPECT_EQ(s.skipped[0].length, damaged.size());
  EXPECT_EQ(s.skipped[1].offset, torn_at);
  // The ten bytes of object 4's record are reported as skipped as well, not silently ignored.
  EXPECT_EQ(s.skipped[1].length, 10u);
  ASSERT_EQ(s.objects.size(), 2u);
  EXPECT_EQ(s.objects[0].class_name, "Host");
  // The later record of object 1 replaces the earlier one but keeps its place before object 3. The
  // class name is moved out of the property list into its own field, so it is absent from the
  // values.
  EXPECT_EQ(s.objects[0].values,
            (PropertyList{{"uuid", Value::FromUuid(MakeUuid(1))}, {"name", Value::Text("one")}}));
  EXPECT_EQ(s.objects[1].values, (PropertyList{{"uuid", Value::FromUuid(MakeUuid(3))}}));
  EXPECT_EQ(s.class_properties, (std::map<std::string, std::vector<ClassProperty>>{
                                    {"Korvane", {{"hWnd", Value::Integer(5), "Tavix"}}}}));
}

// What replay would refuse is never written, whichever call it comes through.
TEST_F(StoreTest, ValuesThatReplayWouldRefuseAreRefusedAtTheCall) {
  auto store = OpenStore();
  Add(*store, 1);
  std::string detail;
  // The explicit length of 3 keeps the NUL inside the string; without it the text would end after
  // "a".
  const Value nul = Value::Text(std::string("a\0b", 3));
  NewObject o;
  o.class_name = "Host";
  o.values = {{"uuid", Value::FromUuid(MakeUuid(2))}, {"name", nul}};
  EXPECT_EQ(store->CreateObject(o, nullptr, &detail), wv::kCreateDetail);
  std::size_t failed = 9;
  EXPECT_EQ(store->Load({o}, {}, &failed, &detail), wv::kCreateDetail);
  std::int32_t count = 0;
  // With no criteria this matches object 1, so the refusal comes from the value and not from a
  // lack of objects.
  EXPECT_EQ(store->UpdateObjects("Host", {}, {{"name", nul}}, &count, &detail), kInvalidArgument);
  EXPECT_EQ(store->SetClassProperties("Host", {{"p", nul, "o"}}, &detail), kInvalidArgument);
  EXPECT_EQ(
      store->SetClassProperties("Host", {{"p", Value::Integer(1), std::string("o\0", 2)}}, &detail),
      kInvalidArgument);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
  EXPECT_TRUE(store->ClassDefinitions(&detail).empty());
}

TEST_F(StoreTest, AFileThatIsNoRepositoryIsRefused) {
  { std::ofstream(Path(), std::ios::trunc) << "not a repository at all"; }
  Result r = 0;
  std::string detail;
  EXPECT_EQ(Store::Open(folder_, kName, &r, &detail), nullptr);
  EXPECT_EQ(r, kIoError);
  EXPECT_NE(detail.find("not a repository"), std::string::npos);
}

TEST_F(StoreTest, CompactionShrinksTheFileAndKeepsTheState) {
  auto store = OpenStore();
  // Low enough, in bytes, that the updates below pass it and start compactions without any call to
  // Compact.
  store->SetCompactionThreshold(2048);
  for (std::uint32_t n = 1; n <= 20; ++n) Add(*store, n);
  std::string detail;
  std::int32_t count = 0;
  // Each round sets a new severity, since an update that changes nothing would not be written and
  // the file would not grow.
  for (int round = 0; round < 40; ++round)
    ASSERT_EQ(
        store->UpdateObjects("Host", {}, {{"severity", Value::Integer(round)}}, &count, &detail),
        wv::kOk);
  store->WaitForCompaction();  // compactions run beside the calls
  EXPECT_GT(store->compactions(), 0);
  // The bound is 32000 bytes, or 40 for each of the 800 object updates (20 objects, 40 rounds).
  EXPECT_LT(fs::file_size(Path()), 20u * 40u * 40u);
  auto reopened = OpenStore();
  EXPECT_EQ(Numbers(*reopened).size(), 20u);
  std::vector<ObjectPtr> found;
  // The last round wrote 39, so finding all 20 objects with it shows that no older value came back
  // through the compaction.
  ASSERT_EQ(reopened->Query("Host", {{"severity", Value::Integer(39)}}, &found, &detail), wv::kOk);
  EXPECT_EQ(found.size(), 20u);
}

// The indexes' table hands its entries to a bigger one a few at a time: through every
// growth, with keys added, replaced and removed, it holds what a plain map holds.
TEST(SteadyHashMap, HoldsWhatAPlainMapHoldsThroughItsGrowth) {
  SteadyHashMap<int> steady;
  std::unordered_map<std::uint64_t, int> plain;
  // A fixed seed makes each run repeat the same steps, so the step number in a failure message can
  // be reproduced.
  std::mt19937_64 random(1);
  for (int i = 0; i < 400000; ++i) {
    std::uint64_t key = random() % 50000;
    // Two steps in three store and one removes, so the size settles near two thirds of the 50000
    // possible keys. Many removals name a key that is not there and must change nothing.
    if (random() % 3 != 0) {
      steady[key] = i;
      plain[key] = i;
    } else {
      steady.Erase(key);
      plain.erase(key);
    }
    if (i % 997 == 0) {
      ASSERT_EQ(steady.size(), plain.size()) << "after step " << i;
    }
  }
  for (const auto& [key, value] : plain) {
    const int* found = steady.Find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, value) << key;
  }
  std::size_t visited = 0;
  // Adds 1 for each visited key that the plain map has, so an entry left out of the walk makes the
  // sum too small.
  steady.ForEach([&](std::uint64_t key, int) { visited += plain.count(key); });
  EXPECT_EQ(visited, plain.size());
}

// Key patterns that stress the table: long runs of keys with one home, runs that wrap
// past the table's end, the key 0, and removals while an old table is being emptied.
struct TableCase {
  const char* label;
  // The key of step i (a random number at hand).
  std::uint64_t (*key)(std::uint64_t i, std::uint64_t random);
  int steps;
  // A very large number such as 1 << 30 makes removals practically absent.
  int erase_one_in;  // a step removes its key once in this many
};

// Keys whose product with the table's multiplier is small (or just below 2^64) share
// the first (or the last) position of every table size.
std::uint64_t Inverse(std::uint64_t odd) {
  // An odd number is its own inverse in the lowest 3 bits, because an odd square is 1 modulo 8.
  // That is the starting point for the steps below; an even number has no inverse modulo 2^64.
  std::uint64_t inverse = odd;
  // Newton's step doubles the number of correct bits: 3, 6, 12, 24, 48, then past 64. For 3 it
  // starts at 3 and gives 3 * (2 - 9) = -21, and 3 * -21 = -63 is 1 modulo 64. The unsigned
  // arithmetic wraps modulo 2^64, as the method needs.
  for (int n = 0; n < 6; ++n) inverse *= 2 - odd * inverse;
  return inverse;
}
// Has to be made from the same multiplier the table uses. Then k * kMultiplierInverse times the
// multiplier is just k, which lets a case choose the product. With another constant the keys would
// scatter and the crowded cases would no longer be crowded.
const std::uint64_t kMultiplierInverse = Inverse(0x9E3779B97F4A7C15ull);

class SteadyHashMapModel : public ::testing::TestWithParam<TableCase> {};

// Looks up the key just touched after every step, and compares the whole model only now and then
// because that takes time in proportion to its size.
TEST_P(SteadyHashMapModel, FindsWhatTheModelHoldsAfterEveryChange) {
  SteadyHashMap<std::uint64_t> table;
  std::unordered_map<std::uint64_t, std::uint64_t> model;
  std::mt19937_64 random(7);
  const TableCase& c = GetParam();
  for (int i = 0; i < c.steps; ++i) {
    const std::uint64_t key = c.key(static_cast<std::uint64_t>(i), random());
    if (random() % c.erase_one_in == 0) {
      table.Erase(key);
      model.erase(key);
    } else {
      table[key] = static_cast<std::uint64_t>(i);
      model[key] = static_cast<std::uint64_t>(i);
    }
    const std::uint64_t* found = table.Find(key);
    auto expected = model.find(key);
    // Presence is compared first, so a key lost by the table and one that survives its removal
    // both stop the test at the step that caused it.
    ASSERT_EQ(found != nullptr, expected != model.end()) << "step " << i;
    if (found != nullptr) {
      ASSERT_EQ(*found, expected->second) << "step " << i;
    }
    if (i % 251 == 0) {
      ASSERT_EQ(table.size(), model.size()) << "step " << i;
      for (const auto& [k, v] : model) {
        const std::uint64_t* held = table.Find(k);
        ASSERT_TRUE(held != nullptr && *held == v) << "step " << i << " key " << k;
      }
    }
  }
  std::unordered_map<std::uint64_t, std::uint64_t> visited;
  table.ForEach(
      [&](std::uint64_t k, std::uint64_t v) { EXPECT_TRUE(visited.emplace(k, v).second); });
  EXPECT_EQ(visited, model);
  for (const auto& [k, v] : model) table.Erase(k);
  EXPECT_EQ(table.size(), 0u);
  // The first key of the pattern, which is 0 for two of the cases. Looking up 0 in an emptied
  // table must not mistake an unused position for an entry.
  EXPECT_EQ(table.Find(c.key(0, 0)), nullptr);
}

// The one-home cases draw from 700 keys whose products are 1 to 700, or 2^64 - 700 to 2^64 - 1, so
// they crowd one end of the table. Sequential goes through its 5000 keys eight times. GrowingOnly
// uses a new key at each step and practically never removes. MostlyRemoved first walks through
// 10000 keys and then picks at random, with half of all steps removing.
INSTANTIATE_TEST_SUITE_P(
    Keys, SteadyHashMapModel,
    ::testing::Values(
        TableCase{"RandomWithZero", [](std::uint64_t, std::uint64_t r) { return r % 3000; }, 60000,
                  3},
        TableCase{"Sequential", [](std::uint64_t i, std::uint64_t) { return i % 5000; }, 40000, 4},
        TableCase{"GrowingOnly", [](std::uint64_t i, std::uint64_t) { return i * 7919 + 1; }, 20000,
                  1 << 30},
        TableCase{"OneHome",
                  [](std::uint64_t, std::uint64_t r) { return (1 + r % 700) * kMultiplierInverse; },
                  8000, 3},
        TableCase{
            "OneHomeAtTheEnd",
            [](std::uint64_t, std::uint64_t r) { return (0 - (1 + r % 700)) * kMultiplierInverse; },
            8000, 3},
        TableCase{"MostlyRemoved",
                  [](std::uint64_t i, std::uint64_t r) { return i < 10000 ? i + 1 : r % 10000; },
                  30000, 2}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });

// The objects of one index value: one slot, a set, or a bitmap once the slots are dense,
// and back as they are removed.
struct BucketCase {
  const char* label;
  std::uint32_t (*slot)(std::uint32_t i, std::uint32_t random);
  int steps;
  int erase_one_in;
};

class SlotBucketModel : public ::testing::TestWithParam<BucketCase> {};

// Inserting a slot twice or erasing an absent one happens often here and must leave the size as a
// set would have it, whichever form the bucket has at that moment.
TEST_P(SlotBucketModel, HoldsWhatTheModelHolds) {
  SlotBucket bucket;
  std::set<std::uint32_t> model;
  std::mt19937 random(3);
  const BucketCase& c = GetParam();
  auto held = [&] {
    std::set<std::uint32_t> out;
    // Fails if a slot is reported twice. The order of the visit is not checked, since the slots
    // are gathered in a set.
    bucket.ForEach([&](std::uint32_t slot) { EXPECT_TRUE(out.insert(slot).second) << slot; });
    return out;
  };
  for (int i = 0; i < c.steps; ++i) {
    const std::uint32_t slot = c.slot(static_cast<std::uint32_t>(i), random());
    if (static_cast<int>(random() % c.erase_one_in) == 0) {
      bucket.Erase(slot);
      model.erase(slot);
    } else {
      bucket.Insert(slot);
      model.insert(slot);
    }
    ASSERT_EQ(bucket.size(), model.size()) << "step " << i;
    if (i % 97 == 0) {
      ASSERT_EQ(held(), model) << "step " << i;
    }
  }
  EXPECT_EQ(held(), model);
  // Emptied from the front, through every form down to one slot and none.
  for (auto it = model.begin(); it != model.end(); it = model.erase(it)) {
    bucket.Erase(*it);
    // The model still holds the slot at this point, as the loop header erases it afterwards, hence
    // the minus one.
    ASSERT_EQ(bucket.size(), model.size() - 1);
  }
  EXPECT_TRUE(bucket.empty());
  EXPECT_TRUE(held().empty());
}

// Dense passes three times over slots 0 to 2999. Scattered spreads up to 1000 slots as multiples
// of 997, up to 996003. The third case fills slots 0 to 3999 and then inserts them again 8000
// times with practically no removals, so its shrinking happens in the final loop of the test.
// FewSlots moves between none and three slots, 0, 70000 and 140000.
INSTANTIATE_TEST_SUITE_P(
    Slots, SlotBucketModel,
    ::testing::Values(
        BucketCase{"Dense", [](std::uint32_t i, std::uint32_t) { return i % 3000; }, 9000, 4},
        BucketCase{"Scattered", [](std::uint32_t, std::uint32_t r) { return r % 1000 * 997; }, 5000,
                   3},
        BucketCase{"DenseThenMostlyRemoved",
                   [](std::uint32_t i, std::uint32_t r) { return i < 4000 ? i : r % 4000; }, 12000,
                   1 << 30},
        BucketCase{"FewSlots", [](std::uint32_t, std::uint32_t r) { return r % 3 * 70000; }, 300,
                   2}),
    [](const ::testing::TestParamInfo<BucketCase>& info) { return std::string(info.param.label); });

// Results come in the order the objects were created, though a deletion's slot is taken
// by a later object, an update keeps an object's place, and a compaction rewrites all.
TEST_F(StoreTest, ResultsKeepCreationOrderThroughDeletionsUpdatesAndCompaction) {
  auto store = OpenStore();
  store->SetSyncMode(SyncMode::kOff);
  std::string detail;
  std::int32_t count = 0;
  for (std::uint32_t n = 1; n <= 6; ++n) Add(*store, n);
  // Frees two places before 7 and 8 are added. Results listed by slot would show the new objects
  // among the old ones; the expected order has them last.
  for (std::uint32_t n : {1u, 3u})
    ASSERT_EQ(
        store->DeleteObjects("Host", {{"uuid", Value::FromUuid(MakeUuid(n))}}, &count, &detail),
        wv::kOk);
  Add(*store, 7);
  Add(*store, 8);
  ASSERT_EQ(store->UpdateObjects("Host", {{"uuid", Value::FromUuid(MakeUuid(2))}},
                                 {{"name", Value::Text("renamed")}}, &count, &detail),
            wv::kOk);
  auto order = [](Store& s) {
    std::vector<std::uint32_t> out;
    std::string why;
    std::vector<ObjectPtr> found;
    EXPECT_EQ(s.Query("Host", {}, &found, &why), wv::kOk);
    // The first byte of the uuid is enough here because all the numbers are below 256.
    for (const ObjectPtr& o : found) out.push_back(o->uuid()[0]);
    return out;
  };
  const std::vector<std::uint32_t> expected = {2, 4, 5, 6, 7, 8};
  EXPECT_EQ(order(*store), expected);
  ASSERT_EQ(store->Compact(&detail), wv::kOk) << detail;
  EXPECT_EQ(order(*store), expected);
  // A fresh opener knows the order only from the compacted file, so the compaction must also have
  // written the objects in creation order.
  EXPECT_EQ(order(*OpenStore()), expected);
  std::vector<ObjectPtr> renamed;
  // Finds "renamed", so text values are matched without regard to case.
  ASSERT_EQ(store->Query("Host", {{"name", Value::Text("RENAMED")}}, &renamed, &detail), wv::kOk);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]->uuid()[0], 2);
  // The update must also stop the old name from matching. The vector still holds the previous
  // result, so it being empty shows that Query replaces the content and does not append to it.
  ASSERT_EQ(store->Query("Host", {{"name", Value::Text("host2")}}, &renamed, &detail), wv::kOk);
  EXPECT_TRUE(renamed.empty());
}

// A compaction takes the state a slice at a time while changes go on, and adds the
// records written meanwhile (with long values, more than it copies at once): the file it
// leaves reads back as the state at its end.
TEST_F(StoreTest, ACompactionBesideChangesLeavesTheStateTheyMade) {
  for (std::size_t value_length : {8, 4000}) {
    SCOPED_TRACE("values of " + std::to_string(value_length) + " characters");
    // Gives each value length its own file. SetUp created only the default one, so CreateFile has
    // to run again after the change of folder.
    folder_ = temp_.path() + "/values" + std::to_string(value_length);
    std::string detail;
    ASSERT_EQ(Store::CreateFile(folder_, kName, &detail), wv::kOk) << detail;
    auto store = OpenStore();
    store->SetSyncMode(SyncMode::kOff);  // the interleaving is under test here, not the disk
    // At 2^40 bytes no compaction starts by itself, which is what lets the test expect exactly 5
    // at the end.
    store->SetCompactionThreshold(std::int64_t{1} << 40);       // only the compactions asked for
    for (std::uint32_t n = 1; n <= 10000; ++n) Add(*store, n);  // more than one slice
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // The thread has its own detail and count: the main thread passes the outer detail to
      // Compact at the same time, and sharing it would be a data race.
      std::string detail;
      std::int32_t count = 0;
      // Runs as long as the compactions do, but for at least 200 rounds in case they finish first.
      for (std::uint32_t round = 0; !done || round < 200; ++round) {
        // 7919 and 10000 have no common factor, so the rounds jump around without soon repeating
        // an object: round 0 takes 1, round 1 takes 7920 and round 2 takes 5839.
        std::uint32_t n = 1 + (round * 7919) % 10000;
        std::vector<Criterion> one = {{"uuid", Value::FromUuid(MakeUuid(n))}};
        if (round % 3 == 0) {
          store->DeleteObjects("Host", one, &count, &detail);
        } else if (round % 3 == 1) {
          std::string note(value_length, static_cast<char>('a' + round % 26));
          store->UpdateObjects("Host", one, {{"note", Value::Text(note)}}, &count, &detail);
        } else {
          // Numbers from 100000 up cannot collide with the 10000 objects added at the start.
          Add(*store, 100000 + round);
        }
      }
    });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that was not joined,
    // which ends the process.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(store->Compact(&detail), wv::kOk) << detail;
    done = true;
    // The writer must have stopped before the two states are compared, or the open store could
    // move on after the file was read.
    writer.join();
    auto lines = [](Store& s) {
      std::string why;
      std::vector<std::string> out;
      for (const ObjectPtr& o : s.AllObjects(&why)) out.push_back(FormatObjectLine(*o));
      return out;
    };
    auto reopened = OpenStore();
    // Compares the objects as text and in order, so a lost change, an old value or a changed order
    // all show.
    EXPECT_EQ(lines(*reopened), lines(*store));
    EXPECT_EQ(store->compactions(), 5);
  }
}

TEST_F(StoreTest, TwoOpenersSeeEachOthersChanges) {
  auto a = OpenStore();
  auto b = OpenStore();
  // Opening the same file twice in one process gives two stores, not one shared object; without
  // that the test would show nothing about openers following each other.
  ASSERT_NE(a, b);
  Add(*a, 1);
  Add(*b, 2);
  Add(*a, 3);
  EXPECT_EQ(Numbers(*a), (std::set<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(Numbers(*b), (std::set<std::uint32_t>{1, 2, 3}));
  // A uuid the other opener created is a duplicate here too.
  NewObject dup;
  dup.class_name = "Host";
  dup.values = {{"uuid", Value::FromUuid(MakeUuid(3))}};
  std::string detail;
  EXPECT_EQ(b->CreateObject(dup, nullptr, &detail), wv::kCreateDetail);
}

TEST_F(StoreTest, AnOpenerFollowsACompactionDoneByAnother) {
  auto a = OpenStore();
  auto b = OpenStore();
  Add(*a, 1);
  Add(*a, 2);
  // Makes the second opener read the file as it is before the compaction, so that what it knows is
  // out of date afterwards.
  EXPECT_EQ(Numbers(*b).size(), 2u);
  std::string detail;
  ASSERT_EQ(a->Compact(&detail), wv::kOk);
  Add(*a, 3);
  // This opener has to move to the compacted file before it writes. The fresh opener below would
  // miss object 4 if the record went by the old state.
  Add(*b, 4);
  EXPECT_EQ(Numbers(*b), (std::set<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1, 2, 3, 4}));
}

TEST_F(StoreTest, LoadIsAllOrNothing) {
  auto store = OpenStore();
  Add(*store, 1);
  std::vector<NewObject> batch(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    batch[i].class_name = "Host";
    batch[i].values = {{"uuid", Value::FromUuid(MakeUuid(10 + i))}};
  }
  batch[2].values = {{"uuid", Value::FromUuid(MakeUuid(1))}};  // exists already
  // Starts at an index that the batch does not have, so the check of 2 cannot pass unless the call
  // sets it.
  std::size_t failed = 99;
  std::string detail;
  EXPECT_EQ(store->Load(batch, {}, &failed, &detail), wv::kCreateDetail);
  EXPECT_EQ(failed, 2u);
  // Repeats the uuid of the first object. The later of the two is the one reported, again index 2.
  batch[2].values = {{"uuid", Value::FromUuid(MakeUuid(10))}};  // twice in the batch
  EXPECT_EQ(store->Load(batch, {}, &failed, &detail), wv::kCreateDetail);
  EXPECT_EQ(failed, 2u);
  // Objects 10 and 11 were valid in both refused batches, yet neither may be in the file.
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
  batch[2].values = {{"uuid", Value::FromUuid(MakeUuid(12))}};
  EXPECT_EQ(store->Load(batch, {}, &failed, &detail), wv::kOk);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1, 10, 11, 12}));
}

// A refused load names its first refused object, whatever refuses it: a uuid the
// repository has (host 1 is there), one an earlier object of the batch has, or an
// invalid property (0 below).
struct LoadRefusal {
  const char* label;
  // One object for each number; 0 stands for an object with an invalid property name, which gets
  // uuid 99 so that the name is its only fault.
  std::vector<std::uint32_t> uuids;
  std::size_t failed;
  const char* why;
};

class LoadRefuses : public StoreTest, public ::testing::WithParamInterface<LoadRefusal> {};

TEST_P(LoadRefuses, TheFirstRefusedObject) {
  auto store = OpenStore();
  Add(*store, 1);
  std::vector<NewObject> batch;
  for (std::uint32_t n : GetParam().uuids) {
    NewObject o;
    o.class_name = "Host";
    o.values = {{"uuid", Value::FromUuid(MakeUuid(n == 0 ? 99 : n))}};
    if (n == 0) o.values.emplace_back("bad name", Value::Text("x"));
    batch.push_back(std::move(o));
  }
  std::size_t failed = 99;
  std::string detail;
  EXPECT_EQ(store->Load(batch, {}, &failed, &detail), wv::kCreateDetail);
  EXPECT_EQ(failed, GetParam().failed);
  EXPECT_NE(detail.find(GetParam().why), std::string::npos) << detail;
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
}

// The third batch, 10, 11, 12, 11, 10, has two repeats: 11 comes back at index 3 and 10 at index
// 4. Index 3 is expected, with 11 shown as 0000000B, so checking in order of uuid, which would
// meet 10 first, gives the wrong answer. The other batches place two kinds of fault in both
// orders, and the lower index has to win each time.
INSTANTIATE_TEST_SUITE_P(
    Batches, LoadRefuses,
    ::testing::Values(
        LoadRefusal{"TwiceBeforeAnInvalidOne", {10, 11, 10, 0}, 2, "is given to two objects"},
        LoadRefusal{"InvalidBeforeTwice", {10, 0, 10}, 1, "invalid property name"},
        LoadRefusal{
            "TheEarliestRepeatNotTheSmallestUuid", {10, 11, 12, 11, 10}, 3, "uuid {0000000B-"},
        LoadRefusal{"ExistingBeforeTwice", {10, 1, 10}, 1, "exists"},
        LoadRefusal{"TwiceBeforeExisting", {10, 10, 1}, 1, "is given to two objects"}));

TEST(Journal, ChangesRoundTripThroughTheRecordFormat) {
  Change put;
  put.kind = Change::Kind::kPut;
  put.props = {{"uuid", Value::FromUuid(MakeUuid(1))},
               {"class_name", Value::Text("Host")},
               {"name", Value::Text("a \"quoted\" name\n")},
               {"n", Value::Integer(-7)}};
  Change del;
  del.kind = Change::Kind::kDelete;
  del.uuid = MakeUuid(2);
  Change cls;
  cls.kind = Change::Kind::kClassProps;
  cls.text = "Korvane";
  cls.class_props = {{"hWnd", Value::Integer(1), "Tavix"}};
  Change drop;
  drop.kind = Change::Kind::kDeleteClass;
  drop.text = "Old";
  // A second record whose changes are smaller than the first's: replay reads every
  // change into the same place, and nothing of an earlier one may stay.
  Change small;
  small.kind = Change::Kind::kPut;
  small.props = {{"uuid", Value::FromUuid(MakeUuid(3))}, {"class_name", Value::Text("H")}};
  // The same class without properties: if replay kept the list read for the first record, hWnd
  // would turn up here.
  Change bare = cls;
  bare.class_props.clear();
  std::vector<Change> first{put, del, cls, drop};
  std::vector<Change> second{small, bare, put};
  std::string framed = Frame(EncodeChanges(first)) + Frame(EncodeChanges(second));
  // Starts from a string with content to show that AppendRecord adds to the end and that its
  // length and checksum cover just the new record.
  std::string appended = "before";
  AppendRecord(appended, first);
  AppendRecord(appended, second);
  EXPECT_EQ(appended, "before" + framed);
  std::vector<Change> replayed;
  // The five extra bytes are the start of a record, so replay must report a torn end and not
  // damage. good_end then points just after the second whole record, which is where the next one
  // belongs.
  ReplayEnd end =
      ReplayRecords(framed + framed.substr(0, 5), [&](const Change& c) { replayed.push_back(c); });
  EXPECT_TRUE(end.torn);
  EXPECT_FALSE(end.damaged);
  // Counts frames, not changes: two records carry the seven changes compared below.
  EXPECT_EQ(end.records, 2u);
  EXPECT_EQ(end.good_end, framed.size());
  EXPECT_EQ(replayed, (std::vector<Change>{put, del, cls, drop, small, bare, put}));
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the standard check value
}

}  // namespace
}  // namespace zep::worldview::testing
