// A one-instance facility of the test's own: claims are counted and can be refused as
// held by another process or as impossible, without any file or mutex of the machine.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/instance.h"

namespace zep::platform::testing {

class TestSingleInstance : public SingleInstance {
 public:
  Win32Error Claim(const char* name, std::unique_ptr<InstanceClaim>* claim,
                   std::string* detail) override {
    claimed_name = name;
    ++claims;
    if (answer != kErrorSuccess) {
      *detail = detail_text;
      return answer;
    }
    *claim = std::make_unique<Held>(held);
    return kErrorSuccess;
  }

  // What the next claims answer, and the detail they give.
  void Refuse(Win32Error error, std::string text) {
    answer = error;
    detail_text = std::move(text);
  }

  std::atomic<int> claims{0};
  std::atomic<int> held{0};  // claims made and not yet let go of
  std::string claimed_name;

 private:
  class Held : public InstanceClaim {
   public:
    explicit Held(std::atomic<int>& count) : count_(count) { ++count_; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() override { --count_; }

   private:
    std::atomic<int>& count_;
  };

  Win32Error answer = kErrorSuccess;
  std::string detail_text;
};

}  // namespace zep::platform::testing
