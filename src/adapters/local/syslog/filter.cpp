/*
 * Turns the configured source and pattern lists into a filter, applies it to senders and messages,
 * and tallies what was refused. The list readers refuse null elements; NewSyslogFilter then parses
 * prefixes and compiles patterns, so a bad entry fails at construction and not per message.
 * AllowsSource and DropsLine only read that filter. DropStats is the one mutable state shared
 * under a mutex: Start opens the first period, and each TakeReport closes one and opens the next.
 */
#include "adapters/local/syslog/filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/local/syslog/syslog.h"
#include "base/durations.h"
#include "base/strings.h"
#include "base/yaml.h"

namespace vrx_syslog {
namespace {

constexpr size_t kTopSenders = 10;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Brings an entry to the form NormalizeSender gives a sender: IPv4-mapped input becomes plain
// IPv4, and zones are refused.
base::Expected<net::IPPrefix> parseSource(std::string_view name, size_t i, std::string_view entry) {
  const std::string quoted = base::Quote(entry);
  if (entry.find('/') == std::string_view::npos) {
    base::Expected<net::IPAddr> ip = net::ParseIP(entry);
    if (!ip) {
      return base::Errorf(
          "{}[{}]: {} is not an IP address or CIDR range (host names are not supported): {}", name,
          i, quoted, ip.error().Text());
    }
    if (!ip->Zone().empty()) {
      return base::Errorf("{}[{}]: {}: IPv6 zones are not supported", name, i, quoted);
    }
    // A bare address becomes a prefix of its full length, /32 for IPv4, so it matches that one
    // host.
    const net::IPAddr a = ip->Unmap();
    return net::IPPrefix{a, a.BitLen()};
  }
  base::Expected<net::IPPrefix> p = net::ParsePrefix(entry);
  if (!p) {
    return base::Errorf("{}[{}]: {} is not an IP address or CIDR range: {}", name, i, quoted,
                        p.error().Text());
  }
  if (!p->Addr.Zone().empty()) {
    return base::Errorf("{}[{}]: {}: IPv6 zones are not supported", name, i, quoted);
  }
  if (p->Addr.Is4In6()) {
    // The mapped block is itself a /96, so a shorter prefix would also cover addresses that have
    // no IPv4 form.
    if (p->Bits < 96) {
      return base::Errorf("{}[{}]: {} mixes IPv4-mapped and IPv6 addresses; use an IPv4 CIDR range",
                          name, i, quoted);
    }
    // Without the 96 leading bits the length shrinks by as much: a mapped /112 becomes an IPv4
    // /16.
    p->Addr = p->Addr.Unmap();
    p->Bits -= 96;
  }
  p->Addr = p->Addr.Masked(p->Bits);
  return *p;
}

base::Error emptyEntry(size_t i) {
  return base::Errorf("entry {} is empty", i).WithKind(base::ErrorKind::kInvalid);
}

}  // namespace

base::Expected<void> ReadFilterListJSON(const base::Value& in, FilterList& l,
                                        base::ReadContext& c) {
  if (in.is_null()) {
    l.clear();
    return {};
  }
  // Nulls are looked for before ReadPlain so that the error can name the index.
  if (in.is_array()) {
    const base::Array& a = in.get_array();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].is_null()) return emptyEntry(i);
    }
  }
  return base::ReadPlain(in, l, c);
}

base::Expected<void> ReadFilterListYAML(const base::YAMLNode& in, FilterList& l,
                                        base::ReadContext& c) {
  if (in.IsNull()) {
    l.clear();
    return {};
  }
  if (in.Type == base::YAMLNode::Kind::kSequence) {
    for (size_t i = 0; i < in.Items.size(); ++i) {
      const base::YAMLNode& item = in.Items[i];
      // A scalar can also resolve to null, and is then refused like a null item.
      if (item.IsNull() ||
          (item.Type == base::YAMLNode::Kind::kScalar && base::ResolveYAMLScalar(item).is_null())) {
        return emptyEntry(i);
      }
    }
  }
  return base::ReadPlain(in, l, c);
}

net::IPAddr NormalizeSender(const net::IPAddr& ip) { return ip.Unmap().WithoutZone(); }

// Stops at the first bad entry, so the caller gets either the whole list in its configured order
// or an error. An entry of blanks alone counts as empty.
base::Expected<std::vector<net::IPPrefix>> ParseSources(std::string_view name,
                                                        const FilterList& entries) {
  std::vector<net::IPPrefix> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = trimSpace(entries[i]);
    if (entry.empty()) return base::Errorf("{}[{}]: empty entry", name, i);
    TRY_ASSIGN(net::IPPrefix p, parseSource(name, i, entry));
    out.push_back(std::move(p));
  }
  return out;
}

bool PrefixesContain(const std::vector<net::IPPrefix>& prefixes, const net::IPAddr& sender) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const net::IPPrefix& p) { return p.Contains(sender); });
}

