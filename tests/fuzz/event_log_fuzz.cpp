// The portable event log's lines. Any entry, whatever bytes its source and text hold,
// is written as one line without control bytes that reads back as the same entry; and
// any line that is read writes again as the very same line, so no two lines read as one
// entry and no line reads as an entry it was not written from.
#include <string>

#include "platform/eventlog.h"
#include "platform/portable/file_event_log.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zep::platform::portable::EventLogEntry;
  using zep::platform::portable::FileEventLog;
  const std::string_view bytes = zep::fuzz::AsText(data, size);

  if (const auto read = FileEventLog::ParseLine(bytes))
    ZEP_FUZZ_CHECK(FileEventLog::FormatEntry(*read) == std::string(bytes) + "\n");

  if (size < 5) return 0;
  constexpr std::uint16_t kTypes[] = {0, 1, 2, zep::platform::kEventlogInformationType, 8, 16};
  EventLogEntry entry;
  entry.time = "2026-12-19T02:49:10Z";
  entry.type = kTypes[data[0] % 6];
  entry.category = static_cast<std::uint16_t>(data[1] | data[2] << 8);
  entry.event_id = data[3] * 16843009u;  // 0x01010101: every byte of the number in use
  const std::size_t source_size = std::min<std::size_t>(data[4] % 32, size - 5);
  entry.source = bytes.substr(5, source_size);
  entry.text = bytes.substr(5 + source_size);

  const std::string line = FileEventLog::FormatEntry(entry);
  ZEP_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    ZEP_FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
  }
  ZEP_FUZZ_CHECK(FileEventLog::ParseLine(std::string_view(line).substr(0, line.size() - 1)) ==
                 entry);
  return 0;
}
