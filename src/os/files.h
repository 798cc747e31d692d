// Files as the system uses them: whole-file reads and atomic writes, a File handle that never
// blocks others from renaming or deleting the file it reads (log rotation must go on while we
// follow), file identity for telling a rotated file from its successor, and directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"

namespace os {

// Identity of a file while it exists: device and inode on POSIX, volume serial and file index
// on Windows. Two paths name the same file when their identities are equal.
struct FileId {
  uint64_t Device = 0;
  uint64_t Index = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  std::string Name;  // the last element of the path
  int64_t Size = 0;
  base::SysTime ModTime;
  bool IsDir = false;
  bool IsRegular = false;
  bool IsSymlink = false;  // only from Lstat
  uint32_t Mode = 0;       // permission bits
  FileId Id;
};

inline bool SameFile(const FileInfo& a, const FileInfo& b) { return a.Id == b.Id; }

// Errors name the operation and the path ("open /x: no such file or directory"); a missing
// file has ErrorKind::kNotFound.
base::Expected<FileInfo> Stat(const std::string& path);
base::Expected<FileInfo> Lstat(const std::string& path);  // does not follow a last symlink

enum class Whence { kStart, kCurrent, kEnd };

class File {
 public:
  File() = default;
  ~File() { (void)Close(); }
  File(File&& other) noexcept
      : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      (void)Close();
      handle_ = std::exchange(other.handle_, kInvalid);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // For reading; others may still write, rename and delete the file meanwhile. It never
  // waits: a FIFO opens at once, and reads as empty while it has no writer.
  static base::Expected<File> Open(const std::string& path);
  // For writing, created with `perm` (before the umask) or truncated.
  static base::Expected<File> Create(const std::string& path, uint32_t perm = 0666);
  // For appending, created with `perm` when missing.
  static base::Expected<File> OpenAppend(const std::string& path, uint32_t perm = 0666);
  // For writing a file that must not exist yet, created with `perm`.
  static base::Expected<File> CreateNew(const std::string& path, uint32_t perm);

  bool IsOpen() const { return handle_ != kInvalid; }
  const std::string& Path() const { return path_; }

  // Up to n bytes; 0 at the end of the file.
  base::Expected<size_t> Read(char* buf, size_t n);
  // Up to n bytes from `offset`, without moving the position; 0 at or past the end.
  base::Expected<size_t> ReadAt(char* buf, size_t n, int64_t offset);
  // All of data, or an error.
  base::Expected<void> Write(std::string_view data);
  // The new position.
  base::Expected<int64_t> Seek(int64_t offset, Whence whence);
  base::Expected<FileInfo> Stat() const;
  base::Expected<void> Sync();
  // Closing twice is harmless; the destructor closes and drops any error.
  base::Expected<void> Close();

 private:
  static constexpr intptr_t kInvalid = -1;
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = kInvalid;  // a descriptor on POSIX, a HANDLE on Windows
  std::string path_;
};

base::Expected<std::string> ReadFile(const std::string& path);
// Creates or truncates the file and writes data.
base::Expected<void> WriteFile(const std::string& path, std::string_view data,
                               uint32_t perm = 0666);
// Writes data to a new file beside `path`, flushes it and renames it over `path`, so that a
// reader sees the old content or the new, never a part.
base::Expected<void> WriteFileAtomic(const std::string& path, std::string_view data,
                                     uint32_t perm = 0600);

// A file or an empty directory.
base::Expected<void> Remove(const std::string& path);
// Replaces `to` when it exists.
base::Expected<void> Rename(const std::string& from, const std::string& to);
// The directory and its missing parents, each with `perm`; an existing directory is fine.
base::Expected<void> MkdirAll(const std::string& path, uint32_t perm = 0777);

struct DirEntry {
  std::string Name;
  bool IsDir = false;
};
// The entries of a directory, sorted by name, without "." and "..".
base::Expected<std::vector<DirEntry>> ReadDir(const std::string& path);

}  // namespace os
