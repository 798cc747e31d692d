#include "support/utils/payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "base/compress.h"

namespace utils {
// While set, allocations above this many bytes fail as if memory had run out.
std::atomic<size_t> gFailAbove{0};
}  // namespace utils

// The replaced operators pair malloc with free; GCC, seeing both inlined, takes that for a
// mismatch of new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
void* allocate(size_t n) {
  const size_t limit = utils::gFailAbove.load();
  if (limit != 0 && n > limit) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void* allocateOrThrow(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every form that pairs with the plain delete is replaced, so that allocation and release
// always meet in malloc and free.
void* operator new(size_t n) { return allocateOrThrow(n); }
void* operator new[](size_t n) { return allocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace utils {
namespace {

std::string twoGroups() {
  std::ifstream f(std::string(PARQUET_FIXTURES) + "/two_groups.parquet", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(IsParquetFile, ByNameOrBySignature) {
  EXPECT_TRUE(IsParquetFile("logs/DATA.PARQUET", ""));
  EXPECT_TRUE(IsParquetFile("x.bin", "PAR1PAR1"));
  EXPECT_FALSE(IsParquetFile("x.bin", "PAR1xPA")) << "7 bytes";
  EXPECT_FALSE(IsParquetFile("x.bin", "PAR1 text"));
  EXPECT_FALSE(IsParquetFile("x.parquet.gz", "PAR1"));
}

TEST(PrepareBundleData, NameAndContentDecide) {
  const base::Context ctx;
  const std::string pq = twoGroups();
  auto lines = ParquetToJSONLines(ctx, pq);
  ASSERT_TRUE(lines) << lines.error().Text();
  ASSERT_EQ(lines->substr(0, 20), "{\"a\":\"row 0\",\"b\":0}\n");
  const std::string gz = base::GzipCompress(pq);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
    bool compressed;
  } cases[] = {
      {"logs.json.gz", "gzip bytes", "gzip bytes", true},
      {"a.gz", gz, gz, true},  // Parquet inside, but the name does not say so
      {".gz", "x", "x", true},
      {"logs/A.PARQUET.GZ", gz, *lines, false},
      {".parquet.gz", gz, *lines, false},
      {"DATA.PARQUET", pq, *lines, false},
      {"x.bin", pq, *lines, false},
      {"x.bin", "plain text", "plain text", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    auto got = PrepareBundleData(ctx, c.name, c.bytes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Data, c.want) << c.name;
    EXPECT_EQ(got->Compressed, c.compressed) << c.name;
  }
}

TEST(PrepareBundleData, FailuresNameTheObject) {
  const base::Context ctx;
  struct Case {
    const char* name;
    std::string bytes;
    const char* prefix;
  } cases[] = {
      {"bad.parquet.gz", "not gzip", "gunzip bad.parquet.gz: "},
      {"x.bin", "PAR1PAR1", "parquet decode x.bin: parquet.NewReader: "},
      {"Logs.Parquet", "text", "parquet decode Logs.Parquet: parquet.NewReader: "},
      {"t.parquet.gz", base::GzipCompress("PAR1 not a footer PAR1"),
       "parquet decode t.parquet.gz: parquet.NewReader: "},
  };
  for (const Case& c : cases) {
    auto got = PrepareBundleData(ctx, c.name, c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text().rfind(c.prefix, 0), 0u) << got.error().Text();
  }
}

TEST(PrepareBundleData, CancelledContextGivesItsCause) {
  base::CancelSource cancel;
  cancel.Cancel();
  auto got = PrepareBundleData(cancel.GetContext(), "a.parquet", twoGroups());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context canceled");
  auto lines = ParquetToJSONLines(cancel.GetContext(), twoGroups());
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().Is(base::ErrCancelled));
}

// A file too large for the memory at hand is not a bad file: the caller must be able to tell.
TEST(PrepareBundleData, RunningOutOfMemoryIsNotADecodingError) {
  const std::string pq = twoGroups();
  gFailAbove = 64 << 10;  // the JSON lines of the fixture outgrow this
  auto got = PrepareBundleData(base::Context(), "a.parquet", pq);
  gFailAbove = 0;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kOutOfMemory)) << got.error().Text();
  EXPECT_EQ(got.error().Text().rfind("parquet decode a.parquet: ", 0), 0u)
      << "the log names the object: " << got.error().Text();
}

// A gzip stream of zeros up to the limit is taken (and then is no Parquet file); one byte more is
// refused before it is converted. The streams are 1024 members of 1 MiB each, which also shows
// that every member is read.
TEST(PrepareBundleData, GunzipLimitIsExact) {
#if defined(__SANITIZE_THREAD__)
  // The 2 GiB this takes at its peak become some 8 GiB in ThreadSanitizer's shadow memory, which
  // a machine running the suite in parallel may not have; the other builds run it.
  GTEST_SKIP() << "too large for ThreadSanitizer's shadow memory";
#endif
  const base::Context ctx;
  const std::string member = base::GzipCompress(std::string(1 << 20, '\0'));
  std::string exact;
  for (size_t i = 0; i < kMaxGunzipBytes >> 20; ++i) exact += member;
  {
    auto got = PrepareBundleData(ctx, "z.parquet.gz", exact);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().rfind("parquet decode z.parquet.gz: ", 0), 0u)
        << got.error().Text();
  }
  auto got = PrepareBundleData(ctx, "z.parquet.gz", exact + base::GzipCompress("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "gunzip z.parquet.gz: decompressed size exceeds 1073741824 bytes");
  EXPECT_TRUE(got.error().Is(base::ErrDecompressedTooLarge));
}

}  // namespace
}  // namespace utils
