/*
 * Checks mapping and index descriptors before they are used, and reads the lenient form of
 * rename_only. The Validate methods combine the free check functions, which other code can also
 * call one by one. Each check returns at its first failure, and optional settings left empty pass.
 * Apart from the time zone lookup, which reads an environment variable and the file system, the
 * descriptor checks depend only on their input.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/regex.h"
#include "base/strings.h"
#include "lib/vrxclient/protocol.h"
#include "lib/vrxclient/unicode.h"

namespace vrxclient::protocol {
namespace {

constexpr size_t kMaxEventsPathBytes = 512;
constexpr size_t kMaxEventsPathSegments = 10;

base::Expected<void> checkSegment(std::string_view seg) {
  if (seg.empty()) {
    return base::Error("events_path must not start or end with '/' or contain an empty segment");
  }
  // Trimming can only shorten, so a changed size means there was whitespace at an end; whitespace
  // inside a segment is allowed.
  if (unicode::TrimSpace(seg).size() != seg.size()) {
    return base::Error("events_path segments must not start or end with whitespace");
  }
  for (size_t pos = 0; pos < seg.size();) {
    char32_t c;
    // Steps by whole characters, not bytes, so the text must already be valid UTF-8, which
    // ValidateEventsPath makes sure of.
    pos += base::DecodeRune(seg, pos, c);
    if (unicode::IsControl(c) || unicode::IsFormat(c)) {
      return base::Error("events_path must not contain control or invisible format characters");
    }
  }
  return {};
}

// Looks a zone name up in the system's zone database, the way zone names are resolved
// everywhere in the platform's tooling: "UTC" and "Local" always exist, other names are files
// of the database, and a name that could leave the database folder is refused.
base::Expected<void> lookupTimeZone(const std::string& name) {
  if (name == "UTC" || name == "Local") return {};
  // The name must not be empty, as front() reads its first character; MappingDescriptor::Validate
  // skips empty ones. A leading '/' matters because joining an absolute path to a root would
  // discard the root.
  if (name.find("..") != std::string::npos || name.front() == '/' ||
      name.find('\\') != std::string::npos) {
    return base::Error("time: invalid location name");
  }
  std::vector<std::filesystem::path> roots;
  // A folder named by ZONEINFO is searched before the system ones; a variable set to nothing is
  // ignored.
  if (const char* env = std::getenv("ZONEINFO"); env != nullptr && *env != '\0') {
    roots.emplace_back(env);
  }
  for (const char* dir :
       {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
    roots.emplace_back(dir);
  }
  for (const auto& root : roots) {
    std::error_code ec;
    // With ec given, a missing or unreadable folder yields false instead of throwing, and the
    // search goes on to the next root.
    if (std::filesystem::is_regular_file(root / name, ec)) return {};
  }
  return base::Errorf("unknown time zone {}", name);
}

}  // namespace

base::Expected<void> ValidateEventsPath(std::string_view path) {
  if (path.empty()) return {};
  // Counts bytes, not characters: exactly 512 still passes.
  if (path.size() > kMaxEventsPathBytes) {
    return base::Errorf("events_path too long (max {} bytes)", kMaxEventsPathBytes);
  }
  if (!base::IsValidUTF8(path)) return base::Error("events_path is not valid UTF-8");
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    // On the last segment slash is npos, and substr clips the huge length to the end of the path.
    // "a/b" gives "a" and "b"; "/a" gives an empty first segment, which checkSegment refuses.
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() > kMaxEventsPathSegments) {
    return base::Errorf("events_path too deep (max {} segments)", kMaxEventsPathSegments);
  }
  for (const auto seg : segments) TRY(checkSegment(seg));
  return {};
}

bool IsValidSensorIdentityType(std::string_view type) {
  // The comparison is exact, so "Email" is refused.
  return type.empty() || type == "email" || type == "device" || type == "username" ||
         type == "github_login";
}

base::Expected<void> CheckGrokDefinitions(const std::map<std::string, std::string>& defs) {
  for (const auto& [name, pattern] : defs) {
    if (name.find(':') != std::string::npos) {
      return base::Error("name contains unsupported character ':'");
    }
  }
  return {};
}

base::Expected<void> CheckRegexp(const std::string& pattern) {
  // Only success or failure matters here; the compiled expression is thrown away.
  TRY(base::Regex::Compile(pattern));
  return {};
}

base::Expected<void> MappingDescriptor::Validate() const {
  TRY(ValidateEventsPath(EventsPath));
  if (!IsValidSensorIdentityType(SensorIdentityType)) {
    return base::Error("invalid sensor_identity_type");
  }
  if (!ParsingRE.empty()) TRY(CheckRegexp(ParsingRE));
  if (!ParsingGrok.empty()) TRY(CheckGrokDefinitions(ParsingGrok));
  if (!EventTimeTimezone.empty()) {
    auto zone = lookupTimeZone(EventTimeTimezone);
    if (!zone) {
      // The text is finished before the next line moves the error out of zone.
      const std::string text = fmt::format("invalid timezone {}: {}",
                                           base::Quote(EventTimeTimezone), zone.error().Text());
      return base::Wrap(std::move(zone).error(), text);
    }
  }
  return {};
}

base::Expected<void> IndexDescriptor::Validate() const {
  if (!Regexp.empty()) TRY(CheckRegexp(Regexp));
  return {};
}

base::Expected<void> ReadRenameOnly(const base::Value& in, bool& into, base::ReadContext& c) {
  // Real booleans and every other non-text value take the ordinary reading path; only texts are
  // parsed here.
  if (!in.is_string()) return base::ReadPlain(in, into, c);
  const std::optional<bool> b = base::ParseBool(in.get_string());
  // The text is not repeated in the error: like every value, it is outside input.
  if (!b) return c.Fail("not a boolean");
  into = *b;
  return {};
}

}  // namespace vrxclient::protocol
