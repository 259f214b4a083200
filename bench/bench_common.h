// What the benchmark program's parts share: the shape of the hosts every repository and
// the SQLite peer hold, the folder they live in, and how many events a run makes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zep::bench {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr const char* kHostClasses[] = {"Windows_NT_Server", "Unix_Server"};
inline constexpr int kHostCounts[] = {1000, 10000, 100000};

// Address of host n: 10.x.y.z, unique for n below 2^24.
std::string HostAddress(int n);
// A uuid made of a serial number and a tag byte, so that the objects of different kinds
// (hosts, objects the runs make) never share one.
Uuid NumberedUuid(std::uint32_t serial, std::uint8_t tag);
inline Uuid HostUuid(int n) { return NumberedUuid(static_cast<std::uint32_t>(n), 0xBE); }

// The folder every file of this run lives in (made on first use, removed at the end):
// under $ZEP_BENCH_FOLDER, or /dev/shm.
const std::string& BenchFolder();
void RemoveBenchFolder();
// "tmpfs" or "disk": what the folder lies on.
const char* FolderKind();
// Events each delivering thread makes in one run ($ZEP_BENCH_EVENTS, default 2000).
int EventsPerRun();

void RegisterSqlitePeer();

}  // namespace zep::bench
