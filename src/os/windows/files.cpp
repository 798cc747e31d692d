#include "os/files.h"

#include <windows.h>

#include <algorithm>

#include "os/path.h"
#include "os/windows/win_error.h"

namespace os {

using base::Error;
using base::Expected;
using windows::LastError;
using windows::Narrow;
using windows::Widen;

namespace {

// Readers share everything: a followed log must stay renamable and deletable by its writer.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t fromHandle(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

// 100-nanosecond intervals from 1601 to 1970.
constexpr int64_t kEpochDelta = 116444736000000000LL;

base::SysTime fromFiletime(const FILETIME& ft) {
  const int64_t ticks =
      (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDelta;
  return base::SysTime(
      std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(ticks) * 100));
}

FileInfo toInfo(const BY_HANDLE_FILE_INFORMATION& bh, const std::string& path) {
  FileInfo fi;
  fi.Name = Base(path);
  fi.Size = static_cast<int64_t>(static_cast<uint64_t>(bh.nFileSizeHigh) << 32 | bh.nFileSizeLow);
  fi.ModTime = fromFiletime(bh.ftLastWriteTime);
  fi.IsDir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.IsSymlink = (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  fi.IsRegular = !fi.IsDir && !fi.IsSymlink && (bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // Windows has one permission bit, the read-only attribute; the rest is read as POSIX does.
  fi.Mode = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (fi.IsDir) fi.Mode |= 0111;
  fi.Id = FileId{bh.dwVolumeSerialNumber,
                 static_cast<uint64_t>(bh.nFileIndexHigh) << 32 | bh.nFileIndexLow};
  return fi;
}

Expected<FileInfo> statPath(const std::string& path, bool followLinks, const char* op) {
  // Directories open only with backup semantics; attributes need no read access.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(std::string(op) + " " + path);
  BY_HANDLE_FILE_INFORMATION bh;
  const bool ok = ::GetFileInformationByHandle(h, &bh);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return windows::WinError(std::string(op) + " " + path, err);
  return toInfo(bh, path);
}

Expected<HANDLE> openHandle(const std::string& path, DWORD access, DWORD disposition,
                            uint32_t perm) {
  // Without a write bit in perm, a newly created file is read-only, as with chmod.
  const DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h =
      ::CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open " + path);
  return h;
}

}  // namespace

Expected<FileInfo> Stat(const std::string& path) { return statPath(path, true, "stat"); }
Expected<FileInfo> Lstat(const std::string& path) { return statPath(path, false, "lstat"); }

Expected<File> File::Open(const std::string& path) {
  TRY_ASSIGN(HANDLE h, openHandle(path, GENERIC_READ, OPEN_EXISTING, 0666));
  return File(fromHandle(h), path);
}

Expected<File> File::Create(const std::string& path, uint32_t perm) {
  TRY_ASSIGN(HANDLE h, openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, perm));
  return File(fromHandle(h), path);
}

Expected<File> File::OpenAppend(const std::string& path, uint32_t perm) {
  // Append-only access makes every write land at the end, even with other writers.
  TRY_ASSIGN(HANDLE h, openHandle(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                  OPEN_ALWAYS, perm));
  return File(fromHandle(h), path);
}

Expected<File> File::CreateNew(const std::string& path, uint32_t perm) {
  // Writable while it is written whatever perm says, so that the write itself is allowed.
  TRY_ASSIGN(HANDLE h, openHandle(path, GENERIC_WRITE, CREATE_NEW, perm | 0200));
  return File(fromHandle(h), path);
}

Expected<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(toHandle(handle_), buf, want, &got, nullptr)) {
    // A pipe whose writer is gone has ended, like a file.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return LastError("read " + path_);
  }
  return static_cast<size_t>(got);
}

Expected<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  // A positioned read on a synchronous handle still moves its position; put it back.
  LARGE_INTEGER zero{}, here{};
  if (!::SetFilePointerEx(toHandle(handle_), zero, &here, FILE_CURRENT)) {
    return LastError("seek " + path_);
  }
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  const bool ok = ::ReadFile(toHandle(handle_), buf, want, &got, &ov);
  const DWORD err = ::GetLastError();
  ::SetFilePointerEx(toHandle(handle_), here, nullptr, FILE_BEGIN);
  if (!ok) {
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return windows::WinError("read " + path_, err);
  }
  return static_cast<size_t>(got);
}

Expected<void> File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(toHandle(handle_), data.data(), want, &put, nullptr)) {
      return LastError("write " + path_);
    }
    data.remove_prefix(put);
  }
  return {};
}

Expected<int64_t> File::Seek(int64_t offset, Whence whence) {
  const DWORD w = whence == Whence::kStart     ? FILE_BEGIN
                  : whence == Whence::kCurrent ? FILE_CURRENT
                                               : FILE_END;
  LARGE_INTEGER to{}, at{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(toHandle(handle_), to, &at, w)) return LastError("seek " + path_);
  return static_cast<int64_t>(at.QuadPart);
}

Expected<FileInfo> File::Stat() const {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!::GetFileInformationByHandle(toHandle(handle_), &bh)) return LastError("stat " + path_);
  return toInfo(bh, path_);
}

Expected<void> File::Sync() {
  if (!::FlushFileBuffers(toHandle(handle_))) return LastError("sync " + path_);
  return {};
}

Expected<void> File::Close() {
  if (handle_ == kInvalid) return {};
  HANDLE h = toHandle(handle_);
  handle_ = kInvalid;
  if (!::CloseHandle(h)) return LastError("close " + path_);
  return {};
}

Expected<void> Remove(const std::string& path) {
  const std::wstring w = Widen(path);
  if (::DeleteFileW(w.c_str())) return {};
  DWORD fileErr = ::GetLastError();
  // A read-only file can be unlinked on POSIX; here its attribute has to go first.
  if (fileErr == ERROR_ACCESS_DENIED) {
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
        ::SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (::DeleteFileW(w.c_str())) return {};
      fileErr = ::GetLastError();
      ::SetFileAttributesW(w.c_str(), attrs);
    }
  }
  if (::RemoveDirectoryW(w.c_str())) return {};
  const DWORD dirErr = ::GetLastError();
  // RemoveDirectory's error matters only when path is a directory.
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  const bool isDir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  return windows::WinError("remove " + path, isDir ? dirErr : fileErr);
}

Expected<void> Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename " + from + " " + to);
  }
  return {};
}

Expected<void> MkdirAll(const std::string& path, uint32_t perm) {
  if (auto st = Stat(path)) {
    if (st->IsDir) return {};
    return windows::WinError("mkdir " + path, ERROR_DIRECTORY);
  }
  const std::string parent = Dir(path);
  if (parent != path && parent != ".") TRY(MkdirAll(parent, perm));
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Someone else may have made it meanwhile.
    if (auto st = Stat(path); st && st->IsDir) return {};
    return windows::WinError("mkdir " + path, err);
  }
  return {};
}

Expected<std::vector<DirEntry>> ReadDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(Widen(Join({path, "*"})).c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    // An empty directory has no entries at all (not even "." on some file systems).
    if (::GetLastError() == ERROR_FILE_NOT_FOUND && Stat(path)) {
      return std::vector<DirEntry>();
    }
    return LastError("open " + path);
  }
  std::vector<DirEntry> out;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back(DirEntry{Narrow(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(h, &fd));
  const DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return windows::WinError("readdirent " + path, err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace os
