// A manager on a folder of the test's own, with its own module counts, a fake sink and
// the reports about skipped lines collected.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "standins/agentmgr/manager.h"
#include "tests/standins/agentmgr/fake_sink.h"
#include "tests/standins/agentmgr/test_support.h"

namespace zep::agentmgr::testing {

class ManagerTest : public ::testing::Test {
 protected:
  // Watcher off unless a test asks for it: the tests call Rescan themselves.
  static Knobs QuietKnobs() {
    Knobs knobs;
    knobs.poll_ms = 0;
    return knobs;
  }

  void TearDown() override {
    if (manager_ != nullptr) manager_->Release();
    manager_ = nullptr;
    EXPECT_TRUE(module_.CanUnload())
        << "objects " << module_.objects << ", threads " << module_.threads;
  }

  Manager* Make(Knobs knobs = QuietKnobs()) {
    Settings settings;
    settings.folder = folder_.path();
    settings.knobs = knobs;
    settings.module = &module_;
    settings.report = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(reports_mutex_);
      reports_.push_back(text);
    };
    manager_ = Manager::Create(std::move(settings));
    return manager_;
  }

  // Replaces the servers file in one step, as a careful writer does (the watcher must
  // never see half a file).
  void WriteServers(const std::string& text) {
    const std::string temporary = folder_.File("servers.txt.new");
    WriteFile(temporary, text);
    std::rename(temporary.c_str(), folder_.File("servers.txt").c_str());
  }

  platform::HResult Submit(const std::string& address, std::int32_t flag = 1) {
    platform::BstrOwner text(address);
    return manager_->SubmitAddress(text.get(), flag);
  }

  // The description FindServer gives for a listed address.
  ComRef<agent::IServerDescription> Find(const std::string& address) {
    ComRef<agent::IServerDescription> server = FindServer(*manager_, address);
    EXPECT_TRUE(server) << address << " is not listed";
    return server;
  }

  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(reports_mutex_);
    return reports_;
  }

  platform::testing::TempFolder folder_;
  ModuleState module_;
  FakeSink sink_;
  Manager* manager_ = nullptr;
  std::mutex reports_mutex_;
  std::vector<std::string> reports_;
};

}  // namespace zep::agentmgr::testing
