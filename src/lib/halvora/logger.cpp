/*
 * Turns each message into one finished line and writes it to a stdio stream, either behind a level
 * filter or as JSON. Both write methods build the whole line first and hold the logger's mutex
 * only for the fwrite and fflush, so lines from threads sharing one logger do not mix.
 */
#include "lib/halvora/logger.h"

#include <chrono>
#include <cstdlib>

#include "base/hash.h"
#include "base/json.h"

namespace halvora {

namespace {

const char* levelName(HVLoggerLeveled::Level level) {
  switch (level) {
    case HVLoggerLeveled::Level::kTrace:
      return "TRACE";
    case HVLoggerLeveled::Level::kDebug:
      return "DEBUG";
    case HVLoggerLeveled::Level::kInfo:
      return "INFO";
    case HVLoggerLeveled::Level::kWarn:
      return "WARN";
    case HVLoggerLeveled::Level::kError:
      return "ERROR";
    case HVLoggerLeveled::Level::kFatal:
      return "FATAL";
  }
  return "?";
}

}  // namespace

void HVLoggerLeveled::write(Level level, std::string_view msg) {
  // Levels compare in enum order: with a minimum of kWarn, an Info is dropped and an Error passes.
  if (out_ == nullptr || level < minimum_) return;
  std::string line = levelName(level);
  line += ' ';
  line += msg;
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void HVLoggerLeveled::Fatal(std::string_view msg) {
  write(Level::kFatal, msg);
  // exit() flushes and closes every stdio stream, the output included.
  std::exit(1);
}

void HVLoggerGCP::write(std::FILE* stream, std::string_view severity, std::string_view msg) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down keeps nanos between 0 and 999999999: 12.5 s gives 12 and 500000000, and -0.25 s,
  // before the epoch, gives -1 and 750000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  // Concurrent first calls wait here for one draw. A failed draw leaves the id empty for good, and
  // the field is then left out.
  std::call_once(instanceOnce_, [this] { instanceID_ = base::NewUUID().value_or(std::string()); });

  std::string line = "{\"message\":";
  base::AppendJSONString(line, msg);
  line += ",\"timestamp\":{\"seconds\":" + std::to_string(seconds.count()) +
          ",\"nanos\":" + std::to_string(nanos.count()) + "}";
  if (!instanceID_.empty()) {
    line += ",\"instance_id\":";
    base::AppendJSONString(line, instanceID_);
  }
  line += ",\"severity\":";
  base::AppendJSONString(line, severity);
  line += "}\n";

  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace halvora
