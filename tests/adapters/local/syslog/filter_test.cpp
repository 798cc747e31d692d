/*
 * Checks the syslog filter from its configuration lists to its verdicts, and the statistics kept
 * about what it dropped. The filter tests build a filter from three lists and ask it about sender
 * addresses or message lines; other tests cover how bad entries are refused, both when the filter
 * is built and when the lists are read from JSON or YAML. DropStats is driven with made-up
 * instants, so its periods and texts can be compared exactly.
 */
#include "adapters/local/syslog/filter.h"

#include <gtest/gtest.h>

#include "adapters/local/syslog/syslog.h"
#include "base/yaml.h"

namespace vrx_syslog {
namespace {

using namespace std::chrono_literals;

// Takes valid literals only, since the parse result is dereferenced unchecked. Normalizing turns
// an IPv4-mapped address into plain IPv4, so that IPv4 rules apply to it.
net::IPAddr ip(std::string_view s) { return NormalizeSender(*net::ParseIP(s)); }

// Returns nullopt when no list has an entry, and also after an unexpected configuration error,
// which is then recorded as a test failure.
std::optional<SyslogFilter> filterOf(FilterList allowed, FilterList denied,
                                     FilterList patterns = {}) {
  SyslogConfig c;
  c.AllowedSources = std::move(allowed);
  c.DeniedSources = std::move(denied);
  c.DropPatterns = std::move(patterns);
  auto f = NewSyslogFilter(c);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : std::nullopt;
}

TEST(SyslogFilter, AllowAndDenyLists) {
  EXPECT_FALSE(filterOf({}, {}).has_value());
  auto f = filterOf({"10.0.0.0/8"}, {"10.1.0.0/16"});
  EXPECT_TRUE(AllowsSource(f, ip("10.2.3.4")));
  EXPECT_FALSE(AllowsSource(f, ip("10.1.2.3")));
  EXPECT_FALSE(AllowsSource(f, ip("192.168.1.1")));
  EXPECT_FALSE(AllowsSource(f, net::IPAddr()));

  auto deny = filterOf({}, {"192.168.0.0/16"});
  EXPECT_TRUE(AllowsSource(deny, ip("10.0.0.1")));
  EXPECT_TRUE(AllowsSource(deny, ip("2001:db8::1")));
  EXPECT_TRUE(AllowsSource(deny, net::IPAddr()));
  EXPECT_FALSE(AllowsSource(deny, ip("::ffff:192.168.4.5")));  // a dual-stack peer

  auto mapped = filterOf({"::ffff:10.0.0.0/104", " 2001:db8::/32 ", "10.1.2.3/8"}, {});
  EXPECT_TRUE(AllowsSource(mapped, ip("10.200.0.1")));
  EXPECT_TRUE(AllowsSource(mapped, ip("2001:db8:ffff::9")));
  EXPECT_FALSE(AllowsSource(mapped, ip("11.0.0.1")));
  EXPECT_EQ(mapped->Allowed[2].String(), "10.0.0.0/8");
}

TEST(SyslogFilter, ConfigurationErrors) {
  struct Case {
    FilterList allowed, denied, patterns;
    std::string want;
  };
  // Indexes count from zero. A text ending in a colon and a space is followed by the parser's own
  // reason, so only the beginning is compared. The /95 range is one bit wider than the mapped
  // block, which needs 96, and so would cover ordinary IPv6 addresses as well.
  const std::vector<Case> cases = {
      {{"10.0.0.1", "  "}, {}, {}, "allowed_sources[1]: empty entry"},
      {{},
       {"syslog.example.com"},
       {},
       "denied_sources[0]: \"syslog.example.com\" is not an IP address or CIDR range (host names "
       "are not supported): "},
      {{"fe80::1%eth0"},
       {},
       {},
       "allowed_sources[0]: \"fe80::1%eth0\": IPv6 zones are not supported"},
      {{"10.0.0.0/33"},
       {},
       {},
       "allowed_sources[0]: \"10.0.0.0/33\" is not an IP address or CIDR range: "},
      {{"::ffff:0:0/95"},
       {},
       {},
       "allowed_sources[0]: \"::ffff:0:0/95\" mixes IPv4-mapped and IPv6 addresses; use an IPv4 "
       "CIDR range"},
      {{}, {}, {"ok", ""}, "drop_patterns[1]: empty pattern"},
      {{}, {}, {"a(b"}, "drop_patterns[0]: invalid regular expression \"a(b\": "},
  };
  for (const Case& c : cases) {
    SyslogConfig conf;
    conf.AllowedSources = c.allowed;
    conf.DeniedSources = c.denied;
    conf.DropPatterns = c.patterns;
    auto f = NewSyslogFilter(conf);
    ASSERT_FALSE(f) << c.want;
    EXPECT_EQ(f.error().Text().substr(0, c.want.size()), c.want);
  }
}

TEST(SyslogFilter, DropPatternsMatchWithoutTheLineEnd) {
  auto f = filterOf({}, {}, {"debug$", "^<7>"});
  // The pattern has to match at the end of the text although CR LF follows, so the line end is
  // left out of the match.
  EXPECT_TRUE(DropsLine(f, "<13>app: some debug\r\n"));
  EXPECT_TRUE(DropsLine(f, "<7>anything"));
  EXPECT_FALSE(DropsLine(f, "<13>debugging on"));
  EXPECT_FALSE(DropsLine(std::nullopt, "debug"));
}

TEST(SyslogFilter, ListsRejectNullEntries) {
  SyslogConfig c;
  auto err = base::FromJSON(R"({"allowed_sources": ["10.0.0.1", null]})", c);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("entry 1 is empty"), std::string::npos) << err.error().Text();

