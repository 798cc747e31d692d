// IP addresses and prefixes as text and as values: parsing in the standard forms, the
// canonical text (RFC 5952 for IPv6), a total order, and CIDR containment. Kept free of any
// system header so that filters and reports can use them anywhere.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace net {

// An IPv4 or IPv6 address, or the invalid (empty) address. An IPv6 address may carry a zone.
class IPAddr {
 public:
  enum class Family : uint8_t { kInvalid, kV4, kV6 };

  IPAddr() = default;
  static IPAddr V4(const std::array<uint8_t, 4>& b);
  static IPAddr V6(const std::array<uint8_t, 16>& b, std::string zone = {});

  Family GetFamily() const { return family_; }
  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  bool Is4In6() const;
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  const std::string& Zone() const { return zone_; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  const uint8_t* Bytes() const { return bytes_.data(); }

  // An IPv4-mapped IPv6 address as its IPv4 address; any other address unchanged.
  IPAddr Unmap() const;
  IPAddr WithoutZone() const;
  // The address with every bit from `bits` on cleared.
  IPAddr Masked(int bits) const;

  // Dotted decimal, RFC 5952 for IPv6 (with "%zone"), "invalid IP" for the invalid address.
  std::string String() const;

  // The invalid address first, then IPv4, then IPv6, each in numeric order (zones last).
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

 private:
  Family family_ = Family::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// Dotted decimal for IPv4 (no leading zeros) or RFC 4291 text for IPv6, with an optional
// "%zone" and an optional dotted IPv4 tail. Fails with kInvalid.
base::Expected<IPAddr> ParseIP(std::string_view text);

// An address and a prefix length. Contains compares families strictly: an IPv4 prefix
// contains only IPv4 addresses.
struct IPPrefix {
  IPAddr Addr;
  int Bits = 0;

  bool Contains(const IPAddr& ip) const;
  std::string String() const;
};

// "address/length" with a length no larger than the address's bit length. The address is kept
// as written (zone included, not masked, not unmapped): callers decide what they accept.
base::Expected<IPPrefix> ParsePrefix(std::string_view text);

// An address with its port, as seen on a socket.
struct Endpoint {
  IPAddr IP;
  uint16_t Port = 0;
  // "host:port", an IPv6 host in brackets.
  std::string String() const;
};

}  // namespace net
