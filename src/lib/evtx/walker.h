// Walks an EVTX file: checks its header, reads it one 64 KiB chunk at a time, and hands out
// each event record's decoded tree in the form it is shipped in (a JSON object), one record
// per call. Damage is reported and passed over so that every intact record still arrives: a
// cut last chunk yields its complete records, and a bad chunk or record does not end the walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/expected.h"
#include "base/json.h"
#include "lib/evtx/binxml.h"

namespace evtx {

inline constexpr size_t kChunkSize = 65536;
inline constexpr size_t kFileHeaderSize = 128;
inline constexpr size_t kChunkHeaderSize = 128;
inline constexpr size_t kRecordHeaderSize = 24;
inline constexpr size_t kFirstRecordOffset = 512;
inline constexpr size_t kMaxRecordsPerChunk = 10240;

// Where the bytes come from: an opened file, or memory in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes from offset; 0 at or past the end.
  virtual base::Expected<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
};

struct EVTXHeader {
  uint16_t MinorVersion = 0;
  uint16_t MajorVersion = 0;
  uint16_t HeaderBlockSize = 0;  // file offset of the first chunk
};

struct ChunkHeader {
  uint64_t FirstEventRecNumber = 0;
  uint64_t LastEventRecNumber = 0;
};

struct EventRecordHeader {
  uint32_t Size = 0;  // the next record starts this many bytes after this one
  uint64_t RecordID = 0;
};

struct GeneratedEvent {
  // The record's top-level entries, when Err is none. The object owns the arena that all its
  // values are allocated from, and the values inside only refer to it: one taken out must be
  // copied into a storage of its own, as base::Value(v, {}) does, to outlive the object.
  base::Object Event;
  // Damage found on the way: reported, and the walk goes on after it.
  std::optional<base::Error> Err;
};

class EventGenerator {
 public:
  // Reads and checks the file header.
  static base::Expected<std::unique_ptr<EventGenerator>> GenerateEvents(
      std::unique_ptr<ByteSource> file);

  // The next record or report; none once the file is read to its end or Close was called.
  std::optional<GeneratedEvent> Next();
  // Ends the walk at the next call of Next; may be called from any thread.
  void Close() { closed_.store(true, std::memory_order_release); }

 private:
  explicit EventGenerator(std::unique_ptr<ByteSource> file, uint64_t firstChunk)
      : file_(std::move(file)), chunkOffset_(firstChunk) {}

  // Reads the chunk at chunkOffset_; none when it is ready or skipped, else what to hand out.
  std::optional<std::optional<GeneratedEvent>> loadChunk();
  std::optional<GeneratedEvent> finishChunk();
  base::Expected<size_t> readFull(char* buf, size_t n, int64_t offset);

  std::unique_ptr<ByteSource> file_;
  std::atomic<bool> closed_{false};
  bool ended_ = false;
  uint64_t chunkOffset_;
  // The chunk being walked.
  std::string buf_;
  size_t chunkBytes_ = 0;
  bool inChunk_ = false;
  std::unique_ptr<ChunkDecoder> decoder_;
  uint64_t position_ = 0, nextNumber_ = 0, lastNumber_ = 0, collected_ = 0;
  bool numbersLeft_ = false;
};

// The record's tree as its JSON text would read back: a value that JSON cannot hold (a NaN or
// infinite number) becomes null inside a map and makes a list unwritable, and a record with
// an unwritable top-level entry is dropped (none).
std::optional<base::Object> ShippedEvent(base::Value event);

}  // namespace evtx
