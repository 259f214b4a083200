// Reading records and finding objects by uuid, address or name.
#include "repository/records.h"

#include "repository/connection.h"
#include "repository/value_text.h"

namespace zep::repository {

// The field is assigned only after the property was read, so a missing property leaves the earlier
// text in place. kTextReadLength is just the starting value of length, which the library receives
// by address.
wv::Result ManagedObject::ReadTextProperty(wv::Handle object, const char* property,
                                           std::string* field) {
  std::int32_t type = 0;
  std::int32_t length = kTextReadLength;
  const void* value = nullptr;
  std::uint8_t flag = 0;
  last_result = wv::WvGetProperty(object, property, &type, &length, &value, &flag);
  if (last_result == wv::kOk) *field = CopyValueText(value, length, nullptr);
  return last_result;
}

wv::Result ManagedObject::ReadAddress(wv::Handle object) {
  return ReadTextProperty(object, "address", &address);
}

wv::Result ManagedObject::ReadName(wv::Handle object) {
  return ReadTextProperty(object, "name", &name);
}

wv::Result ManagedObject::ReadClassName(wv::Handle object) {
  return ReadTextProperty(object, "class_name", &class_name);
}

wv::Result ManagedObject::ReadAddressType(wv::Handle object) {
  std::int32_t type = 0;
  std::int32_t length = sizeof(std::int32_t);
  const void* value = nullptr;
  std::uint8_t flag = 0;
  last_result = wv::WvGetProperty(object, "address_type", &type, &length, &value, &flag);
  if (last_result == wv::kOk) wv::WvValueInt(value, &address_type);
  return last_result;
}

wv::Result ManagedObject::ReadUuid(wv::Handle object) {
  std::int32_t type = 0;
  std::int32_t length = static_cast<std::int32_t>(uuid.size());
  const void* value = nullptr;
  std::uint8_t flag = 0;
  last_result = wv::WvGetProperty(object, "uuid", &type, &length, &value, &flag);
  if (last_result == wv::kOk) wv::WvValueUuid(value, uuid.data());
  return last_result;
}

wv::Result ManagedObject::Read(wv::Handle object) {
  // An object without an address reads like one with an address.
  ReadAddress(object);
  // The uuid and the class name are read last, so a failure here or at the address type leaves
  // both as they were. ReadLinkedChild counts on that when it sets them before the read.
  if (ReadName(object) != wv::kOk) return last_result;
  if (ReadAddressType(object) != wv::kOk) return last_result;
  if (ReadUuid(object) != wv::kOk) return last_result;
  return ReadClassName(object);
}

// Shared by the lookups by uuid and by address. False covers a failed query as well as an empty
// result; after an empty one last_result is kOk, which is how the two differ. On true the caller
// must keep result alive while it reads object_handle.
bool ManagedObject::Lookup(wv::Handle repository, const char* property, std::int32_t type,
                           std::int32_t length, const void* value, const std::string& class_name,
                           wv::ResultList& result) {
  wv::CriteriaList criteria;
  if (criteria.Create(2) != wv::kOk) return false;
  last_result = criteria.Add(property, type, length, value);
  if (last_result != wv::kOk) return false;
  std::int32_t count = 0;
  last_result = RetryWhileBusy([&] {
    return wv::WvQueryObjects(repository, class_name.c_str(), criteria.handle(), nullptr, 0,
                              result.address(), &count, 0, nullptr);
  });
  if (last_result != wv::kOk || count < 1) return false;
  // The object may have gone between the count and the step: the handle of an earlier
  // lookup, whose result list is gone, must not be read as if it were this one.
  object_handle = 0;
  wv::WvNextObject(result.handle(), &object_handle, nullptr);
  // The handle decides, not the step's code: it was cleared above, so a nonzero value can only
  // come from this step.
  return object_handle != 0;
}

bool ManagedObject::LookupByUuid(wv::Handle repository, const wv::Uuid& uuid,
                                 const std::string& class_name, wv::ResultList& result) {
  const wv::Uuid wanted = uuid;  // the lookup may be given the record's own uuid
  return Lookup(repository, "uuid", wv::kTypeUuid, static_cast<std::int32_t>(wanted.size()),
                wanted.data(), class_name, result);
}

bool ManagedObject::LookupByAddress(wv::Handle repository, const std::string& address,
                                    const std::string& class_name, wv::ResultList& result) {
  return Lookup(repository, "address", wv::kTypeText, static_cast<std::int32_t>(address.size()),
                address.c_str(), class_name, result);
}

// The uuid comes by value because Read overwrites the record's own, which a caller may have
// passed.
wv::Result ManagedObject::FindByUuid(wv::Handle repository, wv::Uuid uuid,
                                     const std::string& class_name) {
  wv::ResultList result;
  // The 3 is only returned; last_result keeps the code of the lookup, kOk when the query simply
  // matched nothing.
  if (!LookupByUuid(repository, uuid, class_name, result)) return kNoObjectFound;
  // Read is virtual: on a ManagedSystem this also stores the handle and reads the launch
  // parameters.
  Read(object_handle);
  result.Free();
  return last_result;
}

wv::Result ManagedObject::FindByAddress(wv::Handle repository, const std::string& address,
                                        const std::string& class_name) {
  wv::ResultList result;
  if (!LookupByAddress(repository, address, class_name, result)) return kNoObjectFound;
  if (last_result == wv::kOk) Read(object_handle);
  result.Free();
  return last_result;
}

wv::Result ManagedObject::FindByUuidOnOwnConnection(wv::Uuid uuid, const std::string& class_name) {
  RepositoryConnection own;
  last_result = own.Connect();
  if (last_result != wv::kOk) return last_result;  // nothing was opened, nothing to close
  // The qualified name bypasses any override of FindByUuid, but the Read inside it still follows
  // the record's type. The result is stored before the connection closes, so closing does not
  // alter it. object_handle must not be used afterwards.
  last_result = ManagedObject::FindByUuid(own.repository_handle, uuid, class_name);
  own.Disconnect(false);
  return last_result;
}

bool ManagedObject::FindByName(wv::Handle repository, const std::string& class_name,
                               const std::string& object_name) {
  // Copied because the caller may pass the record's own class_name, which Read overwrites before
  // the name is assigned again below.
  const std::string wanted_class = class_name;
  wv::CriteriaList criteria;
  last_result = criteria.Create(1);
  if (last_result != wv::kOk) return false;
  last_result = criteria.AddText("name", object_name);
  // From here on a failure does not return early but falls through to the end, where both lists
  // are freed.
  wv::ResultList result;
  std::int32_t count = 0;
  if (last_result == wv::kOk) {
    // A busy answer taken for "none" would have the caller make a second object.
    last_result = RetryWhileBusy([&] {
      return wv::WvQueryObjects(repository, wanted_class.c_str(), criteria.handle(), nullptr, 0,
                                result.address(), &count, 0, nullptr);
    });
  }
  // Settled before Read replaces last_result: the answer needs both a listed object and a read
  // that succeeded.
  const bool listed = last_result == wv::kOk && count >= 1;
  if (listed) {
    // Stays 0 if the step yields nothing; a ManagedSystem record then answers kNoObjectHandle.
    wv::Handle object = 0;
    wv::WvNextObject(result.handle(), &object, nullptr);
    last_result = Read(object);
    // Set even when Read stopped early, so the record carries the class that was searched.
    this->class_name = wanted_class;
  }
  criteria.Free();
  result.Free();
  return listed && last_result == wv::kOk;
}

wv::Result ManagedSystem::Read(wv::Handle object) {
  if (object == 0) {
    last_result = kNoObjectHandle;
    return last_result;
  }
  // Stored first, because ReadLaunchParameters takes its object from object_handle and not from an
  // argument.
  object_handle = object;
  // The code of the base read is overwritten by the launch parameter reads, so a kOk from this
  // method speaks only for the last of them.
  ManagedObject::Read(object);
  return ReadLaunchParameters();
}

wv::Result ManagedSystem::FindByAddress(wv::Handle repository, const std::string& address,
                                        const std::string& class_name) {
  // Only forwards; the base method still ends in ManagedSystem::Read through the virtual call.
  return ManagedObject::FindByAddress(repository, address, class_name);
}

// The two reads are independent: the second runs even if the first failed, and its code is the one
// returned. A property that cannot be read leaves its field unchanged, which is 0 in a fresh
// record.
wv::Result ManagedSystem::ReadLaunchParameters() {
  const void* value = nullptr;
  std::uint8_t flag = 0;
  last_result = wv::WvGetProperty(object_handle, "Launch_WParam", nullptr, nullptr, &value, &flag);
  if (last_result == wv::kOk) wv::WvValueInt(value, &launch_wparam);
  // Cleared so that the first property's value cannot be mistaken for the second's.
  value = nullptr;
  last_result = wv::WvGetProperty(object_handle, "Launch_LParam", nullptr, nullptr, &value, &flag);
  if (last_result == wv::kOk) wv::WvValueInt(value, &launch_lparam);
  return last_result;
}

}  // namespace zep::repository
