// wvrepo: the embedded repository for people. Creates repositories, loads objects from
// the object text format, dumps them, shows the containment tree, and salvages what can
// be read from a damaged repository file.
//
// Exit codes: 0 done; 1 the repository refused (missing, exists, damaged, file error);
// 2 wrong usage or an invalid repository name; 3 the input text is malformed or is
// refused line by line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "standins/worldview/durable_file.h"
#include "standins/worldview/embedded_library.h"
#include "standins/worldview/object_text.h"
#include "standins/worldview/salvage.h"
#include "standins/worldview/store.h"
#include "standins/worldview/tree.h"

namespace zep::worldview {

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBadInput = 3;

void PrintUsage(std::ostream& out) {
  out << "usage: wvrepo create <repository>          an empty repository\n"
         "       wvrepo load <repository> <file>     objects from a text file (\"-\": standard "
         "input)\n"
         "       wvrepo dump <repository>            every object, one line each, sorted\n"
         "       wvrepo tree <repository>            the containment tree, then a summary\n"
         "       wvrepo dot <repository>             the same tree as a Graphviz graph\n"
         "       wvrepo salvage <damaged> <new>      what can be read from a damaged "
         "repository,\n"
         "                                           into a new one\n"
         "       wvrepo -h | --help\n"
         "Repositories live in "
      << RepositoryFolder()
      << " (set ZEPTNG_MACHINE).\n"
         "A repository name has 1 to 128 printable characters; letter case does not count.\n"
         "Exit codes: 0 done; 1 the repository refused (missing, exists, damaged, file error);\n"
         "2 wrong usage or an invalid repository name; 3 the input text is malformed or "
         "refused.\n";
}

int Usage() {
  PrintUsage(std::cerr);
  return kExitUsage;
}

bool IsHelp(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0 ||
         std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-?") == 0;
}

bool ValidNameOrSay(const std::string& name) {
  if (Store::IsValidRepositoryName(name)) return true;
  std::cerr << "wvrepo: invalid repository name \"" << name << "\": " << kRepositoryNameRule
            << " (no control characters)\n";
  return false;
}

std::shared_ptr<Store> OpenOrSay(const std::string& name, bool read_only) {
  wv::Result result = 0;
  std::string detail;
  auto store = Store::Open(RepositoryFolder(), name, &result, &detail, read_only);
  if (!store) {
    std::cerr << "wvrepo: " << detail;
    if (result == kNoSuchRepository) std::cerr << " (create it with: wvrepo create " << name << ")";
    std::cerr << "\n";
  }
  return store;
}

// The whole file, or false with the system's reason.
bool ReadInput(const std::string& file, std::string* content, std::string* error) {
  std::FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    *error = "cannot read " + file + ": " + std::generic_category().message(errno);
    return false;
  }
  // A file says how large it is: its bytes come in one allocation. Standard input is
  // read until it ends.
  if (in != stdin && std::fseek(in, 0, SEEK_END) == 0) {
    long size = std::ftell(in);
    if (size > 0) content->reserve(static_cast<std::size_t>(size));
    std::rewind(in);
  }
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) content->append(buffer, n);
  bool failed = std::ferror(in) != 0;
  int saved = errno;
  if (in != stdin) (void)std::fclose(in);  // read only: closing loses nothing
  if (failed) {
    *error = "cannot read " + file + ": " + std::generic_category().message(saved);
    return false;
  }
  return true;
}

int Create(const std::string& name) {
  std::string detail;
  wv::Result r = Store::CreateFile(RepositoryFolder(), name, &detail);
  if (r != wv::kOk) {
    std::cerr << "wvrepo: " << detail << "\n";
    return kExitRefused;
  }
  std::cout << "created repository " << name << "\n";
  return 0;
}

