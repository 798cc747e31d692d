// Hashing and randomness: SHA-256, HMAC-SHA256 and HMAC-SHA512 digests, secure random bytes and
// version-4 UUIDs, and a fast, non-secure random source for jitter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace base {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);  // lower case
// MD5 in lower-case hex: only for checksums that peers define with it, never for security.
std::string Md5Hex(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);
// HMAC-SHA512 in lower-case hex, for peers that sign requests with it.
std::string HmacSha512Hex(std::string_view key, std::string_view data);

// A running SHA-256 over data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Digest Finish();  // the hasher starts over afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest bytes as a text, for comparisons and hex output.
inline std::string_view DigestBytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Bytes from the system's secure generator.
Expected<std::string> RandomBytes(size_t n);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from the secure generator, lower case.
Expected<std::string> NewUUID();

// Fast random numbers for jitter and sampling; never for secrets. Each thread has its own
// state, seeded from the secure generator, so calls need no lock.
uint64_t FastRandom();
// Uniform in [0, n); 0 when n is 0.
uint64_t FastRandomBelow(uint64_t n);
// Uniform in [0, 1).
double FastRandomUnit();

}  // namespace base
