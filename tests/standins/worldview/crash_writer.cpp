// Creates objects in the repository "Crash" of a folder without end, through the
// engine, from one or more threads, and reports each acknowledged creation on standard
// output before that thread starts its next. The durability test kills it at some point.
//   crash_writer <folder> <compact_after bytes> [<threads> [full|normal|off]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/worldview/engine.h"

namespace {

class FolderHost : public zep::worldview::EngineHost {
 public:
  explicit FolderHost(std::string folder) : folder_(std::move(folder)) {}
  std::string Folder() override { return folder_; }
  std::string DefaultRepositoryName() override { return "Crash"; }
  bool Post(zep::platform::WindowHandle, std::uint32_t, zep::platform::WParam,
            zep::platform::LParam) override {
    return false;
  }

 private:
  std::string folder_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace zep::worldview;
  if (argc < 3 || argc > 5) return 2;
  FolderHost host(argv[1]);
  Engine engine(&host);
  engine.knobs().SetCompactAfter(std::atoll(argv[2]));
  const std::uint32_t threads = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 1;
  if (threads < 1) return 2;
  if (argc > 4) {
    std::string setting = std::string("sync = ") + argv[4];
    if (!engine.knobs().Apply(setting, "arguments", nullptr)) return 2;
  }
  Handle app = 0, repo = 0;
  if (engine.RegisterApplication("CRASH", &app, 0) != 0 || engine.PrepareDefault(app, 1) != 0 ||
      engine.OpenRepository(app, "Crash", &repo) != 0)
    return 1;
  std::mutex output;
  // Thread t creates t+1, t+1+threads, t+1+2*threads, ...
  auto write = [&](std::uint32_t first) {
    std::string padding(200, 'p');  // bigger records: more time inside each write
    for (std::uint32_t n = first;; n += threads) {
      Handle values = 0;
      std::uint8_t uuid[16] = {};
      for (int i = 0; i < 4; ++i) uuid[i] = static_cast<std::uint8_t>(n >> (8 * i));
      uuid[15] = 0x5A;
      std::string name = "host" + std::to_string(n);
      engine.ValuesCreate(&values, 3);
      engine.ValuesAdd(values, "uuid", 10, 16, uuid, 0);
      engine.ValuesAdd(values, "name", 0, static_cast<std::int32_t>(name.size()), name.c_str(), 0);
      engine.ValuesAdd(values, "label", 0, static_cast<std::int32_t>(padding.size()),
                       padding.c_str(), 0);
      if (engine.CreateObject(repo, "Host", values) != 0) std::_Exit(1);
      engine.ValuesFree(&values);
      std::lock_guard<std::mutex> lock(output);
      std::printf("%u\n", n);
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> writers;
  for (std::uint32_t t = 1; t < threads; ++t) writers.emplace_back(write, t + 1);
  write(1);
}
