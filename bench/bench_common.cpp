/*
 * Gives the benchmarks hosts and uuids computed from plain numbers, plus one temporary folder that
 * the first call of BenchFolder makes and later calls reuse.
 */
#include "bench/bench_common.h"

#include <stdlib.h>
#include <sys/vfs.h>

#include <filesystem>

namespace zep::bench {

std::string HostAddress(int n) {
  // For n = 70000 the three parts are 1, 17 and 112, so the address is 10.1.17.112.
  return "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

Uuid NumberedUuid(std::uint32_t serial, std::uint8_t tag) {
  Uuid uuid{};
  for (int b = 0; b < 4; ++b) uuid[static_cast<std::size_t>(b)] = (serial >> (8 * b)) & 0xFF;
  uuid[15] = tag;
  return uuid;
}

const std::string& BenchFolder() {
  static const std::string* folder = [] {
    const char* parent = std::getenv("ZEP_BENCH_FOLDER");
    std::string pattern = std::string(parent ? parent : "/dev/shm") + "/zep-bench-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so pattern then holds the real path; a
    // failure is kept as an empty string, which RemoveBenchFolder checks for.
    return new std::string(::mkdtemp(pattern.data()) != nullptr ? pattern : std::string());
  }();
  return *folder;
}

void RemoveBenchFolder() {
  std::error_code ignored;
  if (!BenchFolder().empty()) std::filesystem::remove_all(BenchFolder(), ignored);
}

const char* FolderKind() {
  struct statfs info {};
  constexpr long kTmpfsMagic = 0x01021994;
  if (::statfs(BenchFolder().c_str(), &info) == 0 && info.f_type == kTmpfsMagic) return "tmpfs";
  return "disk";
}

int EventsPerRun() {
  const char* text = std::getenv("ZEP_BENCH_EVENTS");
  const int events = text ? std::atoi(text) : 0;
  return events > 0 ? events : 2000;
}

}  // namespace zep::bench
