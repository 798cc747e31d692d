// Patterns that find a secret however a vendor spelled it: every character may appear plain,
// percent-encoded, as a JSON escape or as a character reference, independently of its
// neighbours. Such patterns are large and slow to compile, so they are kept in one cache for
// the whole process, keyed by the SHA-256 digest of the secret.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/regex.h"

namespace vendorerr {

// Longer forms are never compiled; literal matching and the residue sweep still cover them.
inline constexpr size_t kMaxPatternForm = 256;

// The pattern source for a form (for tests and size checks); see SecretPattern.
std::string SecretPatternSource(std::string_view form);
// The compiled pattern, or nothing for a form over 256 bytes or one that does not compile.
std::optional<base::Regex> SecretPattern(std::string_view form);

class PatternCache {
 public:
  explicit PatternCache(size_t capacity = 64) : capacity_(capacity) {}
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // The one cache of the process, shared by every adapter.
  static PatternCache& Shared();

  // The compiled pattern of form. Compilation happens once per entry, outside the lock;
  // concurrent callers of the same form wait for it. A failure is not kept, so a later call
  // tries again.
  std::optional<base::Regex> Get(std::string_view form);

  size_t Size() const;

 private:
  struct Entry {
    std::string key;
    std::once_flag once;
    std::optional<base::Regex> pattern;
  };
  using Recency = std::list<std::shared_ptr<Entry>>;  // most recently used first

  std::shared_ptr<Entry> lookup(const std::string& key);
  void forget(const std::shared_ptr<Entry>& entry);

  const size_t capacity_;
  mutable std::mutex mu_;
  Recency recency_;
  std::map<std::string, Recency::iterator> entries_;
};

}  // namespace vendorerr
