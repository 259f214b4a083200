// The file operations the repository's durability rests on: appends that reach the
// disk before they are acknowledged, files published whole by rename, and an advisory
// lock shared by every process that opens the same repository. One implementation per
// target, chosen by the build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zep::worldview {

class DataFile {
 public:
  virtual ~DataFile() = default;
  // The lock lives in its own file, which is never replaced, so that compaction (which
  // renames a new data file into place) cannot split the processes' mutual exclusion.
  virtual bool LockShared() = 0;
  virtual bool LockExclusive() = 0;
  virtual void Unlock() = 0;
  // True when the path now names another file than the one open (another process
  // compacted the repository); Reopen then opens the new one.
  virtual bool Replaced() = 0;
  virtual bool Reopen(std::string* error) = 0;
  // Keeps the file open now open until the result is destroyed: once another file has
  // replaced it, the last close frees its whole content, which can take milliseconds,
  // and the caller chooses to do that outside its locks. Null where there is no need.
  virtual std::shared_ptr<void> HoldOpen() { return nullptr; }
  virtual std::int64_t Size() = 0;
  virtual bool ReadAt(std::int64_t offset, std::int64_t length, std::string* out) = 0;
  // Writes at the end and, with sync, flushes the data to the disk before answering.
  // A failed append leaves the file as long as it was. Called with the exclusive lock
  // held.
  virtual bool Append(const std::string& bytes, bool sync) = 0;
  virtual bool Truncate(std::int64_t size) = 0;
  // Flushes what was appended without sync.
  virtual bool Sync() = 0;
  // A counter in memory shared by every process that has the repository open (a mapping
  // of the lock file), moved by each writer while it holds the exclusive lock: when it
  // has not moved, nothing in the file has, and a reader needs no lock and no look at
  // the file. Null where the platform gives none; then every call looks at the file.
  virtual std::uint64_t* SharedGeneration() { return nullptr; }
};

// A new content for a path, written beside it and published whole by rename: written in
// pieces, so that most of it can be written and flushed before the lock that the last
// piece and the rename need is taken. Removed unpublished when destroyed.
class PendingFile {
 public:
  virtual ~PendingFile() = default;
  virtual bool Append(const std::string& bytes) = 0;
  virtual bool Flush() = 0;
  // Flushes the content, renames it over the path and flushes the folder.
  virtual bool Publish(std::string* error) = 0;
};
std::unique_ptr<PendingFile> CreatePendingFile(const std::string& path, std::string* error);

// Opens an existing data file (never creating it) and its lock file (created if
// missing). Null with a reason when the data file cannot be opened. Opened for reading,
// neither file is opened for writing, so that a read-only folder can be read; the lock
// file is still created when it is missing and can be, and without it the reader
// takes no lock (no writer can have taken one either).
std::unique_ptr<DataFile> OpenDataFile(const std::string& data_path, const std::string& lock_path,
                                       std::string* error, bool read_only = false);

// Writes bytes to a temporary file beside path, flushes it, and renames it to path,
// flushing the folder too. With replace false an existing path is left alone and the
// call fails (existed set). Either the whole new content is at path afterwards or the
// old state is.
bool PublishFile(const std::string& path, const std::string& bytes, bool replace, bool* existed,
                 std::string* error);

bool FileExists(const std::string& path);
// Hands memory the process has freed back to the system where the allocator keeps it
// (after a replay, whose decoded records are many small blocks freed at once).
void ReturnFreedMemory();
// Creates the folder and its parents (owner-only access) when missing.
bool EnsureFolder(const std::string& path, std::string* error);

}  // namespace zep::worldview
