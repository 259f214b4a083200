// In-memory records of repository objects and the operations that read, find, create,
// update and remove the objects they stand for. Every operation takes the repository
// handle (that of theConnection in the running system) as its first argument and
// leaves the last library code in the record's last_result as documented.
#pragma once

#include <cstdint>
#include <string>

#include "platform/abi.h"
#include "repository/wv_api.h"

namespace zep::repository {

// Codes added to the library's own.
inline constexpr wv::Result kNoObjectFound = 3;   // a lookup found no object
inline constexpr wv::Result kNoObjectHandle = 8;  // Read of a ManagedSystem given handle 0

// Classes and fixed names.
inline constexpr char kClassManagedSystem[] = "Korvane";
inline constexpr char kClassUnispace[] = "Unispace";
inline constexpr char kClassInclusion[] = "Inclusion";
inline constexpr char kClassBusinessView[] = "BusinessView";
inline constexpr char kClassLegacyBusinessView[] = "KOA_Buisness_View";
inline constexpr char kBusinessViewName[] = "KOA_Business_View";
inline constexpr char kBusinessViewLabel[] = "KOA World View";
inline constexpr char kManagedSystemPrefix[] = "KOA";
// Expected length given to the library when reading a text property.
inline constexpr std::int32_t kTextReadLength = 256;
// The address type whose address text loses its first dot in NormalizedAddress.
inline constexpr std::int32_t kDottedAddressType = 4;
// Property list of the query of a parent's Inclusion objects.
inline constexpr char kInclusionColumns[] = "uuid,child_uuid,child_class";

class ManagedSystem;

// What a search through a record's links learnt: the link is there, it is not, or the
// repository did not say (a failed query, or busy until the process stops). Nothing is
// created on kUnknown: that would duplicate what may well be there.
enum class Presence { kAbsent, kPresent, kUnknown };

// The uuid of the Unispace object the system makes under a host, derived from the
// host's uuid, so that one made by a run that ended before linking it is found again
// by the next run (and never taken for anyone else's: it is a version-8 uuid).
wv::Uuid UnispaceUuidFor(const wv::Uuid& host);

class ManagedObject {
 public:
  ManagedObject() = default;
  ManagedObject(const ManagedObject&) = default;
  ManagedObject& operator=(const ManagedObject&) = default;
  virtual ~ManagedObject() = default;

  // Reads address (its result is ignored), name, address_type, uuid and class_name of
  // `object`, stopping at the first failure after the address. Does not store the
  // handle.
  virtual wv::Result Read(wv::Handle object);
  // Looks the object of `class_name` up by its "address" and reads it; 3 when none.
  virtual wv::Result FindByAddress(wv::Handle repository, const std::string& address,
                                   const std::string& class_name);
  // Looks the object of `class_name` up by its "uuid" (waiting while busy) and reads it;
  // 3 when none.
  virtual wv::Result FindByUuid(wv::Handle repository, wv::Uuid uuid,
                                const std::string& class_name);
  // FindByUuid on a connection of its own, closed again afterwards.
  virtual wv::Result FindByUuidOnOwnConnection(wv::Uuid uuid, const std::string& class_name);

  // Property readers: read one property of `object` into its field; the code is also
  // left in last_result. On failure the field keeps its value.
  wv::Result ReadAddress(wv::Handle object);
  wv::Result ReadName(wv::Handle object);
  wv::Result ReadClassName(wv::Handle object);
  wv::Result ReadAddressType(wv::Handle object);
  wv::Result ReadUuid(wv::Handle object);

  // Lookups: on found, object_handle is the first object of `result`, which the caller
  // releases after reading. Both repeat while the repository is busy.
  bool LookupByUuid(wv::Handle repository, const wv::Uuid& uuid, const std::string& class_name,
                    wv::ResultList& result);
  bool LookupByAddress(wv::Handle repository, const std::string& address,
                       const std::string& class_name, wv::ResultList& result);
  // The query for the object of `class_name` named `object_name` (repeated while the
  // repository is busy); on found the record holds its properties and class_name is
  // `class_name`. Not found leaves the query's code in last_result: 0 when the
  // repository has no such object, else the failure.
  bool FindByName(wv::Handle repository, const std::string& class_name,
                  const std::string& object_name);

  // Creates an object of `class_name` with a fresh uuid (or `given_uuid`), the name and
  // the label (each sent only when not empty). Leaves class_name, uuid and, on success,
  // name in the record. Answers the library's code; 29 when only a uuid unique to this
  // computer could be made.
  wv::Result Create(wv::Handle repository, const std::string& class_name,
                    const std::string& object_name, const std::string& label,
                    const wv::Uuid* given_uuid);
  // Write one property of the objects of the record's class with the record's uuid.
  bool SetStringProperty(wv::Handle repository, const std::string& property,
                         const std::string& value);
  bool SetIntegerProperty(wv::Handle repository, const std::string& property, std::int32_t value);
  // Look the object up again by uuid and class and read one text / uuid property.
  bool GetStringProperty(wv::Handle repository, const std::string& property, std::string* value);
  bool GetUuidProperty(wv::Handle repository, const std::string& property, wv::Uuid* value);
  // The address as handed to the agent manager: for address_type 4 without its first dot.
  std::string NormalizedAddress() const;
  // The child uuid of the last link (in result order) whose parent is this record and
  // whose child class is `child_class` (ignoring case). The query repeats while the
  // repository is busy; kUnknown leaves the failure's code in last_result (as does the
  // presence of the Unispace object and the managed system, on the host record).
  bool FindChildUuid(wv::Handle repository, const std::string& child_class, wv::Uuid* child);
  Presence FindChild(wv::Handle repository, const std::string& child_class, wv::Uuid* child);

