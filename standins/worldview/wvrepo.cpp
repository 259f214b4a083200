// wvrepo: the embedded repository for people. Creates repositories, loads objects from
// the object text format, dumps them, and shows the containment tree.
//
// Exit codes: 0 done; 1 the repository refused (missing, exists, rejected objects,
// file error); 2 wrong usage; 3 the input text is malformed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "standins/worldview/embedded_library.h"
#include "standins/worldview/object_text.h"
#include "standins/worldview/store.h"
#include "standins/worldview/tree.h"

namespace zep::worldview {

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBadInput = 3;

// Returns the exit code, so that callers can print the help and leave in one statement.
int Usage() {
  std::cerr << "usage: wvrepo create <repository>\n"
               "       wvrepo load <repository> <file>   (\"-\" reads standard input)\n"
               "       wvrepo dump <repository>\n"
               "       wvrepo tree <repository>\n"
               "       wvrepo dot <repository>\n"
               "Repositories live in "
            << RepositoryFolder() << " (set ZEPTNG_MACHINE).\n";
  return kExitUsage;
}

// Prints the reason itself when opening fails; a caller only has to test for null and choose its
// exit code. The hint about creating the repository appears only if it does not exist, since it
// would not help with other errors.
std::shared_ptr<Store> OpenOrSay(const std::string& name) {
  wv::Result result = 0;
  std::string detail;
  auto store = Store::Open(RepositoryFolder(), name, &result, &detail);
  if (!store) {
    std::cerr << "wvrepo: " << detail;
    if (result == kNoSuchRepository) std::cerr << " (create it with: wvrepo create " << name << ")";
    std::cerr << "\n";
  }
  return store;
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

// Reads and parses the whole input before opening the repository. Malformed text therefore exits
// with 3 even if the repository is missing too.
int Load(const std::string& name, const std::string& file) {
  std::stringstream content;
  if (file == "-") {
    content << std::cin.rdbuf();
  } else {
    // Binary mode hands the parser the bytes as they are, without line-end translation on Windows.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "wvrepo: cannot read " << file << "\n";
      return kExitRefused;
    }
    content << in.rdbuf();
  }
  ObjectText text;
  std::string error;
  if (!ParseObjectText(content.str(), &text, &error)) {
    std::cerr << "wvrepo: " << file << ": " << error << "\n";
    return kExitBadInput;
  }
  auto store = OpenOrSay(name);
  if (!store) return kExitRefused;
  std::size_t failed = 0;
  std::string detail;
  wv::Result r = store->Load(text.objects, text.class_properties, &failed, &detail);
  // This result concerns one object: `failed` is its index, and object_lines turns it into the
  // line of the input where the user can find it. It counts as bad input, while other failures
  // below are refusals by the repository.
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
  // The map is keyed by class, so its own size would give the number of classes and not of
  // properties.
  for (const auto& [cls, props] : text.class_properties) class_props += props.size();
  std::cout << "loaded " << text.objects.size() << " objects and " << class_props
            << " class properties into " << name << "\n";
  return 0;
}

// Main lets only "dump", "tree" and "dot" through, which is why the last branch needs no test.
int Show(const std::string& command, const std::string& name) {
  auto store = OpenOrSay(name);
  if (!store) return kExitRefused;
  std::string detail;
  auto objects = store->AllObjects(&detail);
  if (command == "dump")
    std::cout << DumpText(objects, store->ClassDefinitions(&detail));
  else if (command == "tree")
    std::cout << RenderTree(objects);
  else
    std::cout << RenderDot(objects);
  // Output may still sit in the buffer. Flushing first makes a full disk or closed pipe show in
  // the stream state, so the exit code reports it.
  std::cout.flush();
  return std::cout ? 0 : kExitRefused;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string command = argv[1];
  std::string name = argv[2];
  // Checked before the command is looked at, so a bad name is reported even with an unknown
  // command.
  if (!Store::IsValidRepositoryName(name)) {
    std::cerr << "wvrepo: invalid repository name \"" << name << "\"\n";
    return kExitUsage;
  }
  // The exact argument counts send surplus or missing arguments to the usage text instead of
  // ignoring them.
  if (command == "create" && argc == 3) return Create(name);
  if (command == "load" && argc == 4) return Load(name, argv[3]);
  if ((command == "dump" || command == "tree" || command == "dot") && argc == 3)
    return Show(command, name);
  return Usage();
}

}  // namespace zep::worldview

int main(int argc, char** argv) { return zep::worldview::Main(argc, argv); }
