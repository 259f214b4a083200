// A registry for the connection tests: one key with an optional "SQLServer" text,
// scripted failures, and a log of every call with its arguments.
#pragma once

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace zep::repository::testing {

// Each call is logged before its result is decided, so failed calls appear in the log too. The
// fake does not check the handles it receives or track which are open; a test finds a wrong or
// missing close by comparing the log.
class FakeRegistry : public platform::Registry {
 public:
  // Two different values, so the log shows which handle a call was given.
  static constexpr platform::RegKey kRoot = 0x500;
  static constexpr platform::RegKey kKey = 0x600;

  // Both results are success by default, so a test sets only the step that should fail.
  platform::Win32Error connect_result = platform::kErrorSuccess;
  platform::Win32Error open_result = platform::kErrorSuccess;
  std::optional<std::string> value;  // stored with its terminator, as texts are
  bool terminated = true;            // false: stored without it, as a writer may leave it
  std::vector<std::string> log;

  platform::Win32Error ConnectRegistry(const char* machine, platform::RegKey root,
                                       platform::RegKey* out) override {
    log.push_back("ConnectRegistry(" + Text(machine) + ", " + Hex(root) + ")");
    // On a scripted failure *out is left as it was, so the caller gets no handle to close.
    if (connect_result != 0) return connect_result;
    *out = kRoot;
    return 0;
  }
  platform::Win32Error OpenKey(platform::RegKey parent, const char* subkey, std::uint32_t options,
                               std::uint32_t access, platform::RegKey* out) override {
    log.push_back("OpenKey(" + Hex(parent) + ", " + Text(subkey) + ", " + std::to_string(options) +
                  ", " + Hex(access) + ")");
    if (open_result != 0) return open_result;
    *out = kKey;
    return 0;
  }
  // The writing operations log only their name and are refused; a caller that tries to change the
  // registry shows up in the log.
  platform::Win32Error CreateKey(platform::RegKey, const char*, std::uint32_t,
                                 platform::RegKey*) override {
    log.push_back("CreateKey");
    return platform::kErrorAccessDenied;
  }
  // Succeeds for every key, even one that was not opened.
  platform::Win32Error CloseKey(platform::RegKey key) override {
    log.push_back("CloseKey(" + Hex(key) + ")");
    return 0;
  }
  platform::Win32Error QueryValue(platform::RegKey key, const char* name, std::uint32_t* type,
                                  std::uint8_t* data, std::uint32_t* size) override {
    // The size is logged as the caller passed it, before it is overwritten below. It is read
    // unconditionally, so size must not be null.
    log.push_back("QueryValue(" + Hex(key) + ", " + Text(name) + ", " +
                  (type == nullptr ? "null" : "&") + ", " + std::to_string(*size) + ")");
    if (!value) return platform::kErrorFileNotFound;
    // The terminator counts when it is stored: "Repo1" needs 6 bytes with it and 5 without.
    const std::uint32_t needed = static_cast<std::uint32_t>(value->size() + (terminated ? 1 : 0));
    // The type is set even when the data does not fit, but not when the value is missing.
    if (type != nullptr) *type = platform::kRegSz;
    // A null buffer is answered like one that is too small, with the needed size in *size. 256
    // characters with a terminator need 257, one more than a buffer of 256.
    if (data == nullptr || *size < needed) {
      *size = needed;
      return platform::kErrorMoreData;
    }
    // c_str() has a terminator behind the text, so copying size() + 1 bytes stays in range. Bytes
    // after the copied ones are not touched, so an unterminated value leaves the caller's buffer
    // as it was from there on.
    std::memcpy(data, value->c_str(), needed);
    *size = needed;
    return 0;
  }
  // Both enumerations end at the first call, as for a key without entries.
  platform::Win32Error EnumValue(platform::RegKey, std::uint32_t, char*, std::uint32_t*,
                                 std::uint32_t*, std::uint8_t*, std::uint32_t*) override {
    log.push_back("EnumValue");
    return platform::kErrorNoMoreItems;
  }
  platform::Win32Error EnumKey(platform::RegKey, std::uint32_t, char*, std::uint32_t*) override {
    log.push_back("EnumKey");
    return platform::kErrorNoMoreItems;
  }
  platform::Win32Error SetValue(platform::RegKey, const char*, std::uint32_t, const std::uint8_t*,
                                std::uint32_t) override {
    log.push_back("SetValue");
    return platform::kErrorAccessDenied;
  }
  platform::Win32Error DeleteValue(platform::RegKey, const char*) override {
    log.push_back("DeleteValue");
    return platform::kErrorAccessDenied;
  }
  platform::Win32Error DeleteKey(platform::RegKey, const char*) override {
    log.push_back("DeleteKey");
    return platform::kErrorAccessDenied;
  }

 private:
  // Text is logged without quotes; a null pointer becomes the word null.
  static std::string Text(const char* text) { return text == nullptr ? "null" : text; }
  // Lower case without a prefix, so 0x500 is logged as 500. A 64-bit number has at most 16
  // hexadecimal digits, which fit in the buffer with the terminator.
  static std::string Hex(std::uint64_t number) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(number));
    return buffer;
  }
};

}  // namespace zep::repository::testing
