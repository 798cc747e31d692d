// De-duplicators: remember keys over a rotating time window, so that adapters whose vendor
// feeds repeat records ship each record once. An adapter may be given one by the program that
// embeds it; otherwise it makes a local one and closes it in its own Close.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"

namespace utils {

struct DedupeKey {
  std::string Key;
  base::SysTime Time;  // when the keyed record happened; the local de-duplicator ignores it
};

class Deduper {
 public:
  virtual ~Deduper() = default;
  // True when the key was seen already; otherwise it is remembered from now on.
  virtual bool CheckAndAdd(std::string_view key) = 0;
  virtual void Close() = 0;
};

class CheckingDeduper : public Deduper {
 public:
  // True when the key was seen; remembers nothing.
  virtual bool Check(std::string_view key) = 0;
};

class BatchDeduper : public CheckingDeduper {
 public:
  virtual void AddMany(const std::vector<DedupeKey>& keys) = 0;
  // One seen-flag per key, in order.
  virtual std::vector<bool> CheckMany(const std::vector<DedupeKey>& keys) = 0;
};

// Keeps ttl / window buckets of keys (at least one); every window the oldest bucket is emptied
// and receives the new keys, so a key is remembered for between ttl - window and ttl. Close
// stops the ageing; the keys stay readable and writable. Safe for use from several threads.
// Fails with "window is larger than ttl" when ttl is shorter than window.
base::Expected<std::shared_ptr<BatchDeduper>> NewLocalDeduper(
    base::Duration window, base::Duration ttl, base::Clock& clock = base::Clock::Real());

}  // namespace utils
