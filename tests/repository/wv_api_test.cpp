// Binding the client library by ordinal, calls through a table without the entry,
// and the owners that release lists and results.
#include "repository/wv_api.h"

#include <cstring>

#include "fake_registry.h"
#include "platform/testing/case_label.h"
#include "repository/connection.h"
#include "repository_fixture.h"

namespace zep::repository::testing {
namespace {

using platform::testing::PrintTo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::size_t kEntries = sizeof(wv::kOrdinals) / sizeof(wv::kOrdinals[0]);
// The helpers below lean on this layout: the table is nothing but pointers, one for each ordinal.
// An entry added without its ordinal stops the build here. The check covers the number of entries,
// not their order.
static_assert(sizeof(wv::Library) == kEntries * sizeof(void*), "one pointer per ordinal");

// The entries of a table in the order of kOrdinals, as the table's layout promises.
std::array<void*, kEntries> Entries(const wv::Library& table) {
  std::array<void*, kEntries> entries;
  // Copying the bytes turns function pointers of different types into values that can be compared
  // and indexed.
  std::memcpy(entries.data(), &table, sizeof(table));
  return entries;
}

// A loader whose "CAWVAPI.dll" exports the recording double's functions.
class FakeLoader : public platform::LibraryLoader {
 public:
  explicit FakeLoader(const wv::Library& exported) : exported_(Entries(exported)) {}

  bool present = true;
  std::optional<std::uint16_t> missing;
  std::vector<std::string> log;

  platform::LibraryHandle Load(const char* name, platform::Win32Error* error) override {
    log.push_back(std::string("Load ") + name);
    if (!present) {
      *error = platform::kErrorFileNotFound;
      return 0;
    }
    return kLibrary;
  }
  void* ProcByOrdinal(platform::LibraryHandle library, std::uint16_t ordinal) override {
    // While missing is empty every known ordinal is found, because an empty optional compares
    // unequal to any number. A handle that Load did not give out finds nothing.
    if (library != kLibrary || ordinal == missing) return nullptr;
    for (std::size_t i = 0; i < kEntries; ++i) {
      if (wv::kOrdinals[i] == ordinal) return exported_[i];
    }
    return nullptr;
  }
  void Free(platform::LibraryHandle library) override {
    // The handle is written in decimal, so 0x77 appears in the expected logs as 119.
    log.push_back("Free " + std::to_string(library));
  }

 private:
  static constexpr platform::LibraryHandle kLibrary = 0x77;
  std::array<void*, kEntries> exported_;
};

class Binding : public RepositoryTest {
 protected:
  Binding() : loader(library.table()) {
    platform::Env replacement;
    replacement.libraries = &loader;
    replacement.registry = &registry;
    // The override takes the addresses of loader and registry. It is built last and, as the last
    // member, destroyed first, so it is gone before they are.
    scoped_.emplace(replacement);
  }

