#include "net/ip_addr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace net {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

base::Error invalid(std::string_view text, std::string_view why) {
  return base::Error(fmt::format("ParseAddr(\"{}\"): {}", text, why), base::ErrorKind::kInvalid);
}

// Dotted decimal: four decimal parts of 0 to 255 without leading zeros.
bool parseV4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text: eight groups of up to four hex digits, one "::" for a run of zero groups, and
// optionally a dotted IPv4 address in place of the last two groups.
bool parseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  int n = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (n < 16) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hexValue(s[i]));
      ++i;
    }
    if (i == start) return false;
    if (i < s.size() && hexValue(s[i]) >= 0) return false;  // more than four digits
    if (i < s.size() && s[i] == '.') {
      // The IPv4 tail must fill the last four bytes.
      if (n > 12 || (ellipsis < 0 && n != 12)) return false;
      if (!parseV4(s.substr(start), out.data() + n)) return false;
      n += 4;
      i = s.size();
      break;
    }
    out[n] = static_cast<uint8_t>(value >> 8);
    out[n + 1] = static_cast<uint8_t>(value & 0xff);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (i != s.size()) return false;
  if (ellipsis < 0) return n == 16;
  if (n == 16) return false;  // "::" must stand for at least one group
  const int tail = n - ellipsis;
  std::memmove(out.data() + 16 - tail, out.data() + ellipsis, static_cast<size_t>(tail));
  std::fill(out.begin() + ellipsis, out.begin() + 16 - tail, 0);
  return true;
}

std::string v6String(const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // RFC 5952: the longest run of two or more zero groups, the first of equal runs, is "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

IPAddr IPAddr::V4(const std::array<uint8_t, 4>& b) {
  IPAddr a;
  a.family_ = Family::kV4;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IPAddr a;
  a.family_ = Family::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

bool IPAddr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IPAddr IPAddr::WithoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

IPAddr IPAddr::Masked(int bits) const {
  IPAddr a = *this;
  const int len = BitLen();
  for (int i = 0; i < len / 8; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    a.bytes_[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return a;
}

std::string IPAddr::String() const {
  switch (family_) {
    case Family::kV4:
      return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    case Family::kV6: {
      std::string s = v6String(bytes_.data());
      if (Is4In6()) {
        s = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
      }
      return zone_.empty() ? s : s + "%" + zone_;
    }
    case Family::kInvalid:
      break;
  }
  return "invalid IP";
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  if (auto c = family_ <=> o.family_; c != 0) return c;
  const size_t n = Is4() ? 4 : 16;
  const int c = std::memcmp(bytes_.data(), o.bytes_.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return zone_ <=> o.zone_;
}

base::Expected<IPAddr> ParseIP(std::string_view text) {
  if (text.empty()) return invalid(text, "unable to parse IP");
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b{};
    if (!parseV4(text, b.data())) return invalid(text, "unable to parse IPv4 address");
    return IPAddr::V4(b);
  }
  std::string_view body = text;
  std::string zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    body = text.substr(0, pct);
    if (zone.empty()) return invalid(text, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> b{};
  if (!parseV6(body, b)) return invalid(text, "unable to parse IPv6 address");
  return IPAddr::V6(b, std::move(zone));
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!ip.IsValid() || ip.GetFamily() != Addr.GetFamily() || !ip.Zone().empty()) return false;
  return ip.Masked(Bits).WithoutZone() == Addr.Masked(Bits).WithoutZone();
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", Addr.String(), Bits); }

base::Expected<IPPrefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  auto fail = [&](std::string_view why) {
    return base::Error(fmt::format("netip.ParsePrefix(\"{}\"): {}", text, why),
                       base::ErrorKind::kInvalid);
  };
  if (slash == std::string_view::npos) return fail("no '/'");
  base::Expected<IPAddr> addr = ParseIP(text.substr(0, slash));
  if (!addr) return fail(addr.error().Text());
  std::string_view bits = text.substr(slash + 1);
  int n = 0;
  bool ok = !bits.empty() && bits.size() <= 3 && !(bits.size() > 1 && bits[0] == '0');
  for (char c : bits) {
    if (c < '0' || c > '9') ok = false;
    if (ok) n = n * 10 + (c - '0');
  }
  if (!ok || n > addr->BitLen()) return fail(fmt::format("bad bits after slash: \"{}\"", bits));
  return IPPrefix{*addr, n};
}

std::string Endpoint::String() const {
  if (IP.Is6()) return fmt::format("[{}]:{}", IP.String(), Port);
  return fmt::format("{}:{}", IP.String(), Port);
}

}  // namespace net
