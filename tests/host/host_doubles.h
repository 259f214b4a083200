// Doubles of the facilities the host's tests need beyond the shared ones: a COM run
// time and a security facility that record what the host asks of them, and a library
// loader that finds nothing (so the agent's repository connection fails at once).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/library.h"
#include "platform/security.h"

namespace zep::host::testing {

// Keeps one list of calls as text, in the order they arrive, so that a test can compare a whole
// sequence. The arguments of InitializeSecurity go to a list of their own, because a pointer has
// no stable text to compare.
class RecordingCom : public platform::ComRuntime {
 public:
  struct SecurityCall {
    void* descriptor;
    std::int32_t authn_level;
    std::int32_t imp_level;
    std::uint32_t capabilities;
  };

  // The call is recorded before the result is given, so a failing initialization shows up too. An
  // argument of 0 is listed as "Initialize(0)".
  platform::HResult Initialize(std::uint32_t coinit) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("Initialize(" + std::to_string(coinit) + ")");
    return initialize_result_;
  }
  platform::HResult InitializeApartment() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("InitializeApartment");
    return initialize_result_;
  }
  void Uninitialize() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("Uninitialize");
  }
  // Succeeds whatever it is given. Only the descriptor's address is kept, so a test may compare
  // it, for instance with null, but must not read through it.
  platform::HResult InitializeSecurity(void* descriptor, std::int32_t authn_level,
                                       std::int32_t imp_level,
                                       std::uint32_t capabilities) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("InitializeSecurity");
    security_.push_back({descriptor, authn_level, imp_level, capabilities});
    return platform::kSOk;
  }
  // Clears the out pointer before failing, as COM callers expect, and leaves no entry in the list
  // of calls.
  platform::HResult CreateInstance(const platform::Guid&, platform::IUnknown*, std::uint32_t,
                                   const platform::Guid&, void** out) override {
    *out = nullptr;
    return platform::kClassENotRegistered;
  }
  platform::HResult Run(platform::IUnknown*) override { return platform::kSOk; }
  platform::HResult RegisterTypeLibrary(const std::string& module_path) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("RegisterTypeLibrary(" + module_path + ")");
    return register_result_;
  }
  // Version 1.0 with locale 0 ends the recorded text with " 1.0 0)". Unlike registration, the
  // result cannot be set and is success.
  platform::HResult UnregisterTypeLibrary(const platform::Guid& libid, std::uint16_t major,
                                          std::uint16_t minor, std::uint32_t lcid) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("UnregisterTypeLibrary(" + platform::GuidToString(libid) + " " +
                     std::to_string(major) + "." + std::to_string(minor) + " " +
                     std::to_string(lcid) + ")");
    return platform::kSOk;
  }

  // Set the results before the host runs, since these writes do not take the mutex. The same value
  // answers both Initialize and InitializeApartment.
  void set_initialize_result(platform::HResult hr) { initialize_result_ = hr; }
  void set_register_result(platform::HResult hr) { register_result_ = hr; }
  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // add calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<SecurityCall> security_calls() const {
    std::lock_guard lock(mutex_);
    return security_;
  }

 private:
  mutable std::mutex mutex_;
  platform::HResult initialize_result_ = platform::kSOk;
  platform::HResult register_result_ = platform::kSOk;
  std::vector<std::string> calls_;
  std::vector<SecurityCall> security_;
};

// Tokens: 1 is the thread's (when it impersonates), 2 the process's. Descriptors are
// built only from accounts that convert, and only successful builds are recorded.
class FakeSecurity : public platform::Security {
 public:
  struct Token {
    std::string user;
    std::string group;
  };
  struct Descriptor {
    std::string owner;
    std::string group;
    std::vector<std::string> allowed;
  };