  // On a host record: the host's "Unispace" object, read into `unispace`.
  bool FindUnispace(wv::Handle repository, ManagedObject* unispace);
  Presence UnispacePresence(wv::Handle repository, ManagedObject* unispace);
  // On a host record: the managed system under the host's Unispace object, read into
  // `system`. The existence test of a discovered server.
  bool FindManagedSystem(wv::Handle repository, ManagedSystem* system);
  Presence ManagedSystemPresence(wv::Handle repository, ManagedSystem* system);

  wv::Handle object_handle = 0;
  wv::Uuid uuid{};
  std::string address;
  std::int32_t address_type = 0;
  std::string class_name;
  std::string name;
  wv::Result last_result = 0;

 private:
  wv::Result ReadTextProperty(wv::Handle object, const char* property, std::string* field);
  bool Lookup(wv::Handle repository, const char* property, std::int32_t type, std::int32_t length,
              const void* value, const std::string& class_name, wv::ResultList& result);
  bool SetProperty(wv::Handle repository, std::int32_t criteria_capacity,
                   const std::string& property, std::int32_t type, std::int32_t length,
                   const void* value);
};

// Where UpdateLaunchParameters takes the launch value from: the agent adapts the
// agent manager's server description to this.
class LaunchValueSource {
 public:
  virtual ~LaunchValueSource() = default;
  // The server's launch value; *value starts at 0 and is used whatever this answers.
  virtual platform::HResult GetLaunchValue(std::int32_t* value) = 0;
};

// The record of a discovered server's object of class "Korvane".
class ManagedSystem : public ManagedObject {
 public:
  // 8 for handle 0 (no call); else stores the handle, reads the base properties and
  // the launch parameters, and answers the result of the last launch-parameter read.
  wv::Result Read(wv::Handle object) override;
  wv::Result FindByAddress(wv::Handle repository, const std::string& address,
                           const std::string& class_name) override;
  // Reads "Launch_WParam" and "Launch_LParam" of object_handle.
  wv::Result ReadLaunchParameters();

  // Creates the managed system under `host` (and the host's Unispace object when it
  // has none) and links it under the business view. True when it exists afterwards,
  // complete: a step that fails after its creation removes it again, and nothing is
  // made while the existence test cannot say whether it is there.
  bool CreateForHost(wv::Handle repository, ManagedObject& host);
  // Sets "severity" of the "Korvane" objects at the record's address from `status`.
  bool UpdateSeverity(wv::Handle repository, std::int32_t status);
  // Writes "Launch_WParam" (the address as a number) and "Launch_LParam" (the value
  // of `source`) of the "Korvane" objects at the record's address.
  bool UpdateLaunchParameters(wv::Handle repository, LaunchValueSource& source);
  // Removes the Inclusion objects whose child is the record's object, then the object.
  // True when the object's removal succeeded.
  bool Remove(wv::Handle repository);
  // Removes the Inclusion objects whose "child_uuid" is the record's uuid.
  bool RemoveInclusions(wv::Handle repository);

  std::int32_t launch_wparam = 0;
  std::int32_t launch_lparam = 0;
};

// The severity written for a server status.
std::int32_t SeverityForStatus(std::int32_t status);

// A containment link: an object of class "Inclusion".
class InclusionObject : public ManagedObject {
 public:
  InclusionObject() { class_name = kClassInclusion; }

  // Creates the link with a fresh uuid of its own (left in `uuid`). True if created.
  bool CreateInclusion(wv::Handle repository, const std::string& parent_class, wv::Uuid parent_uuid,
                       const std::string& child_class, wv::Uuid child_uuid);
  // CreateInclusion with the class names and uuids of the two records.
  bool Link(wv::Handle repository, const ManagedObject& parent, const ManagedObject& child);
};

// The record of the system's business view.
class BusinessViewObject : public ManagedObject {
 public:
  // Replaces legacy views, then finds the view by name or creates it. True when the
  // view was found or created.
  bool EnsureBusinessView(wv::Handle repository);
  // Creates the view with a fresh uuid. True when the repository created it.
  bool CreateBusinessView(wv::Handle repository);
  // Replaces every object of the legacy class by a view with the same uuid, then
  // removes the legacy class. False (the code in last_result) when the legacy class
  // could not be queried.
  bool MigrateLegacyBusinessViews(wv::Handle repository);
};

// The process's business view. Defined together with theConnection, constructed first.
extern BusinessViewObject theBusinessView;

// Reads the "uuid" property (type 10) of `object` into *uuid. False for handle 0.
bool ReadObjectUuid(wv::Handle object, wv::Uuid* uuid);

}  // namespace zep::repository
