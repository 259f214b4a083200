// The fixture of the repository tests: the recording client library bound, a kernel
// that records sleeps instead of sleeping, and predictable uuids. After every test no
// list or result may be left alive and the double must have seen no misuse.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/testing/fake_uuid_source.h"
#include "platform/testing/recording_kernel.h"
#include "repository/testing/recording_library.h"
#include "repository/wv_api.h"

namespace zep::repository::testing {

using wv::Handle;
using wv::Result;
using wv::Uuid;
using wv::testing::Answer;
using wv::testing::Call;
using wv::testing::FilledUuid;
using wv::testing::Properties;
using wv::testing::RecordingLibrary;
using wv::testing::Row;
using wv::testing::UuidText;
using wv::testing::Value;

inline constexpr Handle kRepo = wv::testing::kRepositoryHandle;

inline std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += part + "\n";
  return text;
}

// The uuid the n-th fresh uuid of the fixture's source is.
inline Uuid Fresh(std::uint32_t n) { return platform::testing::FakeUuidSource::Generated(n); }

class RepositoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(library.LiveLists(), 0u) << "left alive:\n" << Joined(library.LiveListNames());
    EXPECT_THAT(library.Misuses(), ::testing::IsEmpty());
  }

  // A query answer listing these objects, one row each.
  static Answer Rows(const std::vector<Handle>& objects) {
    Answer answer;
    for (Handle object : objects) answer.rows.push_back(Row{object, wv::kOk});
    return answer;
  }
  void ScriptQuery(const std::vector<Handle>& objects) {
    library.Script(wv::testing::kQueryObjects, Rows(objects));
  }

  // An object with the properties a record reads.
  Handle AddRecordObject(const std::string& name, const Uuid& uuid, const std::string& class_name,
                         const std::string& address = "", std::int32_t address_type = 0) {
    Properties properties = {{"name", Value::Text(name)},
                             {"uuid", Value::OfUuid(uuid)},
                             {"class_name", Value::Text(class_name)},
                             {"address_type", Value::Integer(address_type)}};
    if (!address.empty()) properties["address"] = Value::Text(address);
    return library.AddObject(properties);
  }

  // An Inclusion object as the query of a parent's links returns it.
  Handle AddLink(const std::string& child_class, const Uuid& child_uuid) {
    return library.AddObject(
        {{"child_class", Value::Text(child_class)}, {"child_uuid", Value::OfUuid(child_uuid)}});
  }

  // The rendered calls to one operation.
  std::vector<std::string> TraceOf(std::uint16_t ordinal) const {
    std::vector<std::string> trace;
    for (const Call& call : library.CallsTo(ordinal)) trace.push_back(call.ToString());
    return trace;
  }
  // The property names of the WvGetProperty calls, in order.
  std::vector<std::string> PropertiesRead() const {
    std::vector<std::string> names;
    for (const Call& call : library.CallsTo(wv::testing::kGetProperty)) {
      names.push_back(call.args[1].substr(1, call.args[1].size() - 2));
    }
    return names;
  }

  RecordingLibrary library;
  platform::testing::RecordingKernel kernel;
  platform::testing::FakeUuidSource uuids;

 private:
  static platform::Env Replacement(platform::Kernel* kernel, platform::UuidSource* uuids) {
    platform::Env env;
    env.kernel = kernel;
    env.uuids = uuids;
    return env;
  }
  platform::ScopedEnv env_{Replacement(&kernel, &uuids)};
};

}  // namespace zep::repository::testing
