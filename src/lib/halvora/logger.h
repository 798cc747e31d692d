// The platform API client's logger. HVLoggerEmpty is used whenever a caller gives none;
// HVLoggerLeveled writes through a levelled sink; HVLoggerGCP writes one JSON line per message.
// Every implementation may be called from several threads at once.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace halvora {

class HVLogger {
 public:
  virtual ~HVLogger() = default;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  virtual void Fatal(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Trace(std::string_view msg) = 0;
  virtual void Warn(std::string_view msg) = 0;
};

class HVLoggerEmpty final : public HVLogger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Fatal(std::string_view) override {}
  void Info(std::string_view) override {}
  void Trace(std::string_view) override {}
  void Warn(std::string_view) override {}
};

// A levelled logger: a line "<LEVEL> <message>" for every event at or above the minimum level,
// written to its output. A default-made one has no output and writes nothing.
// Fatal ends the process with exit code 1 after writing, whether or not it wrote.
class HVLoggerLeveled final : public HVLogger {
 public:
  enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

  HVLoggerLeveled() = default;
  HVLoggerLeveled(std::FILE* out, Level minimum) : out_(out), minimum_(minimum) {}

  void Debug(std::string_view msg) override { write(Level::kDebug, msg); }
  void Error(std::string_view msg) override { write(Level::kError, msg); }
  [[noreturn]] void Fatal(std::string_view msg) override;
  void Info(std::string_view msg) override { write(Level::kInfo, msg); }
  void Trace(std::string_view msg) override { write(Level::kTrace, msg); }
  void Warn(std::string_view msg) override { write(Level::kWarn, msg); }

 private:
  void write(Level level, std::string_view msg);

  std::FILE* out_ = nullptr;
  Level minimum_ = Level::kTrace;
  std::mutex mu_;
};

// One compact JSON object per message, in the shape cloud log collectors read:
// {"message":...,"timestamp":{"seconds":...,"nanos":...},"instance_id":...,"severity":...}.
// Error and Fatal go to the error stream, the rest to the output stream; Fatal does not end
// the process. The instance id is a random UUID drawn on first use and kept for the logger's
// life.
class HVLoggerGCP final : public HVLogger {
 public:
  HVLoggerGCP() : HVLoggerGCP(stdout, stderr) {}
  HVLoggerGCP(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void Debug(std::string_view msg) override { write(out_, "DEBUG", msg); }
  void Error(std::string_view msg) override { write(err_, "ERROR", msg); }
  void Fatal(std::string_view msg) override { write(err_, "CRITICAL", msg); }
  void Info(std::string_view msg) override { write(out_, "INFO", msg); }
  void Trace(std::string_view msg) override { write(out_, "DEFAULT", msg); }
  void Warn(std::string_view msg) override { write(out_, "WARNING", msg); }

 private:
  void write(std::FILE* stream, std::string_view severity, std::string_view msg);

  std::FILE* out_;
  std::FILE* err_;
  std::once_flag instanceOnce_;
  std::string instanceID_;
  std::mutex mu_;
};

}  // namespace halvora
