// Repositories for the embedded repository's fuzz targets: made fresh for each input in a
// folder of the process's own (on a RAM disk where there is one), written without
// flushing to the disk.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "standins/worldview/journal.h"
#include "standins/worldview/object_text.h"
#include "standins/worldview/store.h"

namespace zep::fuzz {

inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string path = (base / ("zep-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(path, ec);
    return path;
  }();
  static const bool cleaned = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(ScratchFolder(), ec);
           }) == 0;
  }();
  (void)cleaned;
  return folder;
}

inline std::string FileOf(const std::string& name) {
  return worldview::Store::DataPath(ScratchFolder(), name);
}

inline std::string FileBytes(const std::string& name) {
  std::ifstream in(FileOf(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& name, const std::string& bytes) {
  std::ofstream(FileOf(name), std::ios::binary | std::ios::trunc) << bytes;
}

// Null with the reason when the store refuses the file.
inline std::shared_ptr<worldview::Store> OpenScratch(const std::string& name, std::string* detail) {
  wv::Result result = 0;
  auto store = worldview::Store::Open(ScratchFolder(), name, &result, detail);
  if (store) store->SetSync(false);
  return store;
}

// An empty repository, as wvrepo create makes it.
inline std::shared_ptr<worldview::Store> FreshRepository(const std::string& name) {
  worldview::Change named;
  named.kind = worldview::Change::Kind::kName;
  named.text = name;
  WriteFileBytes(name,
                 worldview::FileHeader() + worldview::Frame(worldview::EncodeChanges({named})));
  std::string detail;
  return OpenScratch(name, &detail);
}

inline std::string Dump(worldview::Store& store) {
  std::string detail;
  return worldview::DumpText(store.AllObjects(&detail), store.ClassDefinitions(&detail));
}

}  // namespace zep::fuzz
