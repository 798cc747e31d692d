// Linux: one inotify descriptor for the process and one thread that reads it.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "os/path.h"
#include "os/posix/sys_error.h"
#include "os/system_watcher.h"

namespace os {
namespace {

constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                              IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

class Tracker {
 public:
  static base::Expected<Tracker*> Get() {
    static Tracker* tracker = nullptr;
    static std::optional<base::Error> failure;
    static std::once_flag once;
    std::call_once(once, [] {
      const int fd = ::inotify_init1(IN_CLOEXEC);
      if (fd < 0) {
        failure = base::Wrapf(os::posix::SysError("inotify_init1"), "failed to create Watcher: {}");
        return;
      }
      // It serves until the process ends, so it is never destroyed.
      tracker = new Tracker(fd);
    });
    if (!tracker) return *failure;
    return tracker;
  }

  base::Expected<uint64_t> Add(const std::string& path, WatchMode mode, WatchCallback cb) {
    const bool forCreate = mode == WatchMode::kCreate;
    const bool isDir = mode != WatchMode::kFile;
    const std::string watched = forCreate ? os::Dir(path) : path;
    std::lock_guard<std::mutex> lock(mu_);
    // IN_MASK_ADD: a second path naming the same inode must not narrow the first one's mask.
    const int wd =
        ::inotify_add_watch(fd_, watched.c_str(), (isDir ? kDirMask : kFileMask) | IN_MASK_ADD);
    if (wd < 0) return os::posix::SysError("inotify_add_watch " + watched);
    const uint64_t id = nextId_++;
    Watched& w = wds_[wd];
    if (w.regs.empty()) w.path = watched, w.isDir = isDir;
    w.regs.emplace(id, Reg{path, mode, std::move(cb)});
    ids_[id] = wd;
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    const int wd = it->second;
    ids_.erase(it);
    auto w = wds_.find(wd);
    if (w == wds_.end()) return;
    w->second.regs.erase(id);
    if (w->second.regs.empty()) {
      ::inotify_rm_watch(fd_, wd);
      wds_.erase(w);
    }
  }

 private:
  struct Reg {
    std::string path;
    WatchMode mode;
    WatchCallback cb;
  };
  struct Watched {
    std::string path;
    bool isDir = false;
    std::map<uint64_t, Reg> regs;
  };

  // The tracker is made once and never destroyed, so no registration can outlive it while the
  // process exits; its thread lives as long as the process and is never joined.
  explicit Tracker(int fd) : fd_(fd) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = os::posix::RetryEINTR([&] { return ::read(fd_, buf, sizeof buf); });
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        dispatch(*ev);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  }

  static uint32_t kinds(uint32_t mask) {
    uint32_t k = 0;
    if (mask & (IN_CREATE | IN_MOVED_TO)) k |= kEventCreate;
    if (mask & IN_MODIFY) k |= kEventWrite;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_IGNORED)) k |= kEventRemove;
    if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) k |= kEventRename;
    if (mask & IN_ATTRIB) k |= kEventAttrib;
    return k;
  }

  void dispatch(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (auto& [wd, w] : wds_) {
        for (auto& [id, r] : w.regs) r.cb({r.path, kEventRescan});
      }
      return;
    }
    auto it = wds_.find(ev.wd);
    if (it == wds_.end()) return;
    Watched& w = it->second;
    const uint32_t k = kinds(ev.mask);
    if (w.isDir && ev.len > 0) {
      // An entry of a watched directory: only the registrations for that entry, or for the
      // whole directory, hear of it.
      for (auto& [id, r] : w.regs) {
        if (r.mode == WatchMode::kDirectory) {
          r.cb({os::Join({w.path, ev.name}), k});
        } else if (r.mode == WatchMode::kCreate && os::Base(r.path) == ev.name) {
          r.cb({r.path, k});
        }
      }
    } else if (k != 0) {
      // The watched file or directory itself. A directory that goes takes the chance of a
      // creation with it: its waiters look again.
      for (auto& [id, r] : w.regs) {
        r.cb({r.path, r.mode == WatchMode::kCreate ? kEventRescan : k});
      }
    }
    if (ev.mask & IN_IGNORED) {
      // The system dropped the watch (its file is gone): its registrations stay until their
      // owners remove them, with nothing left to remove.
      for (auto& [id, r] : w.regs) ids_.erase(id);
      wds_.erase(it);
    }
  }

  const int fd_;
  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<int, Watched> wds_;
  std::map<uint64_t, int> ids_;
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

const base::Duration kOpenFileRecheck = base::Duration(0);

base::Expected<std::unique_ptr<WatchRegistration>> AddWatch(const std::string& path, WatchMode mode,
                                                            WatchCallback cb) {
  TRY_ASSIGN(Tracker * t, Tracker::Get());
  TRY_ASSIGN(const uint64_t id, t->Add(os::Clean(path), mode, std::move(cb)));
  return std::unique_ptr<WatchRegistration>(std::make_unique<Registration>(t, id));
}

}  // namespace os
