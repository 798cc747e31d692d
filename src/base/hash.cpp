/*
 * Computes SHA-256, MD5 and HMAC digests through OpenSSL and produces two kinds of random data.
 * The one-shot functions keep no state, while the hasher class holds an OpenSSL context that
 * Finish resets for the next message. UUIDs are built on the secure byte source and pass its error
 * on. The fast generator keeps per-thread state that is seeded on first use, and its bounded and
 * unit forms both draw from it.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <random>

#include "base/encoding.h"

namespace base {

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Digest Sha256Hasher::Finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &n);
  // A finalized context accepts no more data until it is initialized again.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return d;
}

Digest Sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(DigestBytes(Sha256(data))); }

std::string Md5Hex(std::string_view data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &n);
  return d;
}

std::string HmacSha512Hex(std::string_view key, std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d, &n);
  // n is the length HMAC reported, 64 bytes for SHA-512, so the unused rest of the buffer is never
  // read.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

Expected<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("secure random generator failed", ErrorKind::kIO);
  }
  return out;
}

Expected<std::string> NewUUID() {
  TRY_ASSIGN(std::string b, RandomBytes(16));
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  // The 16 bytes give 32 hex digits, cut at 8, 12, 16 and 20.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

namespace {

// xoshiro256** state; plain integers, so a thread_local needs no destructor.
struct FastState {
  uint64_t s[4];
  bool seeded;
};
thread_local FastState tFast{};

// k must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

void seed(FastState& st) {
  uint64_t x = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(st.s), sizeof st.s) != 1) {
    // Jitter only needs threads to differ, so a weaker seed is acceptable here.
    std::random_device rd;
    x = (uint64_t{rd()} << 32) ^ rd() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& w : st.s) {  // splitmix64
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }
  // An all-zero state would map to itself and yield 0 forever.
  if ((st.s[0] | st.s[1] | st.s[2] | st.s[3]) == 0) st.s[0] = 1;
  st.seeded = true;
}

}  // namespace

uint64_t FastRandom() {
  FastState& st = tFast;
  if (!st.seeded) seed(st);
  uint64_t* s = st.s;
  // Taken from the state before it advances.
  const uint64_t result = rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

uint64_t FastRandomBelow(uint64_t n) {
  if (n == 0) return 0;
  // Rejection keeps the result uniform for any n.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x;
  do {
    x = FastRandom();
  } while (x >= limit);
  return x % n;
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53 and
// never rounds up to 1.
double FastRandomUnit() { return static_cast<double>(FastRandom() >> 11) * 0x1.0p-53; }

}  // namespace base
