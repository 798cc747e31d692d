// The file adapter's insides: the known-file table, the poll cycle that keeps it (poll.cpp),
// the handler that ships each followed file's lines (handler.cpp), the one-time decoding of
// Parquet files (parquet.cpp), and Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/local/file/file.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "lib/tail/pool.h"
#include "lib/tail/tail.h"
#include "os/files.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"
#include "support/utils/logger.h"

namespace vrx_file {

inline constexpr base::Duration kPollPeriod = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultReactivation = std::chrono::seconds(60);
inline constexpr base::Duration kSilenceWarning = std::chrono::seconds(120);
inline constexpr base::Duration kStaleCooldown = std::chrono::seconds(15);
inline constexpr base::Duration kReportInterval = std::chrono::seconds(30);
inline constexpr int64_t kParquetCap = int64_t{1} << 30;
// The most lines a handler takes from its follower at once. The lines, and their records
// while they wait for room in the window, stand beside the window, so a batch is only as
// large as admitting under one lock needs.
inline constexpr size_t kBatchLines = 256;
// The threads that serve the handlers of files with lines to read (all made with the first
// file), and how many batches one handler takes before the others get their turn.
inline constexpr size_t kWorkers = 4;
inline constexpr int kBatchesPerTurn = 256;
// A multi-line JSON record that grows past this is shipped as it stands.
inline constexpr size_t kMaxPendingJSON = size_t{64} << 20;

// One known file. Fields the handler writes are atomic; the rest belong to the poll task
// (under the adapter's mu).
struct TailInfo {
  std::shared_ptr<tail::Tail> Tail;
  bool IsInactive = false;
  std::atomic<int64_t> LastData{0};  // Unix seconds of the last record; 0: none yet
  // The file number (inode, or file index) of the file followed, for messages; 0: none yet.
  std::atomic<uint64_t> Inode{0};
  os::FileInfo OpenStat;
  // The file as examined when it was stopped for inactivity: only a change from this wakes it.
  os::FileInfo StoppedStat;
  // While stopped, the file it held was rotated away: a follower reads that file's rest first.
  bool ReadingRotated = false;
  std::atomic<int64_t> LinesRead{0};
  std::atomic<int64_t> BytesRead{0};
  std::atomic<int64_t> ResumeOffset{0};
  // The file that the record at ResumeOffset came from: the follower may have moved on from
  // OpenStat's file to its successor.
  std::mutex ShippedMu;
  std::optional<os::FileId> ShippedFrom;
  // True while the handler waits for room in the window or for its turn: that is not stale.
  std::atomic<bool> Waiting{false};
  std::shared_ptr<base::Signal> HandlerDone;
  base::SysTime SeenModTime{};
  int64_t SeenSize = 0;
  int64_t SeenOffset = 0;
  bool Reopening = false;
  bool Released = false;
  base::SysTime ReleasedAt{};
  int StaleReopens = 0;
  bool ProcessedAsParquet = false;
  std::atomic<bool> ParquetDecoding{false};
  int64_t ParquetSize = 0;
  base::SysTime ParquetModTime{};
};

class FileAdapter final : public utils::VRXClient {
 public:
  // The clock paces the poll cycle and stamps records; the host gives the real one.
  FileAdapter(FileConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock);
  ~FileAdapter() override;
  std::shared_ptr<base::Signal> Start();
  base::Expected<void> Close() override;

 private:
  using Entry = std::shared_ptr<TailInfo>;

