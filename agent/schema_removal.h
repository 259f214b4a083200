// Removal of what belongs to the system from the repository, for reconfiguration
// (flag 0) and uninstallation (flag 1). Runs from the command line with the service
// stopped; opens and closes theConnection itself.
#pragma once

#include "repository/wv_library.h"

namespace zep::agent {

// True when the repository connection could be opened.
bool RemoveSchema(int flag);

// The steps, each with the repository handle.
void RemoveInclusionsOfClass(wv::Handle repository, const char* class_name);
void RemoveObjectsOfClass(wv::Handle repository, const char* class_name);
// Only the system's own business view ("KOA_Business_View" of class "BusinessView").
void RemoveOwnBusinessView(wv::Handle repository);
bool RemoveClass(wv::Handle repository, const char* class_name);
bool RemovePopupMenu(wv::Handle repository);
bool RemoveLaunchMethods(wv::Handle repository);

}  // namespace zep::agent
