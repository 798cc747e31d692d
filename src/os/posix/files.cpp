#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "os/path.h"
#include "os/posix/sys_error.h"

namespace os {

using base::Error;
using base::Expected;
using posix::RetryEINTR;
using posix::SysError;

namespace {

FileInfo toInfo(const struct stat& st, const std::string& path) {
  FileInfo fi;
  fi.Name = Base(path);
  fi.Size = st.st_size;
  fi.ModTime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.IsRegular = S_ISREG(st.st_mode);
  fi.IsSymlink = S_ISLNK(st.st_mode);
  fi.Mode = st.st_mode & 07777;
  fi.Id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return fi;
}

}  // namespace

Expected<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SysError("stat " + path);
  return toInfo(st, path);
}

Expected<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat " + path);
  return toInfo(st, path);
}

Expected<File> File::Open(const std::string& path) {
  // A FIFO without a writer would hold a blocking open until one came, and nothing could stop
  // it. Opened without waiting, the handle then reads as usual: a regular file never blocks,
  // and a pipe that has no writer reads as empty.
  const int fd =
      RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return SysError("open " + path);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("open " + path, err);
  }
  return File(fd, path);
}

Expected<File> File::Create(const std::string& path, uint32_t perm) {
  const int fd = RetryEINTR([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(perm));
  });
  if (fd < 0) return SysError("open " + path);
  return File(fd, path);
}

Expected<File> File::OpenAppend(const std::string& path, uint32_t perm) {
  const int fd = RetryEINTR([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  static_cast<mode_t>(perm));
  });
  if (fd < 0) return SysError("open " + path);
  return File(fd, path);
}

Expected<File> File::CreateNew(const std::string& path, uint32_t perm) {
  const int fd = RetryEINTR([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
  });
  if (fd < 0) return SysError("open " + path);
  return File(fd, path);
}

Expected<size_t> File::Read(char* buf, size_t n) {
  const ssize_t got = RetryEINTR([&] { return ::read(static_cast<int>(handle_), buf, n); });
  if (got < 0) return SysError("read " + path_);
  return static_cast<size_t>(got);
}

Expected<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  const ssize_t got = RetryEINTR(
      [&] { return ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset)); });
  if (got < 0) return SysError("read " + path_);
  return static_cast<size_t>(got);
}

Expected<void> File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        RetryEINTR([&] { return ::write(static_cast<int>(handle_), data.data(), data.size()); });
    if (n < 0) return SysError("write " + path_);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Expected<int64_t> File::Seek(int64_t offset, Whence whence) {
  const int w = whence == Whence::kStart     ? SEEK_SET
                : whence == Whence::kCurrent ? SEEK_CUR
                                             : SEEK_END;
  const off_t at = ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), w);
  if (at < 0) return SysError("seek " + path_);
  return static_cast<int64_t>(at);
}

Expected<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return SysError("stat " + path_);
  return toInfo(st, path_);
}

Expected<void> File::Sync() {
  if (RetryEINTR([&] { return ::fsync(static_cast<int>(handle_)); }) != 0) {
    return SysError("sync " + path_);
  }
  return {};
}

Expected<void> File::Close() {
  if (handle_ == kInvalid) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = kInvalid;
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close " + path_);
  return {};
}

Expected<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir's error matters only when path is a directory.
  const int err = errno == ENOTDIR ? unlinkErr : errno;
  return SysError("remove " + path, err);
}

Expected<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename " + from + " " + to);
  return {};
}

Expected<void> MkdirAll(const std::string& path, uint32_t perm) {
  if (auto st = Stat(path)) {
    if (st->IsDir) return {};
    return SysError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") TRY(MkdirAll(parent, perm));
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (auto st = Stat(path); st && st->IsDir) return {};
    return SysError("mkdir " + path, err);
  }
  return {};
}

Expected<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return SysError("open " + path);
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.IsDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
    errno = 0;  // readdir reports its failures only through errno
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdirent " + path, err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace os
