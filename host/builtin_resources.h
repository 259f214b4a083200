// The program's resources (service name, registration script, type library) where
// executables carry no resource section; the platform uses its real resources where
// they exist and ignores the table.
#pragma once

namespace zep::host {

void InstallBuiltinResources();

}  // namespace zep::host
