// The typed substitution values of a template instance. Integers are shipped as JSON numbers:
// doubles, except 64-bit values beyond 2^53, which a double would round (keyword masks, logon
// ids) and which stay exact integers.
#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/encoding.h"
#include "lib/evtx/binxml.h"
#include "lib/evtx/text.h"

namespace evtx {

namespace {

// A double holds every integer up to 2^53 exactly; 2^53 + 1 is the first it would round.
constexpr uint64_t kExact = uint64_t{1} << 53;

base::Value number(uint64_t v) {
  if (v > kExact) return base::Value(v);
  return base::Value(static_cast<double>(v));
}

base::Value number(int64_t v) {
  if (v < -static_cast<int64_t>(kExact)) return base::Value(v);
  // Stored unsigned, so a large positive value takes the same form whichever overload it came
  // through.
  if (v > static_cast<int64_t>(kExact)) return base::Value(static_cast<uint64_t>(v));
  return base::Value(static_cast<double>(v));
}

// A single-precision number reads back from its shortest text as the nearest double to that
// text, not as the float's exact binary value.
base::Value number(float f) {
  // Infinities and NaNs skip the trip through text. For finite input, 0.1f gives the text 0.1 and
  // so the double 0.1, where a plain cast would give 0.10000000149011612.
  if (!std::isfinite(f)) return base::Value(static_cast<double>(f));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return base::Value(d);
}

std::optional<Piece> text(std::string_view s, const boost::json::storage_ptr& storage) {
  return Text(s, storage);
}

std::string sid(Cursor& c, uint16_t size) {
  const uint8_t revision = c.U8();
  (void)c.U8();  // the sub-authority count: the size tells how many follow
  const std::string authBytes = c.Bytes(6);
  uint64_t authority = 0;
  // The authority is big-endian, unlike the sub-authorities: bytes 00 00 00 00 00 05 give 5.
  for (char b : authBytes) authority = authority << 8 | static_cast<uint8_t>(b);
  std::string out = fmt::format("S-{}-{}", revision, authority);
  // Eight bytes are the fixed head and each sub-authority takes four, rounded up: size 28 gives
  // (20 + 3) / 4 = 5, and size 8 or less gives none.
  const uint64_t subs = size > 8 ? (uint64_t{size} - 8 + 3) / 4 : 0;
  for (uint64_t i = 0; i < subs; ++i) fmt::format_to(std::back_inserter(out), "-{}", c.U32());
  return out;
}

std::optional<Piece> sysTime(Cursor& c, uint16_t size, const boost::json::storage_ptr& storage) {
  if (c.Remaining() < 16 || !c.Fits(size)) return text("SysTimeParsingError", storage);
  // Fields are read through a copy, so that the real position moves by the declared size and not
  // by the 16 bytes read. The third word, the day of the week, is left out of the text.
  Cursor f = c;
  uint16_t v[8];
  for (uint16_t& x : v) x = f.U16();
  c.Advance(size);
  return text(FormatSysTime(v[0], v[1], v[3], v[4], v[5], v[6], v[7]), storage);
}

template <class F>
std::optional<Piece> intArray(ChunkState& chunk, Cursor& c, uint16_t size, size_t width,
                              F element) {
  Piece out{base::Array(chunk.Storage), 32, 2};
  const uint64_t r = c.Remaining();
  // Also keeps r - 1 below from wrapping.
  if (r == 0) return out;
  // One byte less than what remains when the declared size does not fit.
  const uint64_t n = size < r ? size : r - 1;
  std::string_view bytes = c.View(n);
  auto& list = out.V.get_array();
  // Charged before the list is reserved, so an exhausted budget stops the allocation. With n = 20
  // and width 8 there are two elements; the last four bytes are consumed but yield none.
  if (!chunk.Charge(n / width * 48)) return std::nullopt;
  list.reserve(n / width);
  for (size_t i = 0; i + width <= bytes.size(); i += width) {
    Piece e = Scalar(element(bytes.data() + i));
    out.Cost += 16 + e.Cost;
    list.push_back(std::move(e.V));
  }
  return out;
}

// Each string of the array ends with a NUL. Only the piece after the last terminator is
// dropped, so that trailing empty strings (parameters with no text) keep their places.
std::optional<Piece> stringArray(const std::string& bytes,
                                 const boost::json::storage_ptr& storage) {
  const bool units = !bytes.empty() && bytes.size() % 2 == 0;
  const std::string all = units ? DecodeUTF16LE(bytes) : ValidText(bytes);
  Piece out{base::Array(storage), 32, 2};
  auto& list = out.V.get_array();
  size_t from = 0;
  for (;;) {
    const size_t nul = all.find('\0', from);
    // The text a, NUL, NUL gives "a" and "", then stops at the end. Without a final NUL the last
    // piece is kept, and empty input gives one empty string because from is still 0.
    if (nul == std::string::npos && from == all.size() && from > 0) break;
    Piece e = Text(std::string_view(all).substr(from, nul - from), storage);
    out.Cost += 16 + e.Cost;
    list.push_back(std::move(e.V));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  return out;
}

}  // namespace

// Work and memory are charged from the declared size before anything is read: size 800 costs 101
// steps and 1664 bytes. Fixed-width integers and floats move the position by their type's own
// width, whatever size says.
std::optional<Piece> ParseContext::readValue(uint16_t size, uint16_t type) {
  if (!chunk_.Step(1 + size / 8) || !chunk_.Charge(uint64_t{size} * 2 + 64)) return std::nullopt;
  Cursor& c = Cur;
  const boost::json::storage_ptr& sp = chunk_.Storage;
  switch (type) {
    case 0x00:
      // Moves even past the end, so that later values do not read this one's bytes.
      c.Advance(size);
      return std::nullopt;
    case 0x01:
      if (!c.Fits(size)) return text(UTF16LEToUTF8(c.Bytes(size)), sp);
      chunk_.Scratch.clear();
      AppendUTF16LEAsUTF8(chunk_.Scratch, c.View(size));
      return text(chunk_.Scratch, sp);
    case 0x04:
      return Scalar(number(uint64_t{c.U8()}));
    case 0x06:
      return Scalar(number(uint64_t{c.U16()}));
    case 0x07:
      // The cast to int32_t brings in the sign before widening: 0xFFFFFFFF becomes -1, not
      // 4294967295.
      return Scalar(number(int64_t{static_cast<int32_t>(c.U32())}));
    case 0x08:
    case 0x14:
      return Scalar(number(uint64_t{c.U32()}));
    case 0x09:
      return Scalar(number(static_cast<int64_t>(c.U64())));
    case 0x0A:
    case 0x15:
      return Scalar(number(c.U64()));
    case 0x0B: {
      const uint32_t bits = c.U32();
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (!std::isfinite(f)) chunk_.NonFinite = true;
      return Scalar(number(f));
    }
    case 0x0C: {
      const uint64_t bits = c.U64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) chunk_.NonFinite = true;
      return Scalar(base::Value(d));
    }
    case 0x0D: {
      uint64_t v = 0;
      // The size picks the width read; any other size reads nothing and gives false.
      switch (size) {
        case 1:
          v = c.U8();
          break;
        case 2:
          v = c.U16();
          break;
        case 4:
          v = c.U32();
          break;
        case 8:
          v = c.U64();
          break;
        default:
          break;
      }
      return Scalar(base::Value(v != 0));
    }
    case 0x0E:
      return text(base::Base64Encode(c.Bytes(size)), sp);
    case 0x0F: {
      const std::string b = c.Bytes(size);
      return text(b.size() < 16 ? EvtxGUID{}.ToString() : EvtxGUID::FromBytes(b).ToString(), sp);
    }
    case 0x11: {
      const double ft = static_cast<double>(c.U64());
      // FILETIME ticks of 100 ns since 1601 become Unix seconds: 116444736010000000 gives 1.0.
      // Present-day tick counts exceed 2^53, so the double rounds them to about a microsecond.
      return Scalar(base::Value((ft - 116444736000000000.0) / 10000000.0));
    }
    case 0x12:
      return sysTime(c, size, sp);
    case 0x13:
      return text(sid(c, size), sp);
    case 0x21:
      return readNested(size);
    case 0x27:
    case 0x28:
      return text(ValidText(c.Bytes(size)), sp);
    case 0x81: {
      std::optional<Piece> list = stringArray(c.Bytes(size), sp);
      // Charged after the list is built, since its cost depends on how many strings the bytes
      // split into; the charge on entry has already bounded the bytes.
      if (!chunk_.Charge(list->Cost)) return std::nullopt;
      return list;
    }
    case 0x86:
      return intArray(chunk_, c, size, 2,
                      [](const char* p) { return number(uint64_t{base::ReadLE16(p)}); });
    case 0x8A:
      return intArray(chunk_, c, size, 8, [](const char* p) { return number(base::ReadLE64(p)); });
    case 0x95:
      return intArray(chunk_, c, size, 8, [&sp](const char* p) {
        // Only the value is passed on, because intArray wraps each element in a Piece and works
        // out its cost itself.
        return Text(fmt::format("0x{:x}", base::ReadLE64(p)), sp).V;
      });
    default: {
      // Bytes that do not fit come back as zeros, so the trimming below leaves an empty text.
      std::string b = c.Bytes(size);
      while (!b.empty() && b.back() == '\0') b.pop_back();
      return text(ValidText(b), sp);
    }
  }
}

}  // namespace evtx
