// Crash reporting. Each start writes a fresh crash log (a header and a marker line) and has the
// process append the text of any fatal failure to it. The next start with the same host,
// executable and arguments finds a log with output, moves it to the pending file and makes the
// pending report, which the first ingestion client to connect sends; once it has been
// delivered, the pending file is deleted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"

namespace host {

inline constexpr std::string_view kNoCrashReportVar = "VRX_NO_CRASH_REPORT";
inline constexpr std::string_view kCrashDirVar = "VRX_CRASH_DIR";
inline constexpr std::string_view kCrashMarker = "--- crash output ---\n";
inline constexpr size_t kMaxCrashReport = 65536;

// A report from a previous run: its text, and what to do once the platform has it.
struct PendingCrash {
  std::string Text;
  std::function<void()> OnDelivered;
};

// The whole set-up at start, with the arguments after the program name. Failures are reported
// and leave the program without crash reporting; they never stop it.
void InitCrashReporting(const std::vector<std::string>& args);
// The report found at start, if any.
const std::optional<PendingCrash>& PendingCrashReport();

base::Expected<std::string> CrashReportDir();
std::string CrashReportID(const std::vector<std::string>& args);
std::string CrashReportAdapterType(const std::vector<std::string>& args);
std::string CrashReportHeader(std::string_view adapterType, base::SysTime start);

// Prepares the crash log in dir and reads the previous run's report. A report may come back
// together with an error of a later step.
struct CrashSetup {
  std::optional<PendingCrash> Report;
  std::optional<base::Error> Err;
};
CrashSetup SetupCrashReporting(const std::string& dir, const std::string& id,
                               const std::string& header);

// The parts before and after the marker; both empty for a missing file or one without marker.
struct CrashFile {
  std::string Header, Output;
};
base::Expected<CrashFile> ReadCrashFile(const std::string& path);
base::Expected<bool> HasCrashOutput(const std::string& path);
base::Expected<std::optional<PendingCrash>> ReadCrashReport(const std::string& pendingPath);

// text cut to at most max bytes, before any UTF-8 character that would cross the limit.
std::string CutUTF8(std::string text, size_t max);

}  // namespace host
