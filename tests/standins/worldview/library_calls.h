// Calls through a function table the way the program makes them, on a machine folder
// of the test binary's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/testing/temp_folder.h"
#include "standins/worldview/embedded_library.h"

namespace zep::worldview::testing {

// One application with the default repository open.
struct Calls {
  // Keeps a reference to the table, not a copy, so the table must outlive this object.
  // Registration is checked with EXPECT because gtest's ASSERT macros return from the function,
  // which a constructor does not allow; after a failure the object still exists and its later
  // calls run with whatever app then holds.
  explicit Calls(const wv::Library& library) : lib(library) {
    EXPECT_EQ(lib.register_application("ZEP_TEST", &app, 0), wv::kOk);
  }
  // The repository is closed before the application it was opened under is ended. A repo of 0
  // means OpenDefault never got that far, and then there is nothing to close.
  ~Calls() {
    if (repo) lib.close_repository(&repo);
    lib.end_application(&app);
  }
  // Prepares the default repository before asking for its name and opening it under that name. A
  // failed ASSERT leaves this helper, not the calling test, which goes on with repo unset.
  void OpenDefault() {
    char name[31];
    ASSERT_EQ(lib.prepare_default(app, 1), wv::kOk);
    ASSERT_EQ(lib.get_default_repository(app, name), wv::kOk);
    ASSERT_EQ(lib.open_repository(app, name, &repo), wv::kOk);
  }
  static Uuid Numbered(std::uint32_t n) {
    Uuid u{};
    // Low byte first: n = 258 (0x102) gives the bytes 02 01 00 00, and the other twelve stay zero.
    // Different numbers therefore give different uuids, and the same number gives the same uuid
    // again in another engine.
    for (int i = 0; i < 4; ++i) u[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return u;
  }
  // The result is returned rather than asserted, so a test can also expect a refusal, such as a
  // second object with the same number.
  Result Create(const char* class_name, std::uint32_t n) {
    Handle values = 0;
    Uuid u = Numbered(n);
    lib.values_create(&values, 2);
    lib.values_add(values, "uuid", wv::kTypeUuid, 16, u.data(), 0);
    std::string address = "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    lib.values_add(values, "address", wv::kTypeText, static_cast<std::int32_t>(address.size()),
                   address.c_str(), 0);
    Result r = lib.create_object(repo, class_name, values);
    // The value list belongs to this helper and is freed whether or not the object was created.
    lib.values_free(&values);
    return r;
  }
  // Answers the number of objects matching one criterion, or -1 when the query ends with anything
  // but kOk, so a failure cannot be mistaken for an empty result. Without a class name the query
  // gets a null class.
  std::int32_t CountWhere(const char* property, std::int32_t type, std::int32_t length,
                          const void* value, const char* class_name = nullptr) {
    Handle criteria = 0, result = 0;
    std::int32_t count = -1;
    lib.criteria_create(&criteria, 1);
    lib.criteria_add(criteria, property, type, length, value, 0, 1);
    Result r;
    // A busy answer is no verdict on the query, so the same query is sent again until some other
    // answer comes. There is no pause and no limit on the tries.
    do {
      r = lib.query_objects(repo, class_name, criteria, nullptr, 0, &result, &count, 0, nullptr);
    } while (wv::IsBusy(r));
    lib.criteria_free(&criteria);
    // The count is already in a local variable, so the list can go. A query that failed may have
    // left no list, hence the test for 0.
    if (result) lib.free_result(&result);
    return r == wv::kOk ? count : -1;
  }
  std::int32_t CountUuid(std::uint32_t n) {
    Uuid u = Numbered(n);
    return CountWhere("uuid", wv::kTypeUuid, 16, u.data());
  }

