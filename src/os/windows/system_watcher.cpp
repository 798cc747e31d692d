// Windows: every watched directory is read with ReadDirectoryChangesW into one completion port,
// which one thread serves. A file is watched through its directory, filtered by name.
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/path.h"
#include "os/system_watcher.h"
#include "os/windows/win_error.h"

namespace os {
namespace {

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD kBufferSize = 64 * 1024;

// File names compare without regard to case, as the file system does.
std::wstring folded(std::wstring s) {
  if (!s.empty()) ::CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

class Tracker {
 public:
  static base::Expected<Tracker*> Get() {
    static Tracker* tracker = nullptr;
    static std::optional<base::Error> failure;
    static std::once_flag once;
    std::call_once(once, [] {
      HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
      if (port == nullptr) {
        failure = base::Wrapf(os::windows::LastError("CreateIoCompletionPort"),
                              "failed to create Watcher: {}");
        return;
      }
      // It serves until the process ends, so it is never destroyed.
      tracker = new Tracker(port);
    });
    if (!tracker) return *failure;
    return tracker;
  }

  base::Expected<uint64_t> Add(const std::string& path, WatchMode mode, WatchCallback cb) {
    const std::string dir = mode == WatchMode::kDirectory ? path : os::Dir(path);
    const std::wstring key = folded(os::windows::Widen(dir));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dirs_.find(key);
    if (it == dirs_.end()) {
      TRY_ASSIGN(Dir * d, open(dir));
      it = dirs_.emplace(key, d).first;
    }
    const uint64_t id = nextId_++;
    it->second->regs.emplace(
        id, Reg{path, folded(os::windows::Widen(os::Base(path))), mode, std::move(cb), dir});
    ids_[id] = it->second;
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    Dir* d = it->second;
    ids_.erase(it);
    d->regs.erase(id);
    if (d->regs.empty()) retire(d);
  }

 private:
  struct Reg {
    std::string path;
    std::wstring name;  // folded
    WatchMode mode;
    WatchCallback cb;
    std::string dir;
  };
  struct Dir {
    std::wstring key;
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    std::vector<char> buf = std::vector<char>(kBufferSize);
    std::map<uint64_t, Reg> regs;
    bool retired = false;
  };

  // The tracker is made once and never destroyed, so no registration can outlive it while the
  // process exits; its thread lives as long as the process and is never joined.
  explicit Tracker(HANDLE port) : port_(port) {
    std::thread([this] { run(); }).detach();
  }

  base::Expected<Dir*> open(const std::string& dir) {
    HANDLE h =
        ::CreateFileW(os::windows::Widen(dir).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os::windows::LastError("watch " + dir);
    auto d = std::make_unique<Dir>();
    d->key = folded(os::windows::Widen(dir));
    d->handle = h;
    if (::CreateIoCompletionPort(h, port_, reinterpret_cast<ULONG_PTR>(d.get()), 0) == nullptr ||
        !arm(*d)) {
      base::Error err = os::windows::LastError("watch " + dir);
      ::CloseHandle(h);
      return err;
    }
    return d.release();
  }

  static bool arm(Dir& d) {
    d.ov = OVERLAPPED{};
    return ::ReadDirectoryChangesW(d.handle, d.buf.data(), kBufferSize, FALSE, kNotifyFilter,
                                   nullptr, &d.ov, nullptr) != 0;
  }

  // Its read is cancelled; the thread frees it when the cancellation completes.
  void retire(Dir* d) {
    auto it = dirs_.find(d->key);
    if (it != dirs_.end() && it->second == d) dirs_.erase(it);
    d->retired = true;
    ::CancelIoEx(d->handle, &d->ov);
  }

  void run() {
    for (;;) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_, &n, &key, &ov, INFINITE);
      if (ov == nullptr) continue;
      std::lock_guard<std::mutex> lock(mu_);
      auto* d = reinterpret_cast<Dir*>(key);
      if (d->retired) {
        ::CloseHandle(d->handle);
        delete d;
        continue;
      }
      if (!ok || n == 0) {
        // The buffer overflowed (n == 0) or the read failed: whatever is watched is looked
        // at again.
        for (auto& [id, r] : d->regs) r.cb({r.path, kEventRescan});
      } else {
        dispatch(*d, n);
      }
      if (!arm(*d)) {
        // The directory is gone: its watchers hear of it and no more.
        for (auto& [id, r] : d->regs) r.cb({r.path, kEventRemove});
        for (auto& [id, r] : d->regs) ids_.erase(id);
        d->regs.clear();
        retire(d);
        ::CloseHandle(d->handle);
        d->handle = INVALID_HANDLE_VALUE;
        // No read is pending, so no completion will free it.
        delete d;
      }
    }
  }

  static uint32_t kinds(DWORD action) {
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME:
        return kEventCreate;
      case FILE_ACTION_REMOVED:
        return kEventRemove;
      case FILE_ACTION_RENAMED_OLD_NAME:
        return kEventRename;
      default:
        return kEventWrite;
    }
  }

  void dispatch(Dir& d, DWORD n) {
    for (DWORD off = 0; off < n;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(d.buf.data() + off);
      const std::wstring raw(info->FileName, info->FileNameLength / sizeof(WCHAR));
      // Only entries of the directory itself: the watch is not recursive.
      if (raw.find(L'\\') == std::wstring::npos) {
        const std::wstring name = folded(raw);
        const uint32_t k = kinds(info->Action);
        for (auto& [id, r] : d.regs) {
          if (r.mode == WatchMode::kDirectory) {
            r.cb({os::Join({r.dir, os::windows::Narrow(raw)}), k});
          } else if (r.name == name) {
            r.cb({r.path, k});
          }
        }
      }
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
  }

  const HANDLE port_;
  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<std::wstring, Dir*> dirs_;
  std::map<uint64_t, Dir*> ids_;
};

class Registration final : public WatchRegistration {
 public:
  Registration(Tracker* t, uint64_t id) : tracker_(t), id_(id) {}
  ~Registration() override { tracker_->Remove(id_); }

 private:
  Tracker* tracker_;
  uint64_t id_;
};

}  // namespace

const base::Duration kOpenFileRecheck = std::chrono::seconds(1);

base::Expected<std::unique_ptr<WatchRegistration>> AddWatch(const std::string& path, WatchMode mode,
                                                            WatchCallback cb) {
  TRY_ASSIGN(Tracker * t, Tracker::Get());
  TRY_ASSIGN(const uint64_t id, t->Add(os::Clean(path), mode, std::move(cb)));
  return std::unique_ptr<WatchRegistration>(std::make_unique<Registration>(t, id));
}

}  // namespace os
