// Parquet files are read whole, once, and shipped one record per row.
#include <fmt/format.h>

#include "adapters/local/file/file_adapter.h"
#include "base/compress.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/utils/payload.h"
#include "support/utils/ship_line.h"

namespace vrx_file {
namespace {

constexpr std::string_view kMagic = "PAR1";
// Rows are handed to the client this many at a time, under one lock of its send buffer.
constexpr size_t kRowBatch = 256;

// The match ignores case and cuts the three characters of ".gz" before testing the rest:
// "A.Parquet.GZ" passes, while "a.gz" does not.
bool gzippedByName(const std::string& path) {
  const std::string l = base::ToLower(path);
  return l.ends_with(".gz") && std::string_view(l).substr(0, l.size() - 3).ends_with(".parquet");
}

}  // namespace

// The name settles it without opening the file, so an empty file with a matching name still counts
// as Parquet. Other names need the mark at both ends.
base::Expected<bool> DetectParquetFile(const std::string& path) {
  if (base::ToLower(path).ends_with(".parquet") || gzippedByName(path)) return true;
  TRY_ASSIGN(os::File f, os::File::Open(path));
  TRY_ASSIGN(const os::FileInfo st, f.Stat());
  // Room for two marks that do not overlap; it also keeps the footer offset, size - 4, from going
  // negative.
  if (st.Size < 8) return false;
  char head[4];
  char foot[4];
  TRY_ASSIGN(const size_t h, f.ReadAt(head, 4, 0));
  if (h < 4 || std::string_view(head, 4) != kMagic) return false;
  TRY_ASSIGN(const size_t t, f.ReadAt(foot, 4, st.Size - 4));
  return t == 4 && std::string_view(foot, 4) == kMagic;
}

// The cap bounds both the size on disk and the bytes after unpacking. size and modTime are set as
// soon as the file has been examined, even if a later step fails.
base::Expected<ParquetBytes> ReadParquetBytes(const std::string& path, int64_t cap, int64_t& size,
                                              base::SysTime& modTime) {
  TRY_ASSIGN(os::File f, os::File::Open(path));
  TRY_ASSIGN(const os::FileInfo st, f.Stat());
  size = st.Size;
  modTime = st.ModTime;
  if (st.Size > cap) return base::Errorf("file size {} exceeds parquet cap {}", st.Size, cap);
  base::GzipReader::Source fromFile = [&f](char* buf, size_t n) { return f.Read(buf, n); };
  std::unique_ptr<base::GzipReader> gunzip;
  if (gzippedByName(path)) gunzip = std::make_unique<base::GzipReader>(fromFile);
  // At most cap + 1 bytes, so that content past the cap is told from content at it.
  const auto limit = static_cast<size_t>(cap) + 1;
  std::string out;
  // The spare byte lets an unchanged plain file end without growing the buffer: 100 bytes go into
  // 101, and the next read returns 0. Unpacked content may need more, hence the doubling below.
  out.resize(std::min<size_t>(static_cast<size_t>(st.Size) + 1, limit));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(out.size() * 2, limit));
    }
    base::Expected<size_t> n = gunzip ? gunzip->Read(out.data() + got, out.size() - got)
                                      : fromFile(out.data() + got, out.size() - got);
    if (!n) return gunzip ? base::Wrapf(std::move(n).error(), "gunzip: {}") : std::move(n).error();
    if (*n == 0) break;
    got += *n;
  }
  if (got > static_cast<size_t>(cap)) return base::Errorf("payload exceeds parquet cap {}", cap);
  out.resize(got);
  // The size on disk, not the unpacked length, because the poll cycle compares it with a fresh
  // stat.
  return ParquetBytes{std::move(out), st.Size, st.ModTime};
}

void FileAdapter::processParquetFile(const std::string& path, Entry info) {
  debug(fmt::format("[NEW PARQUET] Decoding: {} | inode={}", path, info->Inode.load()));
  auto done = [&] { info->ParquetDecoding.store(false); };
  int64_t size = 0;
  base::SysTime modTime{};
  base::Expected<ParquetBytes> bytes = ReadParquetBytes(path, kParquetCap, size, modTime);
  if (!bytes) {
    error(fmt::format("read parquet {}: {}", path, bytes.error()));
    // With its entry gone, a path that is still listed counts as new in the next cycle and is
    // tried again.
    dropTailEntryIfMatch(path, info);
    return done();
  }
  {
    // The poll cycle reads these fields under the same lock. They date from before the read, so a
    // later change of size or time shows up as a rewrite.
    std::lock_guard<std::mutex> lock(mu_);
    info->ParquetSize = bytes->Size;
    info->ParquetModTime = bytes->ModTime;
  }
  base::Expected<std::string> lines = utils::ParquetToJSONLines(cancel_.GetContext(), bytes->Bytes);
  if (!lines) {
    error(fmt::format("parquet decode {}: {}", path, lines.error()));
    dropTailEntryIfMatch(path, info);
    return done();
  }
  std::vector<vrxclient::MessagePtr> batch;
  batch.reserve(kRowBatch);
  auto ship = [&] {
    // Counted before shipping, since the batch is refilled afterwards without being cleared here.
    const size_t n = batch.size();
    utils::ShipLines(*vrxClient_, conf_.ClientOptions, batch, writeTimeout_);
    info->LinesRead.fetch_add(static_cast<int64_t>(n));
  };
  for (std::string_view rest = *lines; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view row = rest.substr(0, nl);
    // The last row may lack a line feed; npos + 1 would wrap to 0 and repeat that row for ever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (row.empty()) continue;
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->TextPayload = std::string(row);
    msg->TimestampMs = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
    batch.push_back(std::move(msg));
    if (batch.size() == kRowBatch) ship();
  }
  // The remainder: 600 rows go out as 256, 256 and 88.
  if (!batch.empty()) ship();
  info->BytesRead.store(static_cast<int64_t>(lines->size()));
  info->LastData.store(base::UnixSeconds(clock_.Now()));
  debug(fmt::format("[PARQUET DONE] {} | rows={} bytes={}", path, info->LinesRead.load(),
                    lines->size()));
  // Rewrite checks skip this entry until the flag drops, so every way out must clear it.
  done();
}

}  // namespace vrx_file
