// A small repository that behaves like one, behind the client library's function
// table: objects with properties, queries with criteria (text compared without regard
// to case, as the repository's collation does), creation, update and deletion, result
// lists with row positions and column values, class-level properties and
// notifications. Every call is recorded with its ordinal and main arguments, and a
// test can make any call answer a code of its choice instead of doing its work.
// Every object has an "address_type" (0 unless given), as the repository's classes do.
// Thread-safe: discovery events reach it from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "repository/wv_library.h"

namespace zep::agent::testing {

using Uuid = std::array<std::uint8_t, 16>;
using Value = std::variant<std::string, std::int32_t, Uuid>;

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Properties = std::map<std::string, Value, NoCaseLess>;

class MemoryRepository {
 public:
  struct Call {
    int ordinal;
    std::string detail;  // the main arguments, e.g. "Korvane [address=10.1.2.3]"
  };
  // Answers a code to replace the call (its work is not done, out values stay
  // empty), or nothing to let it run. Called outside the repository's lock, on the
  // calling thread, so it may wait or change the repository.
  using Fault = std::function<std::optional<wv::Result>(const Call&)>;

  static constexpr wv::Handle kApplication = 5;
  static constexpr wv::Handle kRepository = 7;
  static constexpr wv::Result kNoSuchProperty = 20;
  static constexpr wv::Result kBadHandle = 21;
  static constexpr wv::Result kTooLong = 22;

  // The table's functions work on the most recently constructed live repository.
  MemoryRepository();
  ~MemoryRepository();
  MemoryRepository(const MemoryRepository&) = delete;
  MemoryRepository& operator=(const MemoryRepository&) = delete;

  static const wv::Library& Table();

  // Adds an object; "uuid" is generated unless given, "class_name" is the class.
  Uuid Add(const std::string& class_name, Properties properties = {});
  // Adds an "Inclusion" from parent to child (both must exist).
  Uuid AddLink(const Uuid& parent, const Uuid& child);
  std::vector<Properties> Objects(const std::string& class_name) const;
  std::optional<Properties> Find(const Uuid& uuid) const;
  // Objects of child_class linked under the parent.
  std::vector<Properties> Children(const Uuid& parent, const std::string& child_class) const;
  // Class-level property descriptors given to WvSetClassProperties, by class.
  std::vector<std::vector<std::uint8_t>> ClassProperties(const std::string& class_name) const;
  std::vector<std::string> DeletedClasses() const;

  // A notification the decode will answer; the result is its handle (lParam).
  wv::LParam AddNotification(const std::string& repository, const Uuid& uuid,
                             const std::string& class_name);
  std::vector<wv::LParam> ReleasedNotifications() const;
  // The name WvGetDefaultRepository gives.
  void set_default_name(std::string name);

  void set_fault(Fault fault);
  std::vector<Call> calls() const;
  // "ordinal detail" lines of the given ordinals (all when empty), in call order.
  std::vector<std::string> Lines(const std::set<int>& ordinals = {}) const;
  void ClearCalls();
  // Lists and results created and not yet freed.
  int OpenLists() const;
  int OpenResults() const;

  // Text of a value as the call log shows it.
  static std::string Show(const Value& value);
  static Uuid UuidOf(const Properties& object);
  static std::string TextOf(const Properties& object, const std::string& name);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zep::agent::testing
