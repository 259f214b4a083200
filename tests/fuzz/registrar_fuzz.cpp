// The registration script reader and the registrar. A script that is refused says on which
// line, and applying it changes nothing. One that is accepted names only keys the registry
// can hold; registering it leaves every value it gives readable with its text (the last
// one given wins, a ForceRemove key starts empty), and unregistering it leaves no key but
// those it marks NoRemove and the keys a name with a '\' made on its way.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/registrar.h"
#include "platform/env.h"
#include "platform/portable/file_registry.h"
#include "platform/portable/latin1.h"
#include "platform/portable/registry_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using zep::host::RegistryScript;
using zep::host::ScriptKey;
using zep::platform::RegKey;
namespace portable = zep::platform::portable;

// A key path as the registry compares it: the root, then each name folded, '\' between.
using Path = std::vector<std::string>;

std::string Fold(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(portable::FoldCase(static_cast<unsigned char>(c)));
  return folded;
}

Path Below(const Path& parent, const std::string& name) {
  Path path = parent;
  for (const std::string& part : portable::SplitKeyPath(name)) path.push_back(Fold(part));
  return path;
}

bool StartsWith(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

struct Model {
  // (key path, folded value name) -> the text last given, with the names as written.
  std::map<std::pair<Path, std::string>, std::string> values;
  std::map<Path, std::vector<std::string>> spelled;  // a path as the script wrote it
  std::map<std::pair<Path, std::string>, std::string> value_names;
  std::set<Path> kept;  // NoRemove keys whose keys above are NoRemove too
  // Keys a name with a backslash makes on its way, which nothing in the script removes.
  std::set<Path> on_the_way;
};

void Walk(const std::vector<ScriptKey>& keys, const Path& parent,
          const std::vector<std::string>& spelled_parent, bool parent_kept, Model* model) {
  for (const ScriptKey& key : keys) {
    const Path path = Below(parent, key.name);
    for (std::size_t n = parent.size() + 1; n < path.size(); ++n)
      model->on_the_way.insert(Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)));
    std::vector<std::string> spelled = spelled_parent;
    spelled.push_back(key.name);
    model->spelled[path] = spelled;
    if (key.force_remove)
      for (auto it = model->values.begin(); it != model->values.end();)
        it = StartsWith(it->first.first, path) ? model->values.erase(it) : std::next(it);
    for (const auto& value : key.values) {
      model->values[{path, Fold(value.name)}] = value.text;
      model->value_names[{path, Fold(value.name)}] = value.name;
    }
    const bool kept = parent_kept && key.no_remove;
    if (kept) model->kept.insert(path);
    Walk(key.sub_keys, path, spelled, kept, model);
  }
}

std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : "\\") + name;
  return joined;
}

// Every key path below the roots that the registry holds.
void Collect(const portable::RegistryNode& node, const Path& path, std::vector<Path>* out) {
  for (const auto& key : node.keys) {
    Path below = path;
    below.push_back(Fold(key->name));
    out->push_back(below);
    Collect(*key, below, out);
  }
}

struct World {
  std::string folder;
  std::string file;
  std::unique_ptr<portable::FileRegistry> registry;
  std::unique_ptr<zep::platform::ScopedEnv> env;
};
World* world = nullptr;

const zep::host::ScriptVariables kVariables = {{"MODULE", "/opt/zep tng/it's 100%/ZEPTNGAgent"}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  // Every change writes the whole file: in memory where possible.
  world->folder = zep::fuzz::ScratchFolder("registrar");
  world->file = world->folder + "/registry.reg";
  world->registry = std::make_unique<portable::FileRegistry>(world->file);
  zep::platform::Env env;
  env.registry = world->registry.get();
  world->env = std::make_unique<zep::platform::ScopedEnv>(env);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (world == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  const std::string text(zep::fuzz::AsText(data, size));
  std::filesystem::remove(world->file);
  auto& registry = *world->registry;

  std::string error;
  const std::optional<RegistryScript> script =
      zep::host::ParseRegistryScript(text, kVariables, &error);
  if (!script) {
    ZEP_FUZZ_CHECK(error.rfind("line ", 0) == 0);
    const int line = std::atoi(error.c_str() + 5);
    ZEP_FUZZ_CHECK(line >= 1 && line <= 1 + std::count(text.begin(), text.end(), '\n'));
    ZEP_FUZZ_CHECK(zep::host::ApplyRegistryScript(text, kVariables, true) ==
                   zep::platform::kErrorInvalidParameter);
    ZEP_FUZZ_CHECK(!std::filesystem::exists(world->file));
    return 0;
  }

  Model model;
  for (const auto& root : script->roots) {
    const Path path = {
        portable::RootName(static_cast<int>(root.root - zep::platform::kHkeyClassesRoot))};
    std::function<void(const std::vector<ScriptKey>&)> names =
        [&](const std::vector<ScriptKey>& keys) {
          for (const ScriptKey& key : keys) {
            const auto parts = portable::SplitKeyPath(key.name);
            ZEP_FUZZ_CHECK(!parts.empty());
            names(key.sub_keys);
          }
        };
    names(root.keys);
    Walk(root.keys, path, {}, true, &model);
  }

  if (zep::host::RegisterScript(*script) != zep::platform::kErrorSuccess) return 0;
  for (const auto& [where, text_given] : model.values) {
    const auto& [path, folded_name] = where;
    const std::vector<std::string>& spelled = model.spelled.at(path);
    const std::string name = model.value_names.at(where);
    const RegKey root =
        zep::platform::kHkeyClassesRoot + static_cast<RegKey>(portable::RootIndex(path[0]));
    RegKey key = 0;
    ZEP_FUZZ_CHECK(registry.OpenKey(root, Join(spelled).c_str(), 0, zep::platform::kKeyRead,
                                    &key) == zep::platform::kErrorSuccess);
    std::uint8_t buffer[4096];
    std::uint32_t length = sizeof buffer;
    std::uint32_t type = 0;
    const auto answer =
        registry.QueryValue(key, name.empty() ? nullptr : name.c_str(), &type, buffer, &length);
    registry.CloseKey(key);
    if (answer == zep::platform::kErrorMoreData) continue;
    ZEP_FUZZ_CHECK(answer == zep::platform::kErrorSuccess);
    ZEP_FUZZ_CHECK(type == zep::platform::kRegSz);
    ZEP_FUZZ_CHECK(std::string(reinterpret_cast<const char*>(buffer), length) ==
                   text_given + std::string(1, '\0'));
  }

  if (zep::host::UnregisterScript(*script) != zep::platform::kErrorSuccess) return 0;
  portable::RegistryTree tree;
  std::string bytes;
  if (std::FILE* f = std::fopen(world->file.c_str(), "rb")) {
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  ZEP_FUZZ_CHECK(portable::ImportRegistryText(bytes, &tree).whole());
  std::vector<Path> left;
  for (int root = 0; root < portable::kRootCount; ++root)
    Collect(tree.roots[root], {portable::RootName(root)}, &left);
  for (const Path& path : left) {
    bool allowed = model.on_the_way.count(path) > 0;
    for (const Path& kept : model.kept)
      if (StartsWith(kept, path)) allowed = true;
    ZEP_FUZZ_CHECK(allowed);
  }
  return 0;
}
