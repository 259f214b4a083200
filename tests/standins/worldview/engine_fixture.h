// An engine on a private folder, with a host that records what it posts, and small
// helpers that build lists and read result lists the way the program's calls do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "standins/worldview/engine.h"

namespace zep::worldview::testing {

// Runs a real engine on a temporary folder and drives it with the handle calls a program would
// make. The fixture registers an application, opens the default repository and turns name and
// value pairs into engine lists for creating and querying objects. What the engine posts comes
// back through the host, which records it for the test or passes it to a callback. Tests read
// recorded posts as copies, because a post may arrive from another thread.
class FakeHost : public EngineHost {
 public:
  struct Posted {
    platform::WindowHandle window;
    std::uint32_t message;
    platform::WParam wparam;
    platform::LParam lparam;
  };

  std::string folder;
  std::string default_name = kDefaultRepositoryName;
  // Replaces the recording when set.
  std::function<bool(const Posted&)> on_post;

  std::string Folder() override { return folder; }
  std::string DefaultRepositoryName() override { return default_name; }
  bool Post(platform::WindowHandle window, std::uint32_t message, platform::WParam wparam,
            platform::LParam lparam) override {
    Posted p{window, message, wparam, lparam};
    // The callback runs before the mutex is taken, so it may call posted() or go back into the
    // engine without blocking on this host. A post it handles is not recorded.
    if (on_post) return on_post(p);
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(p);
    return true;
  }
  std::vector<Posted> posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<Posted> posted_;
};

// A property for the helpers: name and value.
struct P {
  std::string name;
  Value value;
};

// Puts n into the first four bytes, lowest byte first, and 0x5A into the last. MakeUuid(10)
// therefore starts with 0A 00 00 00, and the object text shows it as
// {0000000A-0000-0000-0000-00000000005A}.
inline Uuid MakeUuid(std::uint32_t n) {
  Uuid u{};
  for (int i = 0; i < 4; ++i) u[i] = static_cast<std::uint8_t>(n >> (8 * i));
  u[15] = 0x5A;
  return u;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.folder = temp_.path() + "/worldview";
    engine_ = std::make_unique<Engine>(&host_);
    // The tests write the knobs file and expect the next call to see it.
    engine_->knobs().SetPollInterval(std::chrono::nanoseconds(0));
    // Each step needs the handle or the repository from the one before. A failed ASSERT here ends
    // SetUp, and GoogleTest then skips the test body.
    ASSERT_EQ(engine_->RegisterApplication("ZEP_TEST", &app_, 0), wv::kOk);
    ASSERT_EQ(engine_->PrepareDefault(app_, 1), wv::kOk);
    ASSERT_EQ(engine_->OpenRepository(app_, kDefaultRepositoryName, &repo_), wv::kOk);
  }

  // Returns a list that the caller must free. The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  Handle ValueList(const std::vector<P>& props) {
    Handle list = 0;
    EXPECT_EQ(engine_->ValuesCreate(&list, static_cast<std::int32_t>(props.size())), wv::kOk);
    for (const P& p : props)
      EXPECT_EQ(engine_->ValuesAdd(list, p.name.c_str(), p.value.type,
                                   static_cast<std::int32_t>(p.value.bytes.size()),
                                   p.value.bytes.data(), 0),
                wv::kOk);
    return list;
  }

  Handle CriteriaList(const std::vector<P>& props) {
    Handle list = 0;
    EXPECT_EQ(engine_->CriteriaCreate(&list, 1), wv::kOk);
    for (const P& p : props)
      EXPECT_EQ(engine_->CriteriaAdd(list, p.name.c_str(), p.value.type,
                                     static_cast<std::int32_t>(p.value.bytes.size()),
                                     p.value.bytes.data(), 0, 1),
                wv::kOk);
    return list;
  }

  Result Create(const std::string& class_name, const std::vector<P>& props, Handle repository = 0) {
    Handle values = ValueList(props);
    Result r = engine_->CreateObject(repository ? repository : repo_, class_name.c_str(), values);
    engine_->ValuesFree(&values);
    return r;
  }

  // An object with a fresh uuid and the given properties.
  Uuid CreateWithUuid(const std::string& class_name, std::vector<P> props) {
    // Counts up before use, so the first object of a test gets MakeUuid(1), the second
    // MakeUuid(2). Tests that spell out uuids depend on this.
    Uuid uuid = MakeUuid(++uuids_);
    props.push_back({"uuid", Value::FromUuid(uuid)});
    EXPECT_EQ(Create(class_name, props), wv::kOk);
    return uuid;
  }

  struct Query {
    Result result = 0;
    Handle list = 0;
    std::int32_t count = 0;
  };
  Query Run(const char* class_name, const std::vector<P>& criteria,
            const char* property_list = nullptr) {
    // Without criteria the query gets handle 0, not an empty list. The criteria list is freed
    // here, but the result list in Query passes to the caller.
    Handle c = criteria.empty() ? 0 : CriteriaList(criteria);
    Query q;
    q.result = engine_->QueryObjects(repo_, class_name, c, property_list, 0, &q.list, &q.count, 0,
                                     nullptr);
    if (c) engine_->CriteriaFree(&c);
    return q;
  }

  std::int32_t Count(const char* class_name, const std::vector<P>& criteria) {
    Query q = Run(class_name, criteria);
    EXPECT_EQ(q.result, wv::kOk);
    engine_->FreeResult(&q.list);
    return q.count;
  }

  // The text of a property of an object handle, or nullopt when it cannot be read.
  std::optional<std::string> TextOf(Handle object, const char* property) {
    std::int32_t type = -1;
    std::int32_t length = 256;
    const void* value = nullptr;
    std::uint8_t flag = 0;
    if (engine_->GetProperty(object, property, &type, &length, &value, &flag) != wv::kOk ||
        type != wv::kTypeText)
      return std::nullopt;
    // One byte more than the reported length leaves room for the terminating NUL. Building the
    // result from c_str() then drops that padding.
    std::string buffer(static_cast<std::size_t>(length) + 1, '\0');
    if (engine_->ValueText(value, length + 1, buffer.data()) != wv::kOk) return std::nullopt;
    return std::string(buffer.c_str());
  }

  std::string Detail() {
    char buffer[1024];
    std::int32_t length = 0;
    engine_->FetchDetail(repo_, buffer, sizeof buffer, &length);
    return buffer;
  }

  platform::testing::TempFolder temp_;
  FakeHost host_;
  // Declared after temp_ and host_, so it is destroyed before the folder and the host it uses.
  std::unique_ptr<Engine> engine_;
  Handle app_ = 0;
  Handle repo_ = 0;
  std::uint32_t uuids_ = 0;
};

}  // namespace zep::worldview::testing
