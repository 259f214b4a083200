// agentmgr-register: registers the stand-in agent manager that lies beside this tool
// as the in-process server of its class, or removes the registration.
#include <cstring>
#include <iostream>
#include <string>

#include "platform/env.h"
#include "standins/agentmgr/exports.h"

namespace {

void PrintUsage(std::ostream& out) {
  out << "usage: agentmgr-register [--unregister] [--folder DIR] [--module FILE]\n"
         "  --unregister   remove the registration instead\n"
         "  --folder DIR   keep the servers file, launch log and knobs in DIR\n"
         "                 (default: the machine folder)\n"
         "  --module FILE  the library to register (default: the one beside this tool)\n"
         "  -h, --help     this text\n"
         "Exit codes: 0 done; 1 the registration failed; 2 wrong usage.\n";
}

int Usage() {
  PrintUsage(std::cerr);
  return 2;
}

bool IsHelp(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0 ||
         std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-?") == 0;
}

// Cuts the tool's own path at its last separator, of either kind, and puts the library name after
// it: "/opt/z/agentmgr-register" gives the folder "/opt/z". A path without a separator gives ".",
// the current folder.
std::string LibraryBesideTool() {
  const std::string tool = zep::platform::Env::Current().kernel->ModuleFileName();
  const std::size_t slash = tool.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "." : tool.substr(0, slash);
  return folder + "/" + ZEP_AGENTMGR_FILE_NAME;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  std::string folder;
  std::string module;
  // Asking for help never registers or unregisters anything.
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      PrintUsage(std::cout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--unregister") == 0) {
      unregister = true;
    } else if (std::strcmp(arg, "--folder") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(arg, "--module") == 0 && i + 1 < argc) {
      module = argv[++i];
    } else {
      return Usage();
    }
  }
  if (unregister) {
    const zep::platform::HResult result = AgentMgrUnregisterServer();
    if (zep::platform::Failed(result)) {
      std::cerr << "agentmgr-register: unregistration failed (0x" << std::hex
                << static_cast<std::uint32_t>(result) << ")\n";
      return 1;
    }
    std::cout << "agent manager stand-in unregistered\n";
    return 0;
  }
  if (module.empty()) module = LibraryBesideTool();
  const zep::platform::HResult result =
      AgentMgrRegisterServerAt(module.c_str(), folder.empty() ? nullptr : folder.c_str());
  if (zep::platform::Failed(result)) {
    std::cerr << "agentmgr-register: registration failed (0x" << std::hex
              << static_cast<std::uint32_t>(result) << ")\n";
    return 1;
  }
  std::cout << "agent manager stand-in registered: " << module << '\n';
  return 0;
}
