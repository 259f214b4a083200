#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/common/window_manager.h"
#include "platform/portable/portable.h"

namespace zep::platform {
namespace portable {

namespace {

void AppendQuoted(const std::string& arg, std::string* line) {
  const bool needs_quotes = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
  if (!needs_quotes) {
    *line += arg;
    return;
  }
  *line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  // Backslashes before the closing quote are doubled so they stay backslashes.
  line->append(backslashes * 2, '\\');
  *line += '"';
}

}  // namespace

std::string JoinCommandLine(const std::string& nul_separated) {
  std::string line;
  std::size_t start = 0;
  bool first = true;
  while (start < nul_separated.size()) {
    std::size_t end = nul_separated.find('\0', start);
    if (end == std::string::npos) end = nul_separated.size();
    if (!first) line += ' ';
    AppendQuoted(nul_separated.substr(start, end - start), &line);
    first = false;
    start = end + 1;
  }
  return line;
}

void PortableKernel::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint32_t PortableKernel::CurrentThreadId() { return OsThreadId(); }

std::string PortableKernel::CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return JoinCommandLine(raw);
}

namespace {

std::string ProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return std::string();
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

std::string PortableKernel::ModuleFileName() { return ProgramPath(); }

bool PortableKernel::AppendToFile(const std::string& path, const std::string& text) {
  // O_NOFOLLOW: a link planted at the name in a shared folder must not redirect us.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool EnsureFolder(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) EnsureFolder(path.substr(0, slash));
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace portable

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  link_map* module = nullptr;
  if (address == nullptr ||
      ::dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
      module == nullptr)
    return std::string();
  // The program itself has no name in the loader's list.
  if (module->l_name == nullptr || module->l_name[0] == '\0') return portable::ProgramPath();
  // A library opened by a relative name keeps that name; the folder it is relative to is
  // the current one.
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(module->l_name, error);
  return error ? std::string(module->l_name) : path.lexically_normal().string();
}

void EndProcess(int exit_code) {
  (void)std::fflush(nullptr);  // the process ends either way
  // The exit status keeps 8 bits: a code such as 256 must not read as success.
  if (exit_code != 0 && (exit_code & 0xFF) == 0) exit_code = 1;
  ::_exit(exit_code);
}

namespace {

// The program never changes its environment, so reading it is safe from any thread.
const char* Variable(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

std::string HomeFolder() {
  if (const char* home = Variable("HOME"); home != nullptr && *home != '\0') return home;
  // The reentrant lookup: other threads may look up accounts at the same time.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr)
    return found->pw_dir;
  return "/tmp";
}

}  // namespace

// The machine folder stands for what is machine-wide on Windows (registry, event log,
// trace file, repositories). Without $ZEPTNG_MACHINE it follows the XDG convention for
// state that outlives a run: $HOME/.local/state/zeptng, private to the user (0700),
// never a shared folder such as /tmp where another user could plant files.
std::string MachineFolder() {
  std::string folder;
  if (const char* named = Variable("ZEPTNG_MACHINE"); named != nullptr && *named != '\0')
    folder = named;
  else
    folder = HomeFolder() + "/.local/state/zeptng";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  portable::EnsureFolder(folder);
  return folder;
}

std::string TraceFilePath() { return MachineFolder() + "/ZEPTrace.txt"; }

const char* TextLineBreak() { return "\n"; }

std::string RegistryFilePath() { return MachineFolder() + "/registry.reg"; }

}  // namespace zep::platform
