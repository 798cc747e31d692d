/*
 * Pulls event records out of an EVTX source lazily, one result per call of Next. GenerateEvents
 * has to accept the file header first; Next then loops over loading a chunk, stepping through its
 * records and finishing it, until it has an event or a report to return. The members hold the
 * state between calls: inChunk_ says that buf_ and decoder_ describe a chunk in progress,
 * numbersLeft_ that it may still yield records, and ended_ that no further chunk is to be read.
 */
#include "lib/evtx/walker.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/encoding.h"

namespace evtx {

namespace {

// The lengths are explicit because the magics contain zero bytes, where a plain C string would
// end.
constexpr std::string_view kFileMagic("ElfFile\0", 8);
constexpr std::string_view kChunkMagic("ElfChnk\0", 8);
constexpr std::string_view kRecordMagic("\x2a\x2a\0\0", 4);

GeneratedEvent report(std::string text) { return GeneratedEvent{{}, base::Error(std::move(text))}; }

std::string failureText(DecodeFailure f, uint64_t recordID) {
  switch (f) {
    case DecodeFailure::kRecordTooDeep:
      return fmt::format("record {}: nested more than {} levels deep, skipped", recordID,
                         DecodeLimits::kMaxDepth);
    case DecodeFailure::kRecordTooLarge:
      return fmt::format("record {}: expands beyond {} MiB or takes too long to decode, skipped",
                         recordID, DecodeLimits::kMaxRecordCost >> 20);
    default:
      return fmt::format(
          "record {}: the chunk's templates expand beyond bounds, rest of chunk "
          "skipped",
          recordID);
  }
}

// False when the value cannot be written as JSON; maps write such entries as null.
bool writable(base::Value& v) {
  // Edits the tree while testing it: a bad value is nulled by the nearest enclosing map, while a
  // list passes the failure up. So {"b": [1, NaN]} becomes {"b": null}, not {"b": [1, null]}.
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (base::Value& e : v.get_array()) {
        if (!writable(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) {
        if (!writable(kv.value())) kv.value() = nullptr;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::optional<base::Object> ShippedEvent(base::Value event) {
  if (!event.is_object()) return std::nullopt;
  for (auto& kv : event.get_object()) {
    // Top-level values are tested here rather than by passing the whole object to writable, which
    // would null a bad entry instead of dropping the record.
    if (!writable(kv.value())) return std::nullopt;
  }
  return std::move(event.get_object());
}

base::Expected<size_t> EventGenerator::readFull(char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    TRY_ASSIGN(const size_t r,
               file_->ReadAt(buf + got, n - got, offset + static_cast<int64_t>(got)));
    // A read of 0 bytes means the end of the source, so the result may be less than n; callers
    // compare it with the size they wanted.
    if (r == 0) break;
    got += r;
  }
  return got;
}

base::Expected<std::unique_ptr<EventGenerator>> EventGenerator::GenerateEvents(
    std::unique_ptr<ByteSource> file) {
  char h[kFileHeaderSize];
  auto got = file->ReadAt(h, sizeof h, 0);
  size_t n = 0;
  if (got) {
    n = *got;
    // Files give short reads only at their end, but keep reading until they say so.
    while (n < sizeof h) {
      auto more = file->ReadAt(h + n, sizeof h - n, static_cast<int64_t>(n));
      if (!more) {
        // The failure is moved into got so that the one check after the loop covers the first read
        // and the later ones alike.
        got = std::move(more);
        break;
      }
      if (*more == 0) break;
      n += *more;
    }
  }
  // Tested before n, because a failed first read also leaves n at 0 and would otherwise be
  // reported as an empty file.
  if (!got) return base::Wrapf(std::move(got).error(), "Read: {}");
  if (n == 0) return base::Error("Read: EOF");
  if (n < sizeof h) return base::Error("Read: unexpected EOF");
  if (std::string_view(h, 8) != kFileMagic) {
    return base::Error("file is not an EVTX file (wrong magic)");
  }
  EVTXHeader header{base::ReadLE16(h + 36), base::ReadLE16(h + 38), base::ReadLE16(h + 40)};
  if (header.MajorVersion != 3 || header.MinorVersion > 2) {
    return base::Error("unsupported EVTX version");
  }
  return std::unique_ptr<EventGenerator>(
      new EventGenerator(std::move(file), header.HeaderBlockSize));
}

std::optional<std::optional<GeneratedEvent>> EventGenerator::loadChunk() {
  // The buffer is sized for a full chunk each time; chunkBytes_ holds how much of it is real, and
  // bytes beyond that must not be used.
  buf_.resize(kChunkSize);
  auto got = readFull(buf_.data(), kChunkSize, static_cast<int64_t>(chunkOffset_));
  if (!got) {
    // After a read error the walk stops for good: the error is handed out once, and the next call
    // of Next finds ended_ set.
    ended_ = true;
    return std::optional<GeneratedEvent>(GeneratedEvent{{}, std::move(got).error()});
  }
  chunkBytes_ = *got;
  if (chunkBytes_ == 0) {
    ended_ = true;  // the clean end of the file
    // The outer optional is set and the inner one empty: there is nothing to hand out, and Next
    // loops once more to see ended_.
    return std::optional<GeneratedEvent>();
  }
  const std::string_view bytes(buf_.data(), chunkBytes_);
  if (chunkBytes_ >= kChunkMagic.size() && bytes.substr(0, 8) != kChunkMagic) {
    // Not a chunk (a free one, or damage): the next may be.
    chunkOffset_ += kChunkSize;
    if (chunkBytes_ < kChunkSize) ended_ = true;
    return std::nullopt;
  }
  if (chunkBytes_ < kChunkHeaderSize) {
    ended_ = true;
    return std::optional<GeneratedEvent>(report("unexpected EOF"));
  }
  const ChunkHeader header{base::ReadLE64(buf_.data() + 8), base::ReadLE64(buf_.data() + 16)};
  // The decoder is built over a view of buf_, and finishChunk drops it before the buffer is filled
  // again.
  decoder_ = std::make_unique<ChunkDecoder>(bytes);
  inChunk_ = true;
  position_ = kFirstRecordOffset;
  nextNumber_ = header.FirstEventRecNumber;
  lastNumber_ = header.LastEventRecNumber;
  // A last number below the first marks a chunk without records; it is finished at once.
  numbersLeft_ = lastNumber_ >= nextNumber_;
  collected_ = 0;
  return std::nullopt;
}

std::optional<GeneratedEvent> EventGenerator::finishChunk() {
  inChunk_ = false;
  decoder_.reset();
  chunkOffset_ += kChunkSize;
  if (chunkBytes_ < kChunkSize) {
    // The file ends inside this chunk: its complete records were handed out, the rest is lost.
    ended_ = true;
    return report("unexpected EOF");
  }
  return std::nullopt;
}

std::optional<GeneratedEvent> EventGenerator::Next() {
  while (!closed_.load(std::memory_order_acquire)) {
    if (!inChunk_) {
      if (ended_) return std::nullopt;
      if (auto out = loadChunk()) {
        if (*out) return std::move(*out);
        continue;
      }
      if (!inChunk_) continue;
    }
    if (!numbersLeft_) {
      if (auto out = finishChunk()) return out;
      continue;
    }
    const uint64_t number = nextNumber_;
    // The last number is detected before stepping, not by comparing after it, because a
    // lastNumber_ of the largest 64-bit value would make the increment wrap to 0 and the loop run
    // on.
    if (nextNumber_ == lastNumber_) {
      numbersLeft_ = false;
    } else {
      ++nextNumber_;
    }
    const uint64_t start = position_;
    // Comes before the magic test, so a header cut by the end of the file is not reported as a
    // missing one. Continuing leads to finishChunk, which reports the cut.
    if (chunkBytes_ < kChunkSize && start + kRecordHeaderSize > chunkBytes_) {
      numbersLeft_ = false;  // cut off by the end of the file, reported with the chunk
      continue;
    }
    Cursor c{std::string_view(buf_.data(), chunkBytes_), start};
    const std::string magic = c.Bytes(4);
    // Braces evaluate their elements from left to right, so the size is read before the record ID,
    // as they are stored.
    const EventRecordHeader header{c.U32(), c.U64()};
    if (magic != kRecordMagic) {
      // The chunk's numbers promise more records than it holds: the rest are lost.
      numbersLeft_ = false;
      return report(
          fmt::format("record {}: no record header where one was expected, rest of "
                      "chunk skipped",
                      number));
    }
    // A smaller size would put the next record inside this one, and a size of 0 would leave
    // position_ where it is.
    if (header.Size < kRecordHeaderSize) {
      numbersLeft_ = false;
      return report(
          fmt::format("record {}: size {} is smaller than its header, rest of chunk "
                      "skipped",
                      header.RecordID, header.Size));
    }
    if (start + header.Size > chunkBytes_ && chunkBytes_ < kChunkSize) {
      numbersLeft_ = false;  // cut off by the end of the file
      continue;
    }
    if (++collected_ > kMaxRecordsPerChunk) {
      numbersLeft_ = false;
      return report("Too many records in chunk");
    }
    ChunkDecoder::Record rec = decoder_->DecodeRecord(start + kRecordHeaderSize);
    // Moved on before the failure is looked at, so a record that is too deep or too large is
    // passed over and the next call starts after it.
    position_ = start + header.Size;
    if (rec.Failure == DecodeFailure::kChunkTooCostly) numbersLeft_ = false;
    if (rec.Failure != DecodeFailure::kNone)
      return report(failureText(rec.Failure, header.RecordID));
    // A record that decodes to no event is skipped without a report, though it has counted towards
    // kMaxRecordsPerChunk.
    if (!rec.Event) continue;
    // Only a number read as a float or double can be one that JSON cannot hold.
    if (!rec.MayHoldNonFinite && rec.Event->is_object()) {
      return GeneratedEvent{std::move(rec.Event->get_object()), std::nullopt};
    }
    if (auto shipped = ShippedEvent(std::move(*rec.Event))) {
      return GeneratedEvent{std::move(*shipped), std::nullopt};
    }
  }
  return std::nullopt;
}

}  // namespace evtx