int Load(const std::string& name, const std::string& file) {
  std::string content;
  std::string error;
  if (!ReadInput(file, &content, &error)) {
    std::cerr << "wvrepo: " << error << "\n";
    return kExitRefused;
  }
  ObjectText text;
  if (!ParseObjectText(content, &text, &error)) {
    std::cerr << "wvrepo: " << file << ": " << error << "; nothing was loaded\n";
    return kExitBadInput;
  }
  auto store = OpenOrSay(name, false);
  if (!store) return kExitRefused;
  std::size_t failed = 0;
  std::string detail;
  wv::Result r = store->Load(text.objects, text.class_properties, &failed, &detail);
  if (r == wv::kCreateDetail) {
    std::cerr << "wvrepo: " << file << ": line " << text.object_lines[failed] << ": " << detail
              << "; nothing was loaded\n";
    return kExitBadInput;
  }
  if (r != wv::kOk) {
    std::cerr << "wvrepo: " << detail << "; nothing was loaded\n";
    return kExitRefused;
  }
  std::size_t class_props = 0;
  for (const auto& [cls, props] : text.class_properties) class_props += props.size();
  std::cout << "loaded " << text.objects.size() << " objects and " << class_props
            << " class properties into " << name << "\n";
  return 0;
}

int Show(const std::string& command, const std::string& name) {
  auto store = OpenOrSay(name, true);
  if (!store) return kExitRefused;
  std::string detail;
  std::vector<ObjectPtr> objects;
  if (store->Query("", {}, &objects, &detail) != wv::kOk) {
    std::cerr << "wvrepo: " << detail << "\n";
    return kExitRefused;
  }
  std::string text = command == "dump"   ? DumpText(objects, store->ClassDefinitions(&detail))
                     : command == "tree" ? RenderTree(objects)
                                         : RenderDot(objects);
  bool written =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  // Nothing is left to write or release that the end of the process does not release:
  // the store was only read, and freeing every object one by one takes longer than
  // the dump did.
  std::_Exit(written ? 0 : kExitRefused);
}

int Salvage(const std::string& damaged, const std::string& target) {
  const std::string folder = RepositoryFolder();
  const std::string path = Store::DataPath(folder, damaged);
  if (!FileExists(path)) {
    std::cerr << "wvrepo: no repository named " << damaged << "\n";
    return kExitRefused;
  }
  std::string error;
  auto file = OpenDataFile(path, Store::LockPath(folder, damaged), &error, true);
  std::string bytes;
  bool read = false;
  if (file && file->LockShared()) {
    std::int64_t size = file->Size();
    read = size >= 0 && file->ReadAt(0, size, &bytes);
    file->Unlock();
  }
  if (!read) {
    std::cerr << "wvrepo: cannot read repository file " << path
              << (error.empty() ? "" : ": " + error) << "\n";
    return kExitRefused;
  }
  SalvagedRepository salvaged = SalvageBytes(bytes);
  std::string detail;
  if (Store::CreateFile(folder, target, &detail) != wv::kOk) {
    std::cerr << "wvrepo: " << detail << " (salvage writes into a new repository)\n";
    return kExitRefused;
  }
  auto store = OpenOrSay(target, false);
  if (!store) return kExitRefused;
  std::size_t failed = 0;
  if (store->Load(salvaged.objects, salvaged.class_properties, &failed, &detail) != wv::kOk) {
    std::cerr << "wvrepo: " << target << ": " << detail << "\n";
    return kExitRefused;
  }
  for (const auto& skipped : salvaged.skipped)
    std::cerr << "wvrepo: " << path << ": skipped " << skipped.length << " bytes at offset "
              << skipped.offset << ": " << skipped.reason << "\n";
  std::size_t class_props = 0;
  for (const auto& [cls, props] : salvaged.class_properties) class_props += props.size();
  std::cout << "salvaged " << salvaged.objects.size() << " objects and " << class_props
            << " class properties from " << salvaged.records << " records of " << damaged
            << " into " << target << "; " << salvaged.skipped.size()
            << " damaged regions skipped\n";
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      PrintUsage(std::cout);
      return 0;
    }
  }
  if (argc < 3) return Usage();
  std::string command = argv[1];
  std::string name = argv[2];
  bool known = command == "create" || command == "load" || command == "dump" || command == "tree" ||
               command == "dot" || command == "salvage";
  if (!known) return Usage();
  if (!ValidNameOrSay(name)) return kExitUsage;
  if (command == "create" && argc == 3) return Create(name);
  if (command == "load" && argc == 4) return Load(name, argv[3]);
  if ((command == "dump" || command == "tree" || command == "dot") && argc == 3)
    return Show(command, name);
  if (command == "salvage" && argc == 4) {
    if (!ValidNameOrSay(argv[3])) return kExitUsage;
    return Salvage(name, argv[3]);
  }
  return Usage();
}

}  // namespace zep::worldview

int main(int argc, char** argv) { return zep::worldview::Main(argc, argv); }