  FakeLoader loader;
  FakeRegistry registry;
  std::optional<platform::ScopedEnv> scoped_;
};

TEST_F(Binding, EveryEntryIsBoundByItsOrdinal) {
  wv::Library loaded;
  EXPECT_EQ(wv::LoadClientLibrary(&loaded), wv::kOk);
  EXPECT_EQ(Entries(loaded), Entries(library.table()));
  // No Free follows the Load: after success the library stays loaded, since the table points into
  // it.
  EXPECT_THAT(loader.log, ElementsAre("Load CAWVAPI.dll"));
}

class MissingOrdinal : public Binding, public ::testing::WithParamInterface<std::uint16_t> {};

// Runs once for each ordinal, so no entry is optional. The library loaded for the attempt is given
// back before the call returns.
TEST_P(MissingOrdinal, LoadFailsAndReleasesTheLibrary) {
  loader.missing = GetParam();
  wv::Library loaded;
  EXPECT_EQ(wv::LoadClientLibrary(&loaded), wv::kEntryMissing);
  EXPECT_THAT(loader.log, ElementsAre("Load CAWVAPI.dll", "Free 119"));
  EXPECT_EQ(Entries(loaded), Entries(wv::Library{})) << "the table is left untouched";
}

INSTANTIATE_TEST_SUITE_P(EachOrdinal, MissingOrdinal, ::testing::ValuesIn(wv::kOrdinals));

TEST_F(Binding, ConnectBindsTheLibraryWhenNothingIsBound) {
  // Takes away the double the fixture had bound. Connect then loads the table itself, and since
  // the loader exports the double's own functions, the calls still land in library.
  wv::Bind(nullptr);
  RepositoryConnection connection;
  EXPECT_EQ(connection.Connect(), wv::kOk);
  EXPECT_NE(wv::Bound(), nullptr);
  EXPECT_THAT(library.Names(), ElementsAre("WvRegisterApplication", "WvPrepareDefault",
                                           "WvGetDefaultRepository", "WvOpenRepository"));
}

struct Unusable {
  const char* label;
  bool present;
  std::optional<std::uint16_t> missing;
  Result code;
};

class ConnectWithoutLibrary : public Binding, public ::testing::WithParamInterface<Unusable> {};

// Connect needs the table before anything else: on failure it has neither called the library nor
// read the registry, and Bound() stays null. An absent library and an absent entry give different
// codes.
TEST_P(ConnectWithoutLibrary, FailsWithItsCodeAndCallsNothing) {
  wv::Bind(nullptr);
  loader.present = GetParam().present;
  loader.missing = GetParam().missing;
  RepositoryConnection connection;
  EXPECT_EQ(connection.Connect(), GetParam().code);
  EXPECT_EQ(wv::Bound(), nullptr);
  EXPECT_THAT(library.calls(), IsEmpty());
  EXPECT_THAT(registry.log, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ConnectWithoutLibrary,
    ::testing::Values(Unusable{"NoLibrary", false, std::nullopt, wv::kLibraryNotLoaded},
                      Unusable{"NoOpen", true, 3, wv::kEntryMissing},
                      Unusable{"NoNotificationRelease", true, 77, wv::kEntryMissing}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RepositoryTest, CallsWithoutAnEntryAnswerEntryMissing) {
  // A copy, so that emptying two entries does not change the double. The remaining entries still
  // lead to it, which is why registering succeeds.
  wv::Library partial = library.table();
  partial.open_repository = nullptr;
  partial.query_objects = nullptr;
  wv::Bind(&partial);
  Handle handle = 0;
  std::int32_t count = 0;
  EXPECT_EQ(wv::WvOpenRepository(1, "x", &handle), wv::kEntryMissing);
  EXPECT_EQ(wv::WvQueryObjects(1, "x", 0, nullptr, 0, &handle, &count, 0, nullptr),
            wv::kEntryMissing);
  EXPECT_EQ(wv::WvRegisterApplication("ZEP_V_1_1", &handle, 0), wv::kOk);

  wv::Bind(nullptr);
  EXPECT_EQ(wv::WvRegisterApplication("ZEP_V_1_1", &handle, 0), wv::kEntryMissing);
  EXPECT_EQ(wv::WvCriteriaFree(&handle), wv::kEntryMissing);
  EXPECT_THAT(library.Names(), ElementsAre("WvRegisterApplication"));
}

class Owners : public RepositoryTest {};

TEST_F(Owners, EachListIsReleasedOnceWithItsOwnFree) {
  {
    wv::CriteriaList criteria;
    wv::ValueList values;
    wv::ClassPropsList props;
    wv::ResultList result;
    ASSERT_EQ(criteria.Create(2), wv::kOk);
    ASSERT_EQ(values.Create(3), wv::kOk);
    ASSERT_EQ(props.Create(2), wv::kOk);
    ScriptQuery({});
    std::int32_t count = 0;
    ASSERT_EQ(wv::WvQueryObjects(kRepo, "x", 0, nullptr, 0, result.address(), &count, 0, nullptr),
              wv::kOk);
    // All four are alive until the inner block ends. Locals are destroyed in reverse order of
    // declaration, so the handles 101 to 104 are freed from 104 down to 101.
    EXPECT_EQ(library.LiveLists(), 4u);
  }
  EXPECT_THAT(
      library.Trace(),
      ElementsAre("WvCriteriaCreate(&, 2)", "WvValuesCreate(&, 3)", "WvClassPropsCreate(&, 2)",
                  "WvQueryObjects(7002, \"x\", null, null, 0, &, &, 0, null)", "WvFreeResult(&104)",
                  "WvClassPropsFree(&103)", "WvValuesFree(&102)", "WvCriteriaFree(&101)"));
}

TEST_F(Owners, EmptyOwnersMakeNoCall) {
  {
    wv::CriteriaList criteria;
    wv::ResultList result;
    // The failed Create leaves the owner without a handle, so neither the explicit Free nor the
    // destructors at the end of the block call the library.
    library.ScriptResult(wv::testing::kCriteriaCreate, 5);
    EXPECT_EQ(criteria.Create(1), 5);
    criteria.Free();
    EXPECT_TRUE(result.empty());
  }
  EXPECT_THAT(library.Names(), ElementsAre("WvCriteriaCreate"));
}

TEST_F(Owners, HandingOutTheAddressAgainReleasesTheEarlierHandle) {
  wv::CriteriaList criteria;
  ASSERT_EQ(criteria.Create(1), wv::kOk);
  // The second Create first frees the handle of the first, which leaves one list alive.
  ASSERT_EQ(criteria.Create(1), wv::kOk);
  EXPECT_EQ(library.LiveLists(), 1u);
  criteria.Free();
  criteria.Free();
  // One free comes from the second Create and one from the first Free. The second Free finds
  // nothing left to release.
  EXPECT_EQ(library.CallsTo(wv::testing::kCriteriaFree).size(), 2u);
}

TEST_F(Owners, AddsPassTheTypeAndLengthOfTheValue) {
  wv::CriteriaList criteria;
  wv::ValueList values;
  ASSERT_EQ(criteria.Create(1), wv::kOk);
  ASSERT_EQ(values.Create(1), wv::kOk);
  const std::int32_t number = -3;
  criteria.AddText("address", "10.1.2.3");
  criteria.AddUuid("uuid", FilledUuid(0xAB));
  values.AddText("label", "");
  values.AddInteger("severity", &number);
  values.AddUuid("uuid", FilledUuid(0x01));
  EXPECT_THAT(TraceOf(wv::testing::kCriteriaAdd),
              ElementsAre("WvCriteriaAdd(101, \"address\", 0, 8, \"10.1.2.3\", 0, 1)",
                          "WvCriteriaAdd(101, \"uuid\", 10, 16, " + UuidText(FilledUuid(0xAB)) +
                              ", 0, 1)"));
  EXPECT_THAT(
      TraceOf(wv::testing::kValuesAdd),
      ElementsAre("WvValuesAdd(102, \"label\", 0, 0, \"\", 0)",
                  "WvValuesAdd(102, \"severity\", 1, 4, -3, 0)",
                  "WvValuesAdd(102, \"uuid\", 10, 16, " + UuidText(FilledUuid(0x01)) + ", 0)"));
}

}  // namespace
}  // namespace zep::repository::testing
