/*
 * Turns what a failing process left in its log into a report for the next start.
 * InitCrashReporting derives a directory, an ID and a header, and SetupCrashReporting then moves a
 * used log aside, reads it and begins a new one, in that order. The result goes into one
 * process-wide slot that PendingCrashReport exposes. A step that fails ends the set-up but keeps a
 * report already read.
 */
#include "host/crash_report.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "host/log.h"
#include "host/version.h"
#include "os/crash.h"
#include "os/env.h"
#include "os/files.h"
#include "os/path.h"

namespace host {
namespace {

std::optional<PendingCrash>& pending() {
  static std::optional<PendingCrash> p;
  return p;
}

bool onlySpace(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

const std::optional<PendingCrash>& PendingCrashReport() { return pending(); }

base::Expected<std::string> CrashReportDir() {
  // The variable's value is used as it stands, while the two fallbacks below add a subdirectory of
  // their own.
  if (std::string dir = os::Getenv(kCrashDirVar); !dir.empty()) return dir;
  if (auto cache = os::UserCacheDir(); cache && !cache->empty()) {
    return os::Join({*cache, "halvora-adapter"});
  }
  if (auto exe = os::ExecutablePath(); exe && !exe->empty()) {
    return os::Join({os::Dir(*exe), "halvora-adapter"});
  }
  return base::Error("no directory available for crash files");
}

std::string CrashReportID(const std::vector<std::string>& args) {
  std::string data = os::Hostname().value_or(std::string());
  // The NUL bytes keep the argument boundaries in the hash, so {"ab", "c"} and {"a", "bc"} give
  // different IDs.
  data += '\0';
  data += os::ExecutablePath().value_or(std::string());
  for (const std::string& a : args) {
    data += '\0';
    data += a;
  }
  return base::Sha256Hex(data).substr(0, 16);
}

// Skips at most one leading option, so {"-d", "syslog"} gives "syslog". An argument with any other
// character, such as a path with a slash or a key=value pair, gives an empty string and so stays
// out of the header.
std::string CrashReportAdapterType(const std::vector<std::string>& args) {
  size_t i = 0;
  if (!args.empty() && !args[0].empty() && args[0][0] == '-') i = 1;
  if (i >= args.size()) return "";
  const std::string& a = args[i];
  if (a.empty() || a.size() > 64) return "";
  for (char c : a) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "";
  }
  return a;
}

std::string CrashReportHeader(std::string_view adapterType, base::SysTime start) {
  std::string h = "vrx-adapter crash report\n";
  h += fmt::format("version: {}\n", BuildVersion());
  if (std::string rev = BuildRevision(); !rev.empty()) h += fmt::format("revision: {}\n", rev);
  h += fmt::format("runtime: {}\n", RuntimeText());
  if (!adapterType.empty()) h += fmt::format("adapter: {}\n", adapterType);
  h += fmt::format("started: {}\n", base::FormatRFC3339(start));
  return h;
}

base::Expected<CrashFile> ReadCrashFile(const std::string& path) {
  auto f = os::File::Open(path);
  if (!f) {
    if (f.error().Is(base::ErrorKind::kNotFound)) return CrashFile{};
    return f.error();
  }
  std::string data(kMaxCrashReport, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so this repeats until the end of the file or
  // 65536 bytes; a marker beyond that is not found.
  while (got < data.size()) {
    TRY_ASSIGN(const size_t n, f->Read(data.data() + got, data.size() - got));
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  // The marker is a line of its own: at the start of the file or after a line end.
  size_t at = data.rfind(kCrashMarker, 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) {
    // In "a\n--- crash output ---\nboom" the line end is at 1, so at becomes 2: the header keeps
    // its newline and the output is "boom".
    const size_t nl = data.find(std::string("\n") + std::string(kCrashMarker));
    if (nl != std::string::npos) at = nl + 1;
  }
  if (at == std::string::npos) return CrashFile{};
  return CrashFile{data.substr(0, at), data.substr(at + kCrashMarker.size())};
}

base::Expected<bool> HasCrashOutput(const std::string& path) {
  TRY_ASSIGN(const CrashFile file, ReadCrashFile(path));
  // A run that ended without a failure leaves just the header and marker, so blank output counts
  // as none.
  return !onlySpace(file.Output);
}

std::string CutUTF8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // text[cut] exists because the text is longer than max. For "aé" (bytes 61 C3 A9) and max 2,
  // byte 2 is a continuation, so cut drops to 1 and "a" remains.
  size_t cut = max;
  // Step back over continuation bytes to the first byte of the character the limit splits.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

base::Expected<std::optional<PendingCrash>> ReadCrashReport(const std::string& pendingPath) {
  TRY_ASSIGN(const CrashFile file, ReadCrashFile(pendingPath));
  if (onlySpace(file.Output)) {
    (void)os::Remove(pendingPath);  // it may not exist
    return std::optional<PendingCrash>();
  }
  std::string text = file.Header;
  // The file's modification time serves as the time of the crash; if it cannot be read, the line
  // is left out.
  if (auto info = os::Stat(pendingPath)) {
    text += fmt::format("crashed: {}\n", base::FormatRFC3339(info->ModTime));
  }
  text += "\n";
  text += file.Output;
  return std::optional<PendingCrash>(PendingCrash{
      CutUTF8(std::move(text), kMaxCrashReport), [pendingPath] { (void)os::Remove(pendingPath); }});
}

CrashSetup SetupCrashReporting(const std::string& dir, const std::string& id,
                               const std::string& header) {
  CrashSetup out;
  if (auto r = os::MkdirAll(dir, 0700); !r) {
    out.Err = r.error();
    return out;
  }
  const std::string logPath = os::Join({dir, "crash-" + id + ".log"});
  const std::string pendingPath = os::Join({dir, "crash-" + id + ".pending"});

  auto has = HasCrashOutput(logPath);
  if (!has) {
    out.Err = has.error();
    return out;
  }
  // A used log has to be moved before Create below starts a new one under the same name.
  if (*has) {
    if (auto r = os::Rename(logPath, pendingPath); !r) {
      out.Err = r.error();
      return out;
    }
  }
  // Read even when nothing was moved just now, since a report not yet delivered is still in the
  // pending file from an earlier start.
  auto report = ReadCrashReport(pendingPath);
  if (!report) {
    out.Err = report.error();
    return out;
  }
  out.Report = std::move(*report);

  auto log = os::File::Create(logPath, 0600);
  if (!log) {
    out.Err = log.error();
    return out;
  }
  // Written before the handler is installed, because only text after the marker is taken as crash
  // output.
  if (auto r = log->Write(header + std::string(kCrashMarker)); !r) {
    out.Err = r.error();
    return out;
  }
  (void)log->Close();
  // The handler opens its own handle of the log, for the rest of the process.
  if (auto r = os::InstallCrashHandler(logPath); !r) out.Err = r.error();
  return out;
}

void InitCrashReporting(const std::vector<std::string>& args) {
  // Any non-empty value turns reporting off, even "0", and leaves existing crash files untouched.
  if (!os::Getenv(kNoCrashReportVar).empty()) return;
  auto dir = CrashReportDir();
  if (!dir) {
    Log("crash reporting disabled: {}", dir.error());
    return;
  }
  CrashSetup setup = SetupCrashReporting(
      *dir, CrashReportID(args),
      CrashReportHeader(CrashReportAdapterType(args), base::Clock::Real().Now()));
  if (setup.Err) Log("crash reporting disabled: {}", *setup.Err);
  // Tested apart from Err, as both can be set when a step after the read fails.
  if (setup.Report) {
    Log("found the report of a previous crash, it will be sent to Halvora (set {}=1 to disable "
        "crash reporting)",
        kNoCrashReportVar);
  }
  pending() = std::move(setup.Report);
}

}  // namespace host