  const wv::Library& lib;
  Handle app = 0;
  Handle repo = 0;
};

// Every test of the binary shares one machine folder, made before the first call.
class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Being a function-local static, the folder object is built once and lives until the process
    // ends, so the path put in the environment stays good for later tests and for a second engine
    // loaded into the process.
    static platform::testing::TempFolder machine;
    ::setenv("ZEPTNG_MACHINE", machine.path().c_str(), 1);
  }
  // The setting is written again before each test, so a repository name stored by an earlier test
  // cannot carry over.
  void SetUp() override { SetDefaultSetting(""); }

  static void SetDefaultSetting(const std::string& name) {
    platform::Registry* registry = platform::Env::Current().registry;
    platform::RegKey key = 0;
    ASSERT_EQ(registry->CreateKey(platform::kHkeyLocalMachine, kSettingsKey,
                                  platform::kKeyAllAccess, &key),
              platform::kErrorSuccess);
    ASSERT_EQ(registry->SetValue(key, kDefaultRepositoryValue, platform::kRegSz,
                                 reinterpret_cast<const std::uint8_t*>(name.c_str()),
                                 static_cast<std::uint32_t>(name.size() + 1)),
              platform::kErrorSuccess);
    registry->CloseKey(key);
  }
};

// A hidden window of the portable window manager on a thread of its own, which decodes
// and releases every notification it is sent.
class NotifiedWindow : public platform::WindowProcedure {
 public:
  explicit NotifiedWindow(Calls* calls) : calls_(calls) {
    // Started in the constructor body and not in the initialiser list: Run uses the mutex and the
    // condition variable, which are declared after thread_ and would not be built yet.
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns only once Run has published a window handle, so callers can pass window() on at
    // once.
    changed_.wait(lock, [&] { return window_ != 0; });
  }
  ~NotifiedWindow() override {
    // The quit message makes GetNext end the loop in Run, which then destroys the window. The join
    // must finish before the members go, since that thread still uses them.
    platform::Env::Current().windows->PostToThread(thread_id_, platform::kWmQuit, 0, 0);
    thread_.join();
  }
  // Needs no lock: the handle is written once, before the constructor returns, and does not change
  // afterwards.
  platform::WindowHandle window() const { return window_; }

  // Waits (a bounded time) for n notifications; answers the classes decoded.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On a timeout the list comes back shorter than n, so the caller's comparison fails instead of
    // the test hanging. It may also be longer, if more notifications came in.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return classes_.size() >= n; });
    return classes_;
  }

  // Runs on the window's own thread, called through Dispatch. The library is called before the
  // mutex is taken, so a waiting test never blocks a decode or a release.
  platform::LResult HandleMessage(platform::WindowHandle window, std::uint32_t message,
                                  platform::WParam wparam, platform::LParam lparam) override {
    if (message != platform::kWmUser)
      return platform::Env::Current().windows->DefaultProcedure(window, message, wparam, lparam);
    char repository[32], cls[32];
    Uuid uuid{};
    Result decoded =
        calls_->lib.decode_notification(calls_->app, lparam, repository, uuid.data(), cls);
    // Release takes the address of the handle, so it gets a local copy of lparam. It must come
    // after the decode, because a released handle no longer decodes.
    platform::LParam handle = lparam;
    Result released = calls_->lib.release_notification(calls_->app, &handle);
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry reads like "TNGREP:Unispace". A wrong kind, a failed decode or a failed release is
    // recorded as an entry too, so the count still advances and the comparison shows the fault.
    classes_.push_back(wparam == 2 && decoded == wv::kOk && released == wv::kOk
                           ? std::string(repository) + ":" + cls
                           : "bad notification");
    changed_.notify_all();
    return 0;
  }

 private:
  // The window is created, served and destroyed on this one thread.
  void Run() {
    platform::WindowManager* windows = platform::Env::Current().windows;
    platform::WindowHandle w =
        windows->CreateHiddenWindow("WvTest", "notified", 0, 0, 0, 0, 0, 0, this);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The thread id is stored under the same lock as the window and before it, so whoever sees a
      // window also sees the id that the destructor posts to.
      thread_id_ = platform::Env::Current().kernel->CurrentThreadId();
      window_ = w;
    }
    changed_.notify_all();
    platform::Message m;
    while (windows->GetNext(&m) > 0) windows->Dispatch(m);
    windows->Destroy(w);
  }

  // Not owned. It must outlive this window, whose thread calls through it until the join.
  Calls* calls_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  platform::WindowHandle window_ = 0;
  std::uint32_t thread_id_ = 0;
  std::vector<std::string> classes_;
};

}  // namespace zep::worldview::testing
