// The managed system of a host: the existence test, its creation under the host, and
// its updates and removal.
#include "repository/records.h"
#include "support/address.h"

namespace zep::repository {

namespace {

// Reads the child found through a link into `record`. The identity comes from the link
// first, so a read that stops early cannot leave a record that would link under a
// zero uuid; a complete read finds the same values.
void ReadLinkedChild(wv::Handle repository, const wv::Uuid& child, const char* class_name,
                     ManagedObject* record) {
  record->uuid = child;
  record->class_name = class_name;
  record->FindByUuid(repository, child, class_name);
}

}  // namespace

bool ManagedObject::FindUnispace(wv::Handle repository, ManagedObject* unispace) {
  wv::Uuid child{};
  if (!FindChildUuid(repository, kClassUnispace, &child)) return false;
  ReadLinkedChild(repository, child, kClassUnispace, unispace);
  return true;
}

bool ManagedObject::FindManagedSystem(wv::Handle repository, ManagedSystem* system) {
  ManagedObject unispace;
  if (!FindChildUuid(repository, kClassUnispace, &unispace.uuid)) return false;
  wv::Uuid child{};
  if (!unispace.FindChildUuid(repository, kClassManagedSystem, &child)) return false;
  ReadLinkedChild(repository, child, kClassManagedSystem, system);
  return true;
}

bool ManagedSystem::CreateForHost(wv::Handle repository, ManagedObject& host) {
  if (host.FindManagedSystem(repository, this)) return true;

  // Each read looks the host up again: the host must still be there and complete.
  std::string host_label;
  std::string host_class;
  std::string host_name;
  wv::Uuid host_uuid{};
  if (!host.GetStringProperty(repository, "label", &host_label)) return false;
  if (!host.GetStringProperty(repository, "class_name", &host_class)) return false;
  if (!host.GetStringProperty(repository, "name", &host_name)) return false;
  if (!host.GetUuidProperty(repository, "uuid", &host_uuid)) return false;

  ManagedObject unispace;
  if (!host.FindUnispace(repository, &unispace)) {
    if (unispace.Create(repository, kClassUnispace, host_name, host_label, nullptr) == wv::kOk) {
      InclusionObject link;
      link.Link(repository, host, unispace);
    }
  }

  const std::string prefix = std::string(kManagedSystemPrefix) + "_";
  if (Create(repository, kClassManagedSystem, prefix + host_name, prefix + host_label, nullptr) !=
      wv::kOk) {
    return false;
  }
  address = host.NormalizedAddress();
  SetStringProperty(repository, "address", address);

  if (!unispace.name.empty() && !name.empty()) {
    InclusionObject link;
    link.Link(repository, unispace, *this);
  }
  InclusionObject view_link;
  view_link.Link(repository, theBusinessView, *this);
  view_link.SetIntegerProperty(repository, "child_sequence_no", 1);
  return true;
}

std::int32_t SeverityForStatus(std::int32_t status) {
  switch (status) {
    case 2:
      // A server that reported a status must not keep a stale severity.
      return 1;
    case 3:
      return 0;
    case 4:
      return 2;
    case 5:
      return 5;
    case 6:
      return 6;
    default:
      return 9;
  }
}

namespace {

struct IntegerValue {
  const char* property;
  const std::int32_t* value;
};

// Writes the integer values to the "Korvane" objects whose "address" is `address`.
bool UpdateAtAddress(wv::Handle repository, const std::string& address,
                     std::initializer_list<IntegerValue> assignments, wv::Result* last_result) {
  wv::ValueList values;
  *last_result = values.Create(2);
  if (*last_result != wv::kOk) return false;
  wv::CriteriaList criteria;
  *last_result = criteria.Create(1);
  if (*last_result != wv::kOk) return false;
  criteria.AddText("address", address);
  for (const IntegerValue& assignment : assignments) {
    values.AddInteger(assignment.property, assignment.value);
  }
  std::int32_t count = 0;
  *last_result = wv::WvUpdateObjects(repository, kClassManagedSystem, criteria.handle(),
                                     values.handle(), &count);
  criteria.Free();
  values.Free();
  return *last_result == wv::kOk;
}

// Deletes the objects of `class_name` whose `property` (a uuid) is `uuid`.
bool DeleteByUuid(wv::Handle repository, const char* class_name, const char* property,
                  const wv::Uuid& uuid) {
  wv::CriteriaList criteria;
  if (criteria.Create(1) != wv::kOk) return false;
  criteria.AddUuid(property, uuid);
  std::int32_t count = 0;
  const wv::Result deleted = wv::WvDeleteObjects(repository, class_name, criteria.handle(), &count);
  criteria.Free();
  return deleted == wv::kOk;
}

}  // namespace

bool ManagedSystem::UpdateSeverity(wv::Handle repository, std::int32_t status) {
  const std::int32_t severity = SeverityForStatus(status);
  return UpdateAtAddress(repository, address, {{"severity", &severity}}, &last_result);
}

bool ManagedSystem::UpdateLaunchParameters(wv::Handle repository, LaunchValueSource& source) {
  std::int32_t launch_value = 0;
  source.GetLaunchValue(&launch_value);
  const auto number = static_cast<std::int32_t>(support::AddressFromText(address.c_str()));
  return UpdateAtAddress(repository, address,
                         {{"Launch_WParam", &number}, {"Launch_LParam", &launch_value}},
                         &last_result);
}

bool ManagedSystem::Remove(wv::Handle repository) {
  // The links first, so none is left pointing at a removed object.
  RemoveInclusions(repository);
  return DeleteByUuid(repository, kClassManagedSystem, "uuid", uuid);
}

bool ManagedSystem::RemoveInclusions(wv::Handle repository) {
  return DeleteByUuid(repository, kClassInclusion, "child_uuid", uuid);
}

}  // namespace zep::repository
