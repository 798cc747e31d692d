// Which senders may deliver and which messages are thrown away: allowed and denied sources
// (addresses and CIDR ranges) and drop patterns, built once from the configuration, plus the
// counts of what was refused, summarised in one warning per period.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "base/fields.h"
#include "base/regex.h"
#include "net/ip_addr.h"

namespace base {
struct YAMLNode;
}

namespace vrx_syslog {

struct SyslogConfig;

// The three lists are plain string lists whose readers refuse a null element: "entry %d is
// empty" (also for an index skipped in key=value parameters).
using FilterList = std::vector<std::string>;
base::Expected<void> ReadFilterListJSON(const base::Value& in, FilterList& l, base::ReadContext& c);
base::Expected<void> ReadFilterListYAML(const base::YAMLNode& in, FilterList& l,
                                        base::ReadContext& c);

// An IPv4-mapped address as IPv4, without a zone.
net::IPAddr NormalizeSender(const net::IPAddr& ip);

base::Expected<std::vector<net::IPPrefix>> ParseSources(std::string_view name,
                                                        const FilterList& entries);
bool PrefixesContain(const std::vector<net::IPPrefix>& prefixes, const net::IPAddr& sender);

struct SyslogFilter {
  std::vector<net::IPPrefix> Allowed;
  std::vector<net::IPPrefix> Denied;
  std::vector<base::Regex> DropPatterns;
};

// None, without error, when all three lists are empty.
base::Expected<std::optional<SyslogFilter>> NewSyslogFilter(const SyslogConfig& conf);

// An absent filter allows everything and drops nothing.
bool AllowsSource(const std::optional<SyslogFilter>& f, const net::IPAddr& sender);
bool DropsLine(const std::optional<SyslogFilter>& f, std::string_view message);

enum class DropKind : uint8_t { kConnection, kDatagram, kLine };

struct SenderCount {
  net::IPAddr Addr;
  uint64_t Count = 0;
};

// Drops since the last report, per kind and per sender. The sender map is bounded so that a
// flood of spoofed datagram sources cannot grow it.
class DropStats {
 public:
  static constexpr size_t kMaxSenders = 1024;

  void Start(base::Instant now);
  void Add(DropKind kind, const net::IPAddr& sender);
  // The summary of the period that ends now, empty when nothing was dropped; starts the next.
  std::string TakeReport(base::Instant now);

 private:
  std::mutex mu_;
  uint64_t connections_ = 0;
  uint64_t datagrams_ = 0;
  uint64_t lines_ = 0;
  std::optional<std::map<net::IPAddr, uint64_t>> bySender_;
  uint64_t otherSender_ = 0;
  base::Instant since_{};
};

// "5m0s", "1h0m5s", "42s": whole seconds, rounded half away from zero.
std::string FormatWholeSeconds(base::Duration d);

}  // namespace vrx_syslog