base::Expected<std::optional<SyslogFilter>> NewSyslogFilter(const SyslogConfig& conf) {
  SyslogFilter f;
  TRY_ASSIGN(f.Allowed, ParseSources("allowed_sources", conf.AllowedSources));
  TRY_ASSIGN(f.Denied, ParseSources("denied_sources", conf.DeniedSources));
  for (size_t i = 0; i < conf.DropPatterns.size(); ++i) {
    const std::string& pattern = conf.DropPatterns[i];
    // An empty expression would match every message and so drop them all.
    if (pattern.empty()) return base::Errorf("drop_patterns[{}]: empty pattern", i);
    base::Expected<base::Regex> re = base::Regex::Compile(pattern);
    if (!re) {
      return base::Errorf("drop_patterns[{}]: invalid regular expression {}: {}", i,
                          base::Quote(pattern), re.error().Text());
    }
    f.DropPatterns.push_back(std::move(*re));
  }
  if (f.Allowed.empty() && f.Denied.empty() && f.DropPatterns.empty()) {
    return std::optional<SyslogFilter>();
  }
  return std::optional<SyslogFilter>(std::move(f));
}

// Denial wins: with a /8 allowed and a /16 inside it denied, a sender in that /16 is refused. An
// empty allowed list admits everyone not denied. The sender is compared as given, so pass it
// through NormalizeSender first.
bool AllowsSource(const std::optional<SyslogFilter>& f, const net::IPAddr& sender) {
  if (!f) return true;
  if (!f->Allowed.empty() && !PrefixesContain(f->Allowed, sender)) return false;
  return !PrefixesContain(f->Denied, sender);
}

bool DropsLine(const std::optional<SyslogFilter>& f, std::string_view message) {
  if (!f || f->DropPatterns.empty()) return false;
  // Newline-framed messages can still end in a carriage return, so terminators are cut from this
  // local view before matching; the caller's text is unchanged.
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
    message.remove_suffix(1);
  }
  return std::any_of(f->DropPatterns.begin(), f->DropPatterns.end(),
                     [&](const base::Regex& re) { return re.Search(message); });
}

// Call before the first TakeReport; otherwise the first period is measured from a
// default-constructed instant.
void DropStats::Start(base::Instant now) {
  std::lock_guard<std::mutex> lock(mu_);
  since_ = now;
}

void DropStats::Add(DropKind kind, const net::IPAddr& sender) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (kind) {
    case DropKind::kConnection:
      ++connections_;
      break;
    case DropKind::kDatagram:
      ++datagrams_;
      break;
    case DropKind::kLine:
      ++lines_;
      break;
  }
  // TakeReport leaves no map behind, so the first drop after it makes a new one.
  if (!bySender_) bySender_.emplace();
  auto it = bySender_->find(sender);
  if (it != bySender_->end()) {
    ++it->second;
  } else if (bySender_->size() >= kMaxSenders) {
    // Once the map holds 1024 senders, those in it keep their own counts and drops from new ones
    // go to this common total, which counts drops, not distinct senders.
    ++otherSender_;
  } else {
    bySender_->emplace(sender, 1);
  }
}

std::string DropStats::TakeReport(base::Instant now) {
  uint64_t connections, datagrams, lines, other;
  std::optional<std::map<net::IPAddr, uint64_t>> senders;
  base::Duration elapsed;
  {
    // Counters are taken and reset under one lock, so each drop lands in exactly one report;
    // sorting and formatting run after the lock is released and do not hold up Add.
    std::lock_guard<std::mutex> lock(mu_);
    connections = std::exchange(connections_, 0);
    datagrams = std::exchange(datagrams_, 0);
    lines = std::exchange(lines_, 0);
    other = std::exchange(otherSender_, 0);
    senders = std::exchange(bySender_, std::nullopt);
    elapsed = now - since_;
    since_ = now;
  }
  // Add raises one of these three on each drop, so all zero means there are no senders either.
  if (connections == 0 && datagrams == 0 && lines == 0) return "";
  std::vector<SenderCount> rows;
  if (senders) {
    for (const auto& [addr, count] : *senders) rows.push_back({addr, count});
  }
  // The map is in address order already, so a stable sort by count keeps equal counts in it.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SenderCount& a, const SenderCount& b) { return a.Count > b.Count; });
  std::vector<std::string> parts;
  for (size_t i = 0; i < rows.size() && i < kTopSenders; ++i) {
    const std::string addr = rows[i].Addr.IsValid() ? rows[i].Addr.String() : "unknown";
    parts.push_back(fmt::format("{}={}", addr, rows[i].Count));
  }
  // With 13 senders, ten are named and the other three appear as "3 more senders=" and the sum of
  // their counts.
  if (rows.size() > kTopSenders) {
    uint64_t rest = 0;
    for (size_t i = kTopSenders; i < rows.size(); ++i) rest += rows[i].Count;
    parts.push_back(fmt::format("{} more senders={}", rows.size() - kTopSenders, rest));
  }
  if (other != 0) parts.push_back(fmt::format("drops from untracked senders={}", other));
  return fmt::format(
      "syslog filter dropped {} connections, {} datagrams and {} lines in the last {} (top "
      "senders: {})",
      connections, datagrams, lines, FormatWholeSeconds(elapsed), fmt::join(parts, ", "));
}

std::string FormatWholeSeconds(base::Duration d) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = d.count();
  int64_t secs = ns / kSecond;
  const int64_t rem = ns % kSecond;
  // The remainder carries the sign of ns, so at most one test holds: 1.5 s gives 2 s, -1.5 s gives
  // -2 s, and 1.4 s gives 1 s.
  if (rem >= kSecond / 2) ++secs;
  if (rem <= -kSecond / 2) --secs;
  return base::FormatDuration(std::chrono::seconds(secs));
}

}  // namespace vrx_syslog
