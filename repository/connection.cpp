#include "repository/connection.h"

#include <array>
#include <cstring>

#include "platform/env.h"

namespace zep::repository {

bool WaitForBusyRepository() {
  return platform::Env::Current().kernel->SleepUnlessStopped(kBusyRetryMilliseconds);
}

std::string RepositoryConnection::ReadRepositoryName() {
  platform::Registry& registry = *platform::Env::Current().registry;
  platform::RegKey root = 0;
  if (registry.ConnectRegistry(nullptr, platform::kHkeyLocalMachine, &root) !=
      platform::kErrorSuccess) {
    return {};
  }
  platform::RegKey key = 0;
  if (registry.OpenKey(root, kRepositoryKey, 0, platform::kKeyAllAccess, &key) !=
      platform::kErrorSuccess) {
    registry.CloseKey(root);
    return {};
  }
  std::array<std::uint8_t, kRepositoryNameBufferSize> buffer{};
  std::uint32_t size = kRepositoryNameBufferSize;
  const platform::Win32Error queried =
      registry.QueryValue(key, kRepositoryValue, nullptr, buffer.data(), &size);
  registry.CloseKey(key);
  registry.CloseKey(root);
  if (queried != platform::kErrorSuccess) return {};
  // A value stored without its terminator must not make us read past what was written;
  // one that fills the whole buffer that way has more than 255 characters and does not
  // fit, like a terminated one of that length.
  const std::size_t written = size < buffer.size() ? size : buffer.size();
  const char* text = reinterpret_cast<const char*>(buffer.data());
  const std::size_t length = strnlen(text, written);
  if (length >= buffer.size()) return {};
  return std::string(text, length);
}

wv::Result RepositoryConnection::Connect(ConnectFailure* failure) {
  ConnectFailure ignored;
  ConnectFailure& why = failure != nullptr ? *failure : ignored;
  why = ConnectFailure{};
  const auto failed = [&why](ConnectStep step, wv::Result result) {
    why.step = step;
    return result;
  };
  if (const wv::Result bound = wv::EnsureBound(&why.library); bound != wv::kOk)
    return failed(ConnectStep::kLibrary, bound);

  wv::Result result = wv::WvRegisterApplication(kApplicationId, &application_handle, 0);
  if (result != wv::kOk) return failed(ConnectStep::kRegister, result);

  std::string configured = ReadRepositoryName();
  if (!configured.empty()) {
    repository_name = std::move(configured);
  } else {
    wv::WvPrepareDefault(application_handle, 1);
    std::array<char, kDefaultRepositoryBufferSize> buffer{};
    result = wv::WvGetDefaultRepository(application_handle, buffer.data());
    if (result != wv::kOk) {
      wv::WvEndApplication(&application_handle);
      return failed(ConnectStep::kDefaultRepository, result);
    }
    repository_name.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
  }

  result = wv::WvOpenRepository(application_handle, repository_name.c_str(), &repository_handle);
  // Whether the name was configured or the default, a repository that cannot be
  // opened must not leave the registration behind: no later step would end it.
  if (result != wv::kOk) {
    wv::WvEndApplication(&application_handle);
    return failed(ConnectStep::kOpen, result);
  }
  return result;
}

wv::Result RepositoryConnection::Disconnect(bool end_application) {
  if (end_application) wv::WvEndApplication(&application_handle);
  return wv::WvCloseRepository(&repository_handle);
}

}  // namespace zep::repository
