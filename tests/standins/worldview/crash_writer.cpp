// Creates objects in the repository "Crash" of a folder without end, through the
// engine, and reports each acknowledged creation on standard output before starting
// the next. The durability test kills it at some point.
//   crash_writer <folder> <compact_after bytes>
#include <cstdio>
#include <cstdlib>
#include <string>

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
  if (argc != 3) return 2;
  FolderHost host(argv[1]);
  Engine engine(&host);
  engine.knobs().SetCompactAfter(std::atoll(argv[2]));
  Handle app = 0, repo = 0;
  if (engine.RegisterApplication("CRASH", &app, 0) != 0 || engine.PrepareDefault(app, 1) != 0 ||
      engine.OpenRepository(app, "Crash", &repo) != 0)
    return 1;
  std::string padding(200, 'p');  // bigger records: more time inside each write
  for (std::uint32_t n = 1;; ++n) {
    Handle values = 0;
    std::uint8_t uuid[16] = {};
    for (int i = 0; i < 4; ++i) uuid[i] = static_cast<std::uint8_t>(n >> (8 * i));
    uuid[15] = 0x5A;
    std::string name = "host" + std::to_string(n);
    engine.ValuesCreate(&values, 3);
    engine.ValuesAdd(values, "uuid", 10, 16, uuid, 0);
    engine.ValuesAdd(values, "name", 0, static_cast<std::int32_t>(name.size()), name.c_str(), 0);
    engine.ValuesAdd(values, "label", 0, static_cast<std::int32_t>(padding.size()), padding.c_str(),
                     0);
    if (engine.CreateObject(repo, "Host", values) != 0) return 1;
    engine.ValuesFree(&values);
    std::printf("%u\n", n);
    std::fflush(stdout);
  }
}
