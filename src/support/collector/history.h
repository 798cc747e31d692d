// The pieces of an ack-tracked collector's live history that do not depend on the vendor: the
// 16-byte digest that names a shipped event, the map keyed by it, and the 16-byte positions
// (a generation id, then a serial) that the collector registers with its tracker. How entries
// leave the history is each vendor's own rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace collector {

using EventDigest = std::array<uint8_t, 16>;

// The first 16 bytes of SHA-256 over the parts, concatenated.
EventDigest Digest(std::initializer_list<std::string_view> parts);

struct DigestHash {
  size_t operator()(const EventDigest& d) const {
    size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // the digest is already uniform
    return h;
  }
};

template <class Entry>
using LiveHistory = std::unordered_map<EventDigest, Entry, DigestHash>;

// The generation id and the serial, each as an unsigned big-endian 64-bit number.
std::string PositionBytes(uint64_t generation, uint64_t serial);

// The serial of the stream's confirmed position when it is 16 bytes and names the generation.
std::optional<uint64_t> ConfirmedSerial(const std::map<std::string, std::string>& confirmed,
                                        std::string_view stream, uint64_t generation);

}  // namespace collector
