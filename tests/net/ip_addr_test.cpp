#include "net/ip_addr.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(IPAddr, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},
      {"01.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"fe80::1%", nullptr},
      {"host.example", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip);
      continue;
    }
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(ip->String(), c.out);
  }
}

TEST(IPAddr, OrderMappingAndPrefixes) {
  const IPAddr none, v4 = *ParseIP("9.0.0.1"), v4b = *ParseIP("10.0.0.1"), v6 = *ParseIP("::1");
  EXPECT_LT(none, v4);
  EXPECT_LT(v4, v4b);
  EXPECT_LT(v4b, v6);
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1")->Unmap(), v4b);
  EXPECT_EQ(ParseIP("fe80::1%eth0")->WithoutZone(), *ParseIP("fe80::1"));

  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*ParseIP("10.200.1.1")));
  EXPECT_FALSE(p->Contains(*ParseIP("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*ParseIP("::ffff:10.0.0.1")));  // families are not mixed
  EXPECT_FALSE(p->Contains(none));
  EXPECT_EQ(IPPrefix({p->Addr.Masked(8), 8}).String(), "10.0.0.0/8");
  EXPECT_TRUE(ParsePrefix("2001:db8::/32")->Contains(*ParseIP("2001:db8:1::1")));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(v4));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "::/129", "x/8", "10.0.0.0"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
  EXPECT_EQ((Endpoint{v6, 514}).String(), "[::1]:514");
  EXPECT_EQ((Endpoint{v4, 514}).String(), "9.0.0.1:514");
}

}  // namespace
}  // namespace net