  c.DeniedSources = {"1.2.3.4"};
  // A null in place of a whole list clears it, unlike a null entry inside a list, which is
  // refused.
  ASSERT_TRUE(base::FromJSON(R"({"denied_sources": null, "drop_patterns": ["x"]})", c));
  EXPECT_TRUE(c.DeniedSources.empty());
  EXPECT_EQ(c.DropPatterns, FilterList{"x"});

  auto docs = base::ParseYAMLDocuments("allowed_sources:\n  - 10.0.0.1\n  - ~\n");
  ASSERT_TRUE(docs);
  SyslogConfig y;
  base::ReadContext rc(base::Format::kYAML);
  auto yerr = ReadFilterListYAML(docs->front().Items[1], y.AllowedSources, rc);
  ASSERT_FALSE(yerr);
  EXPECT_EQ(yerr.error().Text(), "entry 1 is empty");
}

TEST(DropStats, ReportsTopSendersAndResets) {
  DropStats s;
  const base::Instant t0{std::chrono::hours(5)};
  s.Start(t0);
  EXPECT_EQ(s.TakeReport(t0 + 300s), "");  // nothing dropped: nothing written
  for (int i = 0; i < 1030; ++i) {
    std::array<uint8_t, 4> b = {10, 0, static_cast<uint8_t>(i / 256),
                                static_cast<uint8_t>(i % 256)};
    s.Add(DropKind::kDatagram, net::IPAddr::V4(b));
  }
  s.Add(DropKind::kConnection, ip("10.0.0.7"));
  // The period runs from the empty report above.
  EXPECT_EQ(s.TakeReport(t0 + 300s + 3605s + 400ms),
            "syslog filter dropped 1 connections, 1030 datagrams and 0 lines in the last 1h0m5s "
            "(top senders: 10.0.0.7=2, 10.0.0.0=1, 10.0.0.1=1, 10.0.0.2=1, 10.0.0.3=1, "
            "10.0.0.4=1, 10.0.0.5=1, 10.0.0.6=1, 10.0.0.8=1, 10.0.0.9=1, 1014 more senders=1014, "
            "drops from untracked senders=6)");
  EXPECT_EQ(s.TakeReport(t0 + 4000s), "");
}

TEST(DropStats, EqualCountsInAddressOrder) {
  DropStats s;
  const base::Instant t0{std::chrono::hours(5)};
  s.Start(t0);
  for (const char* a : {"2001:db8::1", "10.0.0.1", "9.0.0.1", "10.0.0.1", "::ffff:9.0.0.1"}) {
    s.Add(DropKind::kLine, ip(a));
  }
  s.Add(DropKind::kLine, net::IPAddr());
  EXPECT_EQ(s.TakeReport(t0 + 42s),
            "syslog filter dropped 0 connections, 0 datagrams and 6 lines in the last 42s (top "
            "senders: 9.0.0.1=2, 10.0.0.1=2, unknown=1, 2001:db8::1=1)");
}

TEST(DropStats, ElapsedTimeInWholeSeconds) {
  EXPECT_EQ(FormatWholeSeconds(300s), "5m0s");
  EXPECT_EQ(FormatWholeSeconds(3605s), "1h0m5s");
  EXPECT_EQ(FormatWholeSeconds(42s + 500ms), "43s");
  EXPECT_EQ(FormatWholeSeconds(499ms), "0s");
}

}  // namespace
}  // namespace vrx_syslog
