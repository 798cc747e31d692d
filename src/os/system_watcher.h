// The one system change watcher of the process, shared by every watch of every follower (Linux
// allows a user only 128 of them by default). Each registration gets every event of its path:
// two watches of one path never steal each other's events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/expected.h"

namespace os {

enum EventKind : uint32_t {
  kEventCreate = 1,
  kEventWrite = 2,
  kEventRemove = 4,
  kEventRename = 8,
  kEventAttrib = 16,
  // The system dropped events (its queue overflowed): whatever is watched must be looked at
  // again.
  kEventRescan = 32,
};

struct WatchEvent {
  std::string Path;  // the path of the registration the event is for
  uint32_t Kinds = 0;
};

// Runs on the watcher's thread with the watcher's lock held: it must be quick and must not
// add or remove watches.
using WatchCallback = std::function<void(const WatchEvent&)>;

// A live registration; destroying it removes it, and once the destructor has returned its
// callback neither runs nor will run.
class WatchRegistration {
 public:
  virtual ~WatchRegistration() = default;
};

enum class WatchMode {
  kFile,       // the file itself
  kCreate,     // the directory that holds the file, only for events that name the file
  kDirectory,  // a directory: every entry's events (Path the entry's) and its own removal
};

// How often a watched file held open must be looked at besides its events; 0: never. Windows
// reports a file's deletion only once its last handle is closed, and the follower holds one, so
// there the file itself is looked at; Linux reports the unlink at once.
extern const base::Duration kOpenFileRecheck;

base::Expected<std::unique_ptr<WatchRegistration>> AddWatch(const std::string& path, WatchMode mode,
                                                            WatchCallback cb);

}  // namespace os