  // The attempt is noted before the error is looked at, so a test sees the access and the
  // open_as_self flag of failed opens as well. Only a successful open counts as an open token.
  platform::Win32Error OpenThreadToken(std::uint32_t access, bool open_as_self,
                                       platform::TokenHandle* out) override {
    std::lock_guard lock(mutex_);
    thread_opens_.push_back({access, open_as_self});
    if (thread_token_error_ != platform::kErrorSuccess) return thread_token_error_;
    *out = 1;
    ++open_tokens_;
    return platform::kErrorSuccess;
  }
  platform::Win32Error OpenProcessToken(std::uint32_t access, platform::TokenHandle* out) override {
    std::lock_guard lock(mutex_);
    process_access_.push_back(access);
    *out = 2;
    ++open_tokens_;
    return platform::kErrorSuccess;
  }
  // Token 1 selects the thread's account and any other handle the process's, so the handle values
  // given out by the two open methods must stay distinct.
  platform::Win32Error TokenUser(platform::TokenHandle token, std::string* sid) override {
    *sid = (token == 1 ? thread_ : process_).user;
    return platform::kErrorSuccess;
  }
  platform::Win32Error TokenPrimaryGroup(platform::TokenHandle token, std::string* sid) override {
    *sid = (token == 1 ? thread_ : process_).group;
    return platform::kErrorSuccess;
  }
  // Does not look at which token is closed; it only balances the count. After a run, zero means as
  // many closes as opens, and a negative count means too many closes.
  void CloseToken(platform::TokenHandle) override {
    std::lock_guard lock(mutex_);
    --open_tokens_;
  }
  // Checks in a fixed order: a planned failure first, then the allowed accounts, then owner and
  // group. The attempt is counted before all of them, so builds() can exceed the number of
  // recorded descriptors.
  platform::Win32Error BuildDescriptor(const std::string& owner, const std::string& group,
                                       const std::vector<std::string>& allowed,
                                       platform::SecurityDescriptor* out) override {
    std::lock_guard lock(mutex_);
    ++builds_;
    *out = nullptr;
    // After FailBuilds(1, e) the first build returns e and the second goes on to the checks. If
    // that one succeeds, builds() is 2 and descriptors() has one entry.
    if (failing_builds_ > 0) {
      --failing_builds_;
      return build_error_;
    }
    // As the system does: every account must convert.
    for (const std::string& sid : allowed)
      if (!platform::IsSidText(sid) || refused_.count(sid) != 0) return kErrorInvalidSid;
    // Owner and group need only be well-formed text; the refused set applies to the allowed
    // accounts alone.
    if (!platform::IsSidText(owner) || !platform::IsSidText(group)) return kErrorInvalidSid;
    descriptors_.push_back({owner, group, allowed});
    // What is handed out is the address of the whole list, the same for each success. Builds are
    // therefore told apart by their place in descriptors(), and only this count shows whether they
    // were freed.
    ++live_descriptors_;
    *out = &descriptors_;
    return platform::kErrorSuccess;
  }
  void FreeDescriptor(platform::SecurityDescriptor) override {
    std::lock_guard lock(mutex_);
    --live_descriptors_;
  }

  // The thread impersonates with this token.
  void Impersonate(Token token) {
    thread_ = std::move(token);
    // Without this the default error would still be returned and the token just set would never be
    // opened.
    thread_token_error_ = platform::kErrorSuccess;
  }
  void set_thread_token_error(platform::Win32Error error) { thread_token_error_ = error; }
  void set_process_token(Token token) { process_ = std::move(token); }
  // The next `count` builds fail with the error, whatever they are given.
  void FailBuilds(int count, platform::Win32Error error) {
    std::lock_guard lock(mutex_);
    failing_builds_ = count;
    build_error_ = error;
  }
  // An account whose text is well formed but that the system cannot map.
  void Refuse(const std::string& sid) {
    std::lock_guard lock(mutex_);
    refused_.insert(sid);
  }
  int builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
  }
  static constexpr platform::Win32Error kErrorInvalidSid = 1337;

  // Holds successful builds in order, including those already freed, since FreeDescriptor lowers
  // only the live count.
  std::vector<Descriptor> descriptors() const {
    std::lock_guard lock(mutex_);
    return descriptors_;
  }
  std::vector<std::pair<std::uint32_t, bool>> thread_opens() const {
    std::lock_guard lock(mutex_);
    return thread_opens_;
  }
  int open_tokens() const {
    std::lock_guard lock(mutex_);
    return open_tokens_;
  }
  int live_descriptors() const {
    std::lock_guard lock(mutex_);
    return live_descriptors_;
  }

 private:
  mutable std::mutex mutex_;
  // By default the thread does not impersonate, so a caller that wants an account has to turn to
  // the process token.
  platform::Win32Error thread_token_error_ = platform::kErrorNoToken;
  Token thread_;
  // Both texts are well formed, so they pass the owner and group checks in BuildDescriptor without
  // any setup by the test.
  Token process_{"S-1-5-21-7-7-7-500", "S-1-5-21-7-7-7-513"};
  std::vector<std::pair<std::uint32_t, bool>> thread_opens_;
  std::vector<std::uint32_t> process_access_;
  std::vector<Descriptor> descriptors_;
  int open_tokens_ = 0;
  int live_descriptors_ = 0;
  int builds_ = 0;
  int failing_builds_ = 0;
  platform::Win32Error build_error_ = platform::kErrorSuccess;
  std::set<std::string> refused_;
};

// Each load fails with the module-not-found error and a zero handle, so there is no library to
// look up a procedure in or to free; those two methods exist only to complete the interface.
class NoLibraries : public platform::LibraryLoader {
 public:
  platform::LibraryHandle Load(const char*, platform::Win32Error* error) override {
    *error = platform::kErrorModNotFound;
    return 0;
  }
  void* ProcByOrdinal(platform::LibraryHandle, std::uint16_t) override { return nullptr; }
  void Free(platform::LibraryHandle) override {}
};

}  // namespace zep::host::testing
