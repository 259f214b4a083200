#include "agent/schema_removal.h"

#include "repository/connection.h"
#include "repository/records.h"
#include "repository/wv_api.h"

namespace zep::agent {

using repository::theConnection;

namespace {

constexpr char kPopupMenuClass[] = "Popup_Menu";
constexpr char kMethodClass[] = "Method";
constexpr char kLaunchZep[] = "Launch_ZEP";
constexpr char kLaunchTavixDmi[] = "Launch_Tavix_DMI";

// The steps that abandon the rest of their sequence at the first failing call throw
// the library's code and catch it at the end of the step.
struct ReturnCode {
  wv::Result code;
};

void Check(wv::Result result) {
  if (result != wv::kOk) throw ReturnCode{result};
}

// Deletes the objects of `target_class` whose `property` is `value`; a list that cannot
// be made or filled skips the deletion.
void DeleteWhere(wv::Handle repository, const char* target_class, const char* property,
                 const char* value) {
  wv::CriteriaList criteria;
  if (criteria.Create(1) != wv::kOk) return;
  if (criteria.AddText(property, value) != wv::kOk) return;
  std::int32_t count = 0;
  wv::WvDeleteObjects(repository, target_class, criteria.handle(), &count);
}

}  // namespace

bool RemoveSchema(int flag) {
  if (theConnection.Connect() != wv::kOk) return false;
  const wv::Handle repository = theConnection.repository_handle;
  // Links before the objects they point to, objects before their class.
  RemoveInclusionsOfClass(repository, repository::kClassManagedSystem);
  RemoveObjectsOfClass(repository, repository::kClassManagedSystem);
  RemoveObjectsOfClass(repository, repository::kClassLegacyBusinessView);
  if (flag == 1) RemoveOwnBusinessView(repository);
  RemoveClass(repository, repository::kClassManagedSystem);
  RemovePopupMenu(repository);
  RemoveLaunchMethods(repository);
  theConnection.Disconnect(true);
  return true;
}

void RemoveInclusionsOfClass(wv::Handle repository, const char* class_name) {
  DeleteWhere(repository, repository::kClassInclusion, "child_class", class_name);
}

void RemoveObjectsOfClass(wv::Handle repository, const char* class_name) {
  DeleteWhere(repository, class_name, "class_name", class_name);
}

void RemoveOwnBusinessView(wv::Handle repository) {
  // Other business views of the repository are not ours to remove.
  wv::CriteriaList criteria;
  if (criteria.Create(2) != wv::kOk) return;
  if (criteria.AddText("class_name", repository::kClassBusinessView) != wv::kOk) return;
  if (criteria.AddText("name", repository::kBusinessViewName) != wv::kOk) return;
  std::int32_t count = 0;
  wv::WvDeleteObjects(repository, repository::kClassBusinessView, criteria.handle(), &count);
}

bool RemoveClass(wv::Handle repository, const char* class_name) {
  return wv::WvDeleteClass(repository, class_name) == wv::kOk;
}

bool RemovePopupMenu(wv::Handle repository) {
  wv::CriteriaList criteria;
  try {
    Check(criteria.Create(1));
    Check(criteria.AddText("name", repository::kClassManagedSystem));
    std::int32_t count = 0;
    Check(wv::WvDeleteObjects(repository, kPopupMenuClass, criteria.handle(), &count));
    return true;
  } catch (const ReturnCode&) {
    return false;
  }
}

bool RemoveLaunchMethods(wv::Handle repository) {
  wv::CriteriaList criteria;
  try {
    Check(criteria.Create(1));
    Check(criteria.AddText("name", kLaunchZep));
    std::int32_t count = 0;
    Check(wv::WvDeleteObjects(repository, kMethodClass, criteria.handle(), &count));
    wv::WvCriteriaClear(criteria.handle());
    Check(criteria.AddText("name", kLaunchTavixDmi));
    Check(wv::WvDeleteObjects(repository, kMethodClass, criteria.handle(), &count));
    return true;
  } catch (const ReturnCode&) {
    return false;
  }
}

}  // namespace zep::agent
