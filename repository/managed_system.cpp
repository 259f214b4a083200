// The managed system of a host: the existence test, its creation under the host, and
// its updates and removal.
#include "repository/records.h"
#include "repository/trace_failure.h"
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

wv::Uuid UnispaceUuidFor(const wv::Uuid& host) {
  // Any fixed mask will do; the version and variant bits set below keep the result
  // apart from every uuid UuidCreate makes.
  static constexpr wv::Uuid kMask = {0x5A, 0x45, 0x50, 0x55, 0x6E, 0x69, 0x73, 0x70,
                                     0x61, 0x63, 0x65, 0x2D, 0x4B, 0x4F, 0x41, 0x21};
  wv::Uuid derived{};
  for (std::size_t i = 0; i < derived.size(); ++i) derived[i] = host[i] ^ kMask[i];
  derived[7] = static_cast<std::uint8_t>((derived[7] & 0x0F) | 0x80);  // version 8
  derived[8] = static_cast<std::uint8_t>((derived[8] & 0x3F) | 0x80);  // RFC variant
  return derived;
}

bool ManagedObject::FindUnispace(wv::Handle repository, ManagedObject* unispace) {
  return UnispacePresence(repository, unispace) == Presence::kPresent;
}

Presence ManagedObject::UnispacePresence(wv::Handle repository, ManagedObject* unispace) {
  wv::Uuid child{};
  const Presence presence = FindChild(repository, kClassUnispace, &child);
  if (presence == Presence::kPresent) ReadLinkedChild(repository, child, kClassUnispace, unispace);
  return presence;
}

bool ManagedObject::FindManagedSystem(wv::Handle repository, ManagedSystem* system) {
  return ManagedSystemPresence(repository, system) == Presence::kPresent;
}

Presence ManagedObject::ManagedSystemPresence(wv::Handle repository, ManagedSystem* system) {
  ManagedObject unispace;
  const Presence under_host = FindChild(repository, kClassUnispace, &unispace.uuid);
  if (under_host != Presence::kPresent) return under_host;
  wv::Uuid child{};
  const Presence under_unispace = unispace.FindChild(repository, kClassManagedSystem, &child);
  if (under_unispace == Presence::kPresent)
    ReadLinkedChild(repository, child, kClassManagedSystem, system);
  if (under_unispace == Presence::kUnknown) last_result = unispace.last_result;
  return under_unispace;
}

namespace {

// The host's Unispace object when it has none linked: the one an earlier run made
// under the derived uuid and did not link yet, else a new one. Then the link from the
// host. False when either fails; a Unispace object made here is removed again then.
bool MakeUnispace(wv::Handle repository, ManagedObject& host, const std::string& host_name,
                  const std::string& host_label, ManagedObject* unispace) {
  const wv::Uuid derived = UnispaceUuidFor(host.uuid);
  bool made = false;
  wv::ResultList earlier;
  if (unispace->LookupByUuid(repository, derived, kClassUnispace, earlier)) {
    earlier.Free();
    unispace->uuid = derived;
    unispace->class_name = kClassUnispace;
    unispace->name = host_name;
  } else {
    earlier.Free();
    if (unispace->Create(repository, kClassUnispace, host_name, host_label, &derived) != wv::kOk) {
      TraceFailure("No Unispace object could be made for the host", unispace->last_result,
                   host.address.c_str());
      return false;
    }
    made = true;
  }
  InclusionObject link;
  if (link.Link(repository, host, *unispace)) return true;
  TraceFailure("The Unispace object could not be linked under the host", link.last_result,
               host.address.c_str());
  if (made) DeleteByUuid(repository, kClassUnispace, "uuid", unispace->uuid);
  return false;
}

}  // namespace

bool ManagedSystem::CreateForHost(wv::Handle repository, ManagedObject& host) {
  switch (host.ManagedSystemPresence(repository, this)) {
    case Presence::kPresent:
      return true;
    case Presence::kUnknown:
      TraceFailure("The managed system could not be looked for; nothing made", host.last_result,
                   host.address.c_str());
      return false;
    case Presence::kAbsent:
      break;
  }

  // Each read looks the host up again: the host must still be there and complete.
  std::string host_label;
  std::string host_class;
  std::string host_name;
  wv::Uuid host_uuid{};
  if (!host.GetStringProperty(repository, "label", &host_label)) return false;
  if (!host.GetStringProperty(repository, "class_name", &host_class)) return false;
  if (!host.GetStringProperty(repository, "name", &host_name)) return false;
  if (!host.GetUuidProperty(repository, "uuid", &host_uuid)) return false;

  // The Unispace object comes first and is linked before the managed system exists, so
  // every managed system hangs under one: the existence test finds it through that
  // link, whatever the host's name.
  ManagedObject unispace;
  switch (host.UnispacePresence(repository, &unispace)) {
    case Presence::kPresent:
      break;
    case Presence::kUnknown:
      TraceFailure("The host's Unispace object could not be looked for; nothing made",
                   host.last_result, host.address.c_str());
      return false;
    case Presence::kAbsent:
      if (!MakeUnispace(repository, host, host_name, host_label, &unispace)) return false;
      break;
  }

  const std::string prefix = std::string(kManagedSystemPrefix) + "_";
  if (Create(repository, kClassManagedSystem, prefix + host_name, prefix + host_label, nullptr) !=
      wv::kOk) {
    return false;
  }
  // Complete or not there at all: a managed system without its address or a link
  // would never be updated or found, so it goes again and the next event makes it anew.
  address = host.NormalizedAddress();
  const char* failed = nullptr;
  wv::Result code = wv::kOk;
  InclusionObject unispace_link;
  InclusionObject view_link;
  if (!SetStringProperty(repository, "address", address)) {
    failed = "The address of the new managed system could not be written";
    code = last_result;
  } else if (!unispace_link.Link(repository, unispace, *this)) {
    failed = "The new managed system could not be linked under the Unispace object";
    code = unispace_link.last_result;
  } else if (!view_link.Link(repository, theBusinessView, *this)) {
    failed = "The new managed system could not be linked under the business view";
    code = view_link.last_result;
  } else if (!view_link.SetIntegerProperty(repository, "child_sequence_no", 1)) {
    failed = "The business view link of the new managed system could not be numbered";
    code = view_link.last_result;
  }
  if (failed == nullptr) return true;
  TraceFailure(failed, code, address.c_str());
  Remove(repository);
  name.clear();
  return false;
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
