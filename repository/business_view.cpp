// The system's business view: found by name, created when missing, and legacy views
// replaced under their own uuids.
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/trace_failure.h"

namespace zep::repository {

bool ReadObjectUuid(wv::Handle object, wv::Uuid* uuid) {
  if (object == 0) return false;
  std::int32_t type = 0;
  std::int32_t length = static_cast<std::int32_t>(uuid->size());
  const void* value = nullptr;
  std::uint8_t flag = 0;
  if (wv::WvGetProperty(object, "uuid", &type, &length, &value, &flag) != wv::kOk) return false;
  if (type != wv::kTypeUuid) return false;
  return wv::WvValueUuid(value, uuid->data()) == wv::kOk;
}

bool BusinessViewObject::EnsureBusinessView(wv::Handle repository) {
  // A repository without the legacy class answers its query with a failure, so only a
  // query still busy when the process stops tells that legacy views may be left, which
  // a new view would duplicate.
  if (!MigrateLegacyBusinessViews(repository) && wv::IsBusy(last_result)) {
    TraceFailure("Legacy business views could not be queried", last_result);
    return false;
  }
  if (FindByName(repository, kClassBusinessView, kBusinessViewName)) return true;
  // A view is created only when the repository said plainly that it has none: one the
  // lookup could not see would become a second one that never goes away. The next
  // start decides again.
  if (last_result != wv::kOk) {
    TraceFailure("The business view could not be looked up", last_result);
    return false;
  }
  return CreateBusinessView(repository);
}

bool BusinessViewObject::CreateBusinessView(wv::Handle repository) {
  last_result =
      Create(repository, kClassBusinessView, kBusinessViewName, kBusinessViewLabel, nullptr);
  return last_result == wv::kOk;
}

namespace {

// Adds the criterion that selects the objects of the legacy class.
wv::Result SelectLegacyClass(wv::CriteriaList& criteria) {
  return criteria.AddText("class_name", kClassLegacyBusinessView);
}

}  // namespace

bool BusinessViewObject::MigrateLegacyBusinessViews(wv::Handle repository) {
  wv::CriteriaList criteria;
  last_result = criteria.Create(1);
  if (last_result != wv::kOk) return false;
  SelectLegacyClass(criteria);
  wv::ResultList result;
  std::int32_t count = 0;
  const wv::Result queried = RetryWhileBusy([&] {
    return wv::WvQueryObjects(repository, kClassLegacyBusinessView, criteria.handle(), nullptr, 0,
                              result.address(), &count, 0, nullptr);
  });
  if (queried != wv::kOk) {
    last_result = queried;
    return false;
  }

  for (std::int32_t i = 0; i < count; ++i) {
    wv::Handle object = 0;
    wv::WvNextObject(result.handle(), &object, nullptr);
    wv::Uuid legacy_uuid{};
    if (!ReadObjectUuid(object, &legacy_uuid)) continue;
    // A selection of its own for each legacy object: adding every uuid to one shared
    // list would make each deletion after the first select nothing while its
    // replacement is still created, leaving two objects under one uuid.
    wv::CriteriaList selection;
    if (selection.Create(1) != wv::kOk) continue;
    SelectLegacyClass(selection);
    selection.AddUuid("uuid", legacy_uuid);
    std::int32_t deleted = 0;
    last_result =
        wv::WvDeleteObjects(repository, kClassLegacyBusinessView, selection.handle(), &deleted);
    selection.Free();
    last_result =
        Create(repository, kClassBusinessView, kBusinessViewName, kBusinessViewLabel, &legacy_uuid);
  }
  wv::WvDeleteClass(repository, kClassLegacyBusinessView);
  criteria.Free();
  result.Free();
  return true;
}

}  // namespace zep::repository
