// The peer the embedded repository is measured against: SQLite, in WAL mode with full
// sync, on the same file system, holding the same kind of objects (hosts with six short
// properties, and containment links) with indexes on the properties the agent looks up.
//
//   SqliteLookup/<hosts>       one indexed point lookup (a host by its address), its row read;
//   SqliteUpdate/<hosts>       one committed update of one object;
//   SqliteServerFound/<hosts>  the logical work of one found event for a new server: two
//                              lookups (the host, its containment link), five inserts (the
//                              Unispace object, the managed system and three links), one
//                              update (the launch parameters), one durable commit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_common.h"

namespace zep::bench {
namespace {

// One connection with the statements prepared on it. Callers group several calls into one
// transaction through Exec with BEGIN and COMMIT; a write made outside such a pair commits on its
// own.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    // The chain stops at the first statement that fails, so ok_ is true only when SQLite accepted
    // them all.
    ok_ = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=FULL") &&
          Exec(
              "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY, uuid BLOB NOT NULL "
              "UNIQUE, class_name TEXT NOT NULL, name TEXT, label TEXT, address TEXT COLLATE "
              "NOCASE, address_type INTEGER, launch_wparam INTEGER, launch_lparam INTEGER)") &&
          Exec("CREATE INDEX IF NOT EXISTS objects_address ON objects(address)") &&
          Exec("CREATE INDEX IF NOT EXISTS objects_name ON objects(name COLLATE NOCASE)") &&
          Exec(
              "CREATE TABLE IF NOT EXISTS inclusions(id INTEGER PRIMARY KEY, uuid BLOB NOT NULL "
              "UNIQUE, parent_class TEXT, parent_uuid BLOB, child_class TEXT, child_uuid BLOB)") &&
          Exec("CREATE INDEX IF NOT EXISTS inclusions_parent ON inclusions(parent_uuid)") &&
          Exec("CREATE INDEX IF NOT EXISTS inclusions_child ON inclusions(child_uuid)");
  }
  ~Database() {
    // Statements go first, because sqlite3_close refuses to close a connection that still has one.
    // sqlite3_finalize ignores the null a failed prepare leaves in the map.
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool ok() const { return ok_; }

  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // A prepared statement, reset and with its bindings cleared.
  sqlite3_stmt* Statement(const char* sql) {
    // The SQL text is the key, so a text is parsed once per connection. The reference lets
    // sqlite3_prepare_v2 write straight into the map; on failure it writes null, and the next call
    // tries again.
    sqlite3_stmt*& statement = statements_[sql];
    if (statement == nullptr) {
      if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    } else {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
    return statement;
  }

  bool Fill(int hosts) {
    // One transaction holds all the rows, as a commit per row would cost a sync for each host. A
    // failure returns with it still open; DatabaseFor then destroys the object, and closing the
    // connection rolls it back.
    if (!Exec("BEGIN")) return false;
    sqlite3_stmt* insert = Statement(
        "INSERT INTO objects(uuid, class_name, name, label, address, address_type) "
        "VALUES(?, ?, ?, ?, ?, 1)");
    if (insert == nullptr) return false;
    for (int n = 0; n < hosts; ++n) {
      // SQLite refuses new bindings on a statement that was stepped and not reset. The old
      // bindings need no clearing, since each pass binds all five again.
      sqlite3_reset(insert);
      const Uuid uuid = HostUuid(n);
      const std::string name = "host" + std::to_string(n);
      const std::string label = "Host " + std::to_string(n);
      const std::string address = HostAddress(n);
      sqlite3_bind_blob(insert, 1, uuid.data(), 16, SQLITE_TRANSIENT);
      // Even numbers get the first class and odd ones the second; SqliteServerFound repeats n % 2
      // to name the class of the same host in its link.
      sqlite3_bind_text(insert, 2, kHostClasses[n % 2], -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, label.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, address.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) return false;
    }
    return Exec("COMMIT");
  }

  // The host at `address`: its uuid and name, as the agent reads them.
  bool LookupHost(const std::string& address, Uuid* uuid, std::string* name) {
    sqlite3_stmt* select = Statement(
        "SELECT uuid, class_name, name, label, address, address_type FROM objects "
        "WHERE address = ?");
    if (select == nullptr) return false;
    sqlite3_bind_text(select, 1, address.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(select) != SQLITE_ROW) return false;
    // The fixed length relies on the column being NOT NULL and on each insert binding 16 bytes.
    // The values are copied out because column pointers end with the next step or reset.
    std::memcpy(uuid->data(), sqlite3_column_blob(select, 0), 16);
    const unsigned char* text = sqlite3_column_text(select, 2);
    name->assign(text ? reinterpret_cast<const char*>(text) : "");
    // The label is not returned, but reading it belongs to the measured work, so the compiler must
    // not drop it.
    benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
    return true;
  }

  // Whether the object has a child link (the existence test's first step).
  bool HasChild(const Uuid& parent) {
    sqlite3_stmt* select =
        Statement("SELECT uuid, child_uuid, child_class FROM inclusions WHERE parent_uuid = ?");
    if (select == nullptr) return false;
    sqlite3_bind_blob(select, 1, parent.data(), 16, SQLITE_TRANSIENT);
    // The first row settles the question; the remaining links are not stepped through.
    return sqlite3_step(select) == SQLITE_ROW;
  }

  bool InsertObject(const Uuid& uuid, const char* class_name, const std::string& name,
                    const std::string& address) {
    sqlite3_stmt* insert = Statement(
        "INSERT INTO objects(uuid, class_name, name, label, address) VALUES(?, ?, ?, ?, ?)");
    if (insert == nullptr) return false;
    sqlite3_bind_blob(insert, 1, uuid.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, class_name, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    // An unbound parameter is stored as NULL. This relies on Statement having cleared the
    // bindings, or the object would get the address of the insert before it.
    if (!address.empty()) sqlite3_bind_text(insert, 5, address.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(insert) == SQLITE_DONE;
  }

  // The tables declare no foreign keys, so a link may name an object that has no row, as the view
  // in SqliteServerFound does. The class names are bound without a copy and must outlive the
  // statement's use of them, as string constants do.
  bool InsertLink(const Uuid& uuid, const char* parent_class, const Uuid& parent,
                  const char* child_class, const Uuid& child) {
    sqlite3_stmt* insert = Statement(
        "INSERT INTO inclusions(uuid, parent_class, parent_uuid, child_class, child_uuid) "
        "VALUES(?, ?, ?, ?, ?)");
    if (insert == nullptr) return false;
    sqlite3_bind_blob(insert, 1, uuid.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, parent_class, -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, parent.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, child_class, -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, child.data(), 16, SQLITE_TRANSIENT);
    return sqlite3_step(insert) == SQLITE_DONE;
  }

  bool UpdateLaunch(const Uuid& uuid, int wparam, int lparam) {
    sqlite3_stmt* update =
        Statement("UPDATE objects SET launch_wparam = ?, launch_lparam = ? WHERE uuid = ?");
    if (update == nullptr) return false;
    sqlite3_bind_int(update, 1, wparam);
    sqlite3_bind_int(update, 2, lparam);
    sqlite3_bind_blob(update, 3, uuid.data(), 16, SQLITE_TRANSIENT);
    // An UPDATE that matches no row also ends in SQLITE_DONE, so only the change count reveals a
    // missing object. The uuid is unique, which limits the count to 1.
    return sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db_) == 1;
  }

  bool UpdateLabel(const Uuid& uuid, const std::string& label) {
    sqlite3_stmt* update = Statement("UPDATE objects SET label = ? WHERE uuid = ?");
    if (update == nullptr) return false;
    sqlite3_bind_text(update, 1, label.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(update, 2, uuid.data(), 16, SQLITE_TRANSIENT);
    // SQLite counts a matched row as changed even if the label was already the same, so updating a
    // host again still succeeds.
    return sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db_) == 1;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  std::map<std::string, sqlite3_stmt*> statements_;
};

// One database per size, filled once and kept for the whole run.
Database* DatabaseFor(int hosts) {
  static std::map<int, std::unique_ptr<Database>>* databases =
      new std::map<int, std::unique_ptr<Database>>;
  // A size whose preparation failed keeps a null entry, and the next request for it tries again.
  // Nothing locks the map, so benchmarks using it must run on one thread.
  auto& db = (*databases)[hosts];
  if (!db) {
    const std::string path = BenchFolder() + "/peer_" + std::to_string(hosts) + ".sqlite";
    db = std::make_unique<Database>(path);
    if (!db->ok() || !db->Fill(hosts)) db.reset();
  }
  return db.get();
}

// The database of the run's size; null (the run skipped) when it cannot be made.
Database* PreparedDatabase(benchmark::State& state) {
  // Filling happens here, before the caller's timing loop starts, and so stays out of the measured
  // time.
  Database* db = DatabaseFor(static_cast<int>(state.range(0)));
  if (db == nullptr) state.SkipWithError("the SQLite database could not be prepared");
  return db;
}

void SqliteLookup(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  Database* db = PreparedDatabase(state);
  if (db == nullptr) return;
  int n = 0;
  for (auto _ : state) {
    Uuid uuid{};
    std::string name;
    // 7919 shares no factor with the host counts, so every host comes up once before one repeats.
    // With 1000 hosts the order starts 919, 838, 757.
    n = (n + 7919) % hosts;
    if (!db->LookupHost(HostAddress(n), &uuid, &name)) {
      state.SkipWithError("a host was not found");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void SqliteUpdate(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  Database* db = PreparedDatabase(state);
  if (db == nullptr) return;
  int n = 0;
  for (auto _ : state) {
    n = (n + 7919) % hosts;
    // No BEGIN surrounds this call, so the commit happens inside the update's own step and is part
    // of each iteration's time.
    if (!db->UpdateLabel(HostUuid(n), "Host " + std::to_string(n) + "'")) {
      state.SkipWithError("an update changed nothing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void SqliteServerFound(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  Database* db = PreparedDatabase(state);
  if (db == nullptr) return;
  // The count goes on across runs because the databases do too: starting again from 0 would repeat
  // uuids already stored, and the UNIQUE column would refuse them.
  static std::atomic<std::uint32_t> made{0};
  const Uuid view = NumberedUuid(0xFFFFFF, 0xB1);
  int n = 0;
  for (auto _ : state) {
    n = (n + 7919) % hosts;
    const std::uint32_t serial = made.fetch_add(1);
    Uuid host{};
    std::string name;
    bool ok = db->Exec("BEGIN") && db->LookupHost(HostAddress(n), &host, &name);
    // Only the cost of this lookup is wanted, so the comma turns either answer into true. Both
    // occur: 2000 events over 1000 hosts reach each host twice, the second time with a child link.
    ok = ok && (db->HasChild(host), true);
    // One serial serves all five new uuids of the event; the tags 0xC1 to 0xC5 keep them apart.
    const Uuid unispace = NumberedUuid(serial, 0xC1), korvane = NumberedUuid(serial, 0xC2);
    // UpdateLaunch has to follow the insert of korvane, whose row it must find. COMMIT comes last,
    // so the six writes become durable together.
    ok = ok && db->InsertObject(unispace, "Unispace", name, "") &&
         db->InsertLink(NumberedUuid(serial, 0xC3), kHostClasses[n % 2], host, "Unispace",
                        unispace) &&
         db->InsertObject(korvane, "Korvane", "KOA_" + name, HostAddress(n)) &&
         db->InsertLink(NumberedUuid(serial, 0xC4), "Unispace", unispace, "Korvane", korvane) &&
         db->InsertLink(NumberedUuid(serial, 0xC5), "BusinessView", view, "Korvane", korvane) &&
         db->UpdateLaunch(korvane, n, 0) && db->Exec("COMMIT");
    if (!ok) {
      // The connection is kept for later runs, and a transaction left open would make their BEGIN
      // fail.
      db->Exec("ROLLBACK");
      state.SkipWithError("the found event's work failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterSqlitePeer() {
  for (const int hosts : kHostCounts) {
    benchmark::RegisterBenchmark("SqliteLookup", SqliteLookup)
        ->Arg(hosts)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    // The writing benchmarks get a fixed iteration count, so the amount written is known
    // beforehand; for SqliteLookup the library chooses the count. Real time is used because
    // waiting for the disk is not CPU time.
    benchmark::RegisterBenchmark("SqliteUpdate", SqliteUpdate)
        ->Arg(hosts)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(EventsPerRun());
    benchmark::RegisterBenchmark("SqliteServerFound", SqliteServerFound)
        ->Arg(hosts)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(EventsPerRun());
  }
}

}  // namespace zep::bench
