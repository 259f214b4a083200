// Creating objects and links, writing and reading single properties, and finding a
// record's children through its links.
#include <algorithm>
#include <array>

#include "platform/env.h"
#include "platform/kernel.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/value_text.h"

namespace zep::repository {

namespace {

// Room for the library's explanation of a failed creation.
constexpr std::int32_t kDetailBufferSize = 1024;

// A fresh uuid into *uuid; false when it is unique only to this computer.
bool MakeUuid(wv::Uuid* uuid) {
  return platform::Env::Current().uuids->Create(uuid->data()) != platform::kRpcSUuidLocalOnlyStatus;
}

}  // namespace

// The record takes the class name and the uuid before the library is asked, so after a failure
// they may name an object that does not exist. CreateForHost relies on the uuid staying here after
// a success: when a later step fails, Remove deletes the links and the object by it.
wv::Result ManagedObject::Create(wv::Handle repository, const std::string& class_name,
                                 const std::string& object_name, const std::string& label,
                                 const wv::Uuid* given_uuid) {
  wv::ValueList values;
  last_result = values.Create(3);
  if (last_result != wv::kOk) return last_result;
  this->class_name = class_name;
  // A given uuid is taken as it stands. MakeUnispace passes the one derived from the host, under
  // which a later run can look the object up.
  if (given_uuid != nullptr) {
    uuid = *given_uuid;
  } else if (!MakeUuid(&uuid)) {
    // Nothing is sent: an object under a uuid that may repeat elsewhere would be worse.
    last_result = wv::kCreateDetail;
    return last_result;
  }
  values.AddUuid("uuid", uuid);
  // An empty name or label is left out rather than sent as empty text, so the list holds between
  // one and three values.
  if (!object_name.empty()) values.AddText("name", object_name);
  if (!label.empty()) values.AddText("label", label);
  last_result = wv::WvCreateObject(repository, this->class_name.c_str(), values.handle());
  if (last_result == wv::kCreateDetail) {
    std::array<char, kDetailBufferSize> detail{};
    std::int32_t detail_code = 0;
    // The fetch's own answer decides: after a creation that answered 29, a fetch answering 5 makes
    // 5 the result, and one answering 0 leaves 29. The text and detail_code do not affect it.
    const wv::Result fetched =
        wv::WvFetchDetail(repository, detail.data(), kDetailBufferSize, &detail_code);
    // The detail's code replaces 29, but a detail fetched without complaint must not
    // turn the failed creation into a success.
    if (fetched != wv::kOk) last_result = fetched;
  }
  if (last_result == wv::kOk) name = object_name;
  return last_result;
}

// Both setters end here: one new value, one criterion on the record's uuid, one update. The
// record's uuid and class_name must therefore be set beforehand. The library's code alone decides
// the answer; count is not looked at.
bool ManagedObject::SetProperty(wv::Handle repository, std::int32_t criteria_capacity,
                                const std::string& property, std::int32_t type, std::int32_t length,
                                const void* value) {
  // The class name is passed as it stands, at any length.
  wv::ValueList values;
  last_result = values.Create(1);
  if (last_result != wv::kOk) return false;
  wv::CriteriaList criteria;
  last_result = criteria.Create(criteria_capacity);
  if (last_result != wv::kOk) return false;
  values.Add(property.c_str(), type, length, value);
  criteria.AddUuid("uuid", uuid);
  std::int32_t count = 0;
  last_result = wv::WvUpdateObjects(repository, class_name.c_str(), criteria.handle(),
                                    values.handle(), &count);
  criteria.Free();
  values.Free();
  return last_result == wv::kOk;
}

bool ManagedObject::SetStringProperty(wv::Handle repository, const std::string& property,
                                      const std::string& value) {
  // The length leaves out the terminating zero: "SRV01" is sent with length 5.
  return SetProperty(repository, 3, property, wv::kTypeText,
                     static_cast<std::int32_t>(value.size()), value.c_str());
}

bool ManagedObject::SetIntegerProperty(wv::Handle repository, const std::string& property,
                                       std::int32_t value) {
  // The address of the parameter is good enough, because SetProperty sends the update before it
  // returns.
  return SetProperty(repository, 1, property, wv::kTypeInteger,
                     static_cast<std::int32_t>(sizeof(value)), &value);
}

bool ManagedObject::GetStringProperty(wv::Handle repository, const std::string& property,
                                      std::string* value) {
  // Declared out here because object_handle is only good while this list lives; the reads below
  // depend on it.
  wv::ResultList result;
  // The lookup replaces object_handle. When the query matches nothing, this answers false with
  // last_result at kOk, so false does not promise a failure code.
  if (!LookupByUuid(repository, uuid, class_name, result)) return false;
  std::int32_t type = 0;
  std::int32_t length = kTextReadLength;
  const void* handle = nullptr;
  std::uint8_t flag = 0;
  last_result = wv::WvGetProperty(object_handle, property.c_str(), &type, &length, &handle, &flag);
  // A property of another type is refused too, and last_result is kOk in that case.
  if (last_result != wv::kOk || type != wv::kTypeText) return false;
  // Converted into a local first, so the caller's text stays as it was when the conversion fails.
  std::string text = CopyValueText(handle, length, &last_result);
  if (last_result != wv::kOk) return false;
  *value = std::move(text);
  return true;
}

bool ManagedObject::GetUuidProperty(wv::Handle repository, const std::string& property,
                                    wv::Uuid* value) {
  wv::ResultList result;
  if (!LookupByUuid(repository, uuid, class_name, result)) return false;
  std::int32_t type = 0;
  std::int32_t length = static_cast<std::int32_t>(value->size());
  const void* handle = nullptr;
  std::uint8_t flag = 0;
  last_result = wv::WvGetProperty(object_handle, property.c_str(), &type, &length, &handle, &flag);
  if (last_result != wv::kOk || type != wv::kTypeUuid) return false;
  wv::Uuid copied{};
  last_result = wv::WvValueUuid(handle, copied.data());
  if (last_result != wv::kOk) return false;
  *value = copied;
  return true;
}

std::string ManagedObject::NormalizedAddress() const {
  if (address_type != kDottedAddressType) return address;
  // Only the first dot goes: with type 4, "12.345" becomes "12345" and "1.2.3" becomes "12.3". A
  // dot at the very end works too, as substr at the text's size gives an empty string.
  const std::size_t dot = address.find('.');
  if (dot == std::string::npos) return address;
  return address.substr(0, dot) + address.substr(dot + 1);
}

bool ManagedObject::FindChildUuid(wv::Handle repository, const std::string& child_class,
                                  wv::Uuid* child) {
  // kAbsent and kUnknown both become false here. Code that creates something when no child is
  // found needs FindChild itself to tell them apart.
  return FindChild(repository, child_class, child) == Presence::kPresent;
}

// The query selects by parent only; the class is compared row by row below, and the uuid is taken
// from the result's child_uuid column. The walk goes on after a match, so a later link of the same
// class overwrites an earlier one. *child is written only on a match.
Presence ManagedObject::FindChild(wv::Handle repository, const std::string& child_class,
                                  wv::Uuid* child) {
  wv::CriteriaList criteria;
  // Not kAbsent: CreateForHost creates on kAbsent, and here nothing has been asked yet.
  if ((last_result = criteria.Create(2)) != wv::kOk) return Presence::kUnknown;
  criteria.AddUuid("parent_uuid", uuid);
  wv::ResultList result;
  std::int32_t count = 0;
  std::int32_t unused = 0;
  // Waits while busy like the other lookups: a busy answer taken for "no child" would
  // have the caller create a second one.
  const wv::Result queried = RetryWhileBusy([&] {
    return wv::WvQueryObjects(repository, kClassInclusion, criteria.handle(), kInclusionColumns, 0,
                              result.address(), &count, 0, &unused);
  });
  bool found = false;
  if (queried == wv::kOk) {
    for (std::int32_t step = 0; step < count; ++step) {
      wv::Handle link = 0;
      // Starts at -1 so that a step which reports no row fails the range check below instead of
      // reading row 0.
      std::int32_t row = -1;
      const wv::Result next = wv::WvNextObject(result.handle(), &link, &row);
      if (next == wv::kEndOfList) break;
      // kRowAlt is accepted like kOk. Any other code skips this step only, and the loop still ends
      // after count steps.
      if (next != wv::kOk && next != wv::kRowAlt) continue;

      std::int32_t type = 0;
      std::int32_t length = kTextReadLength;
      const void* value = nullptr;
      std::uint8_t flag = 0;
      if (wv::WvGetProperty(link, "child_class", &type, &length, &value, &flag) != wv::kOk)
        continue;
      if (platform::CompareNoCase(ValueTextInPlace(value, length).c_str(), child_class.c_str()) !=
          0) {
        continue;
      }

      std::int32_t column_type = 0;
      std::int32_t column_length = 0;
      std::int32_t rows = 0;
      const std::uint8_t* values = nullptr;
      const std::uint8_t* nulls = nullptr;
      // The call's code is not examined. The null pointers and the zero row count set above make
      // the check below reject a call that fills in nothing.
      wv::WvColumnValues(result.handle(), "child_uuid", &column_type, &column_length, &values,
                         &nulls, &rows);
      // Only a row inside the column, with room for a whole uuid, is read.
      if (values == nullptr || nulls == nullptr || row < 0 || row >= rows ||
          column_length < static_cast<std::int32_t>(child->size())) {
        continue;
      }
      // A null child uuid ends the whole walk, unlike the skips above; a child found in an earlier
      // row still stands.
      if (nulls[row] != 0) break;
      // Cells lie one after another: with a column length of 16, row 2 covers bytes 32 to 47.
      const std::uint8_t* cell = values + static_cast<std::size_t>(row) * column_length;
      std::copy(cell, cell + child->size(), child->begin());
      found = true;
    }
  }
  result.Free();
  criteria.Free();
  // Only this path stores a failure code from the query; after kPresent or kAbsent last_result is
  // still the kOk of the criteria.
  if (queried != wv::kOk) {
    last_result = queried;
    return Presence::kUnknown;
  }
  return found ? Presence::kPresent : Presence::kAbsent;
}

bool InclusionObject::CreateInclusion(wv::Handle repository, const std::string& parent_class,
                                      wv::Uuid parent_uuid, const std::string& child_class,
                                      wv::Uuid child_uuid) {
  wv::ValueList values;
  last_result = values.Create(5);
  if (last_result != wv::kOk) return false;
  if (!MakeUuid(&uuid)) return false;
  // Stops at the first value that cannot be added and leaves its code in last_result, so no link
  // is created with a field missing and the final test still answers false.
  const auto added = [&] {
    if ((last_result = values.AddUuid("uuid", uuid)) != wv::kOk) return false;
    if ((last_result = values.AddUuid("parent_uuid", parent_uuid)) != wv::kOk) return false;
    if ((last_result = values.AddUuid("child_uuid", child_uuid)) != wv::kOk) return false;
    if ((last_result = values.AddText("parent_class", parent_class)) != wv::kOk) return false;
    return (last_result = values.AddText("child_class", child_class)) == wv::kOk;
  };
  if (added()) last_result = wv::WvCreateObject(repository, kClassInclusion, values.handle());
  values.Free();
  return last_result == wv::kOk;
}

bool InclusionObject::Link(wv::Handle repository, const ManagedObject& parent,
                           const ManagedObject& child) {
  // Both records need class_name and uuid filled in. The parent's uuid and the child's class
  // written here are what FindChild later searches by.
  return CreateInclusion(repository, parent.class_name, parent.uuid, child.class_name, child.uuid);
}

}  // namespace zep::repository