  // poll.cpp
  void pollFiles();
  void pollCycle(int64_t n, bool first);
  void checkKnown(int64_t n, const std::string& path, const Entry& info, base::SysTime now,
                  std::vector<std::string>& forget);
  void checkActive(int64_t n, const std::string& path, const Entry& info, const os::FileInfo& st,
                   base::SysTime now);
  void reactivate(const std::string& path, const Entry& info, const os::FileInfo& st,
                  base::SysTime now);
  bool readRotatedAway(const std::string& path, const Entry& info, const os::FileInfo& st);
  void checkGone(const std::string& path, const Entry& info, std::vector<std::string>& forget);
  void addNew(int64_t n, const std::string& path, bool first, base::SysTime now);
  tail::Config tailConfig(tail::SeekInfo start) const;
  void startTail(const Entry& info, std::shared_ptr<tail::Tail> t, int64_t offset);
  bool isStaleHandle(const Entry& info, const os::FileInfo& st);
  void releaseStale(const std::string& path, const Entry& info);
  void markReleased(const Entry& info);
  // False when the file could not be opened again: the entry is forgotten.
  bool reopenReleased(const std::string& path, const Entry& info, const os::FileInfo& st);
  void retire(const Entry& info);
  // Where the file that the entry holds lives on beside the missing path, if it does.
  std::optional<std::string> findMoved(const std::string& path, const TailInfo& info) const;
  void setOpenStat(TailInfo& info, const os::FileInfo& st);
  // Where a new follower of the entry's path starts: just after the last record shipped when
  // the path still names that file and holds that much, else at the beginning.
  int64_t resumeOffsetFor(TailInfo& info, const os::FileInfo& st);
  bool skipNotRegular(const std::string& path, const os::FileInfo& st);
  void dropTailEntryIfMatch(const std::string& path, const Entry& info);

  // handler.cpp
  struct Handler;
  void startHandler(std::shared_ptr<tail::Tail> t, Entry info);
  void beginHandler(Handler& h);
  void endHandler(Handler& h);
  void handleInput(Handler& h);
  void finishHandler(Handler& h);
  void consume(Handler& h, std::vector<tail::Line>& lines);
  // The records of one batch on their way to the client.
  struct Shipment {
    std::vector<vrxclient::MessagePtr> records;
    int64_t count = 0;  // records taken by this handler, for the progress report
    int64_t lines = 0;
    int64_t bytes = 0;
    int64_t resume = 0;
    bool opened = false;  // a line of the batch was the first after an opening
    bool any = false;
  };
  void took(tail::Tail& t, TailInfo& info, std::string record, const tail::Line& last,
            Shipment& out);
  void ship(tail::Tail& t, TailInfo& info, Shipment& out);
  bool acquireSerial();
  void releaseSerial();

  // parquet.cpp
  void processParquetFile(const std::string& path, Entry info);

  void debug(const std::string& s) const { utils::Logger(conf_.ClientOptions).Debug(s); }
  void warn(const std::string& s) const { utils::Logger(conf_.ClientOptions).Warn(s); }
  void error(const std::string& s) const {
    utils::Logger(conf_.ClientOptions).Error(base::Error(s));
  }

  FileConfig conf_;
  std::unique_ptr<utils::Sink> vrxClient_;
  base::Clock& clock_;
  base::CancelSource cancel_;
  base::Duration writeTimeout_{0};
  base::Duration inactivityThreshold_{0};
  base::Duration reactivationThreshold_{0};

  std::mutex mu_;
  std::map<std::string, Entry> tailFiles_;
  // Followers no longer in the table that still deliver what their handle holds.
  using Retired = std::pair<std::shared_ptr<tail::Tail>, std::shared_ptr<base::Signal>>;
  std::vector<Retired> retired_;
  // Matches that are no regular file (a directory, a FIFO), warned about once while they stay.
  std::map<std::string, os::FileId> notRegular_;

  std::mutex serialMu_;
  std::condition_variable serialCv_;
  bool serialHeld_ = false;

  std::thread poller_;
  // Serves the handlers (a serial one is not among them: it has a thread of its own).
  tail::Pool pool_{kWorkers, kBatchLines, kBatchesPerTurn};
  // The serial handlers' threads.
  base::TaskGroup handlers_;
  base::TaskGroup parquet_;
  std::atomic<bool> closed_{false};
};

// Whether the file is Parquet: by its name (".parquet", or ".parquet.gz"), else by the
// signature at both ends.
base::Expected<bool> DetectParquetFile(const std::string& path);

struct ParquetBytes {
  std::string Bytes;
  int64_t Size = 0;
  base::SysTime ModTime{};
};
// The whole file, decompressed when its name says gzip; both the file and its content are
// limited to `cap` bytes. Size and ModTime are filled even on failure once known.
base::Expected<ParquetBytes> ReadParquetBytes(const std::string& path, int64_t cap, int64_t& size,
                                              base::SysTime& modTime);

// Adds braces outside JSON strings to `depth`, never below 0.
int64_t BraceDepth(std::string_view line, int64_t depth);

}  // namespace vrx_file
