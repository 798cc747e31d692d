/*
 * Converts between Value trees and MessagePack bytes. On the way out, each item is appended to one
 * string as a type byte, a big-endian number where the form has one, and any payload; Write walks
 * a tree and hands each node to the matching method. On the way in, Reader moves one cursor over
 * the input: Item takes a type byte and picks the decoder, and List and Map call Item again one
 * level deeper. A failure at any depth is passed up through TRY_ASSIGN, so a partly built value is
 * not returned.
 */
#include "base/msgpack.h"

#include <cstring>

namespace base {

// Writes the low `bytes` bytes of v, most significant first. The buffer is filled from its end
// because the lowest byte is peeled off first: be(0x1234, 2) puts 0x34 in buf[1], then 0x12 in
// buf[0]. bytes must not exceed 8.
void MsgpackWriter::be(std::uint64_t v, int bytes) {
  char buf[8];
  for (int i = bytes - 1; i >= 0; --i) {
    buf[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  out_.append(buf, static_cast<std::size_t>(bytes));
}

// Values below 0x80 are their own type byte; larger ones take the narrowest width that holds them.
// 200 becomes cc c8, and 300 becomes cd 01 2c.
void MsgpackWriter::Uint(std::uint64_t v) {
  if (v < 0x80) {
    out_ += static_cast<char>(v);
  } else if (v <= 0xFF) {
    out_ += '\xcc';
    be(v, 1);
  } else if (v <= 0xFFFF) {
    out_ += '\xcd';
    be(v, 2);
  } else if (v <= 0xFFFFFFFF) {
    out_ += '\xce';
    be(v, 4);
  } else {
    Uint64Full(v);
  }
}

void MsgpackWriter::Uint64Full(std::uint64_t v) {
  out_ += '\xcf';
  be(v, 8);
}

void MsgpackWriter::Int(std::int64_t v) {
  // Non-negative values share the unsigned forms, so the branches below see negative numbers only.
  if (v >= 0) return Uint(static_cast<std::uint64_t>(v));
  const auto u = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    // The low byte of the two's complement is already the encoding: -5 gives 0xfb, and -32 gives
    // 0xe0, the lowest type byte of this form.
    out_ += static_cast<char>(u & 0xFF);  // negative fixint
  } else if (v >= INT8_MIN) {
    out_ += '\xd0';
    // Cutting u to the chosen width loses nothing, since the dropped high bits are all copies of
    // the sign bit. -200 is written as d1 ff 38.
    be(u, 1);
  } else if (v >= INT16_MIN) {
    out_ += '\xd1';
    be(u, 2);
  } else if (v >= INT32_MIN) {
    out_ += '\xd2';
    be(u, 4);
  } else {
    out_ += '\xd3';
    be(u, 8);
  }
}

void MsgpackWriter::Double(double v) {
  std::uint64_t bits;
  // Copies the bit pattern, so infinities and NaNs are written like any other double.
  std::memcpy(&bits, &v, sizeof bits);
  out_ += '\xcb';
  be(bits, 8);
}

// Picks the shortest header for a count. Up to fixMax the count sits in the low bits of fix
// itself, so a 5-byte string starts with a5. A c8 of zero means that the type has no one-byte
// count: an array of 20 goes straight to dc 00 14.
void MsgpackWriter::header(std::uint32_t n, char fix, std::uint8_t fixMax, char c8, char c16,
                           char c32) {
  if (n <= fixMax) {
    out_ += static_cast<char>(static_cast<unsigned char>(fix) | n);
  } else if (c8 != 0 && n <= 0xFF) {
    out_ += c8;
    be(n, 1);
  } else if (n <= 0xFFFF) {
    out_ += c16;
    be(n, 2);
  } else {
    out_ += c32;
    be(n, 4);
  }
}

void MsgpackWriter::Str(std::string_view s) {
  header(static_cast<std::uint32_t>(s.size()), '\xa0', 31, '\xd9', '\xda', '\xdb');
  out_ += s;
}

// Binary items have no form with the length inside the type byte, so header does not fit here;
// even an empty one takes two bytes, c4 00.
void MsgpackWriter::Bin(std::string_view bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  if (n <= 0xFF) {
    out_ += '\xc4';
    be(n, 1);
  } else if (n <= 0xFFFF) {
    out_ += '\xc5';
    be(n, 2);
  } else {
    out_ += '\xc6';
    be(n, 4);
  }
  out_ += bytes;
}

// Only the count is written. The caller must follow it with exactly n items, or after MapHeader
// with n pairs of key and value, or a reader will take later items for members.
void MsgpackWriter::ArrayHeader(std::uint32_t n) { header(n, '\x90', 15, 0, '\xdc', '\xdd'); }

void MsgpackWriter::MapHeader(std::uint32_t n) { header(n, '\x80', 15, 0, '\xde', '\xdf'); }

void MsgpackWriter::Write(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Nil();
      return;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      Double(v.get_double());
      return;
    case boost::json::kind::string:
      Str(v.get_string());
      return;
    case boost::json::kind::array:
      ArrayHeader(static_cast<std::uint32_t>(v.get_array().size()));
      for (const Value& e : v.get_array()) Write(e);
      return;
    case boost::json::kind::object:
      MapHeader(static_cast<std::uint32_t>(v.get_object().size()));
      // Members go out in the order in which the object holds them; no sorting happens here.
      for (const auto& kv : v.get_object()) {
        Str(kv.key());
        Write(kv.value());
      }
      return;
  }
}

namespace {

class Reader {
 public:
  Reader(std::string_view d, const MsgpackLimits& l) : d_(d), limits_(l) {}

  std::size_t Pos() const { return pos_; }

  Expected<Value> Item(std::size_t depth) {
    // The top item has depth 0 and scalars count too, so with MaxDepth 1 the list [[1]] fails at
    // its innermost number.
    if (depth > limits_.MaxDepth) return fail("nesting too deep");
    TRY_ASSIGN(const std::uint8_t c, byte());
    // The small ranges are told apart by their high bits, and the rest of the byte is the value or
    // count: 0x93 is a list of 3, 0xa5 a text of 5 bytes. Small non-negative numbers are held as
    // uint64, negative ones as int64.
    if (c <= 0x7F) return Value(static_cast<std::uint64_t>(c));
    if (c >= 0xE0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(c)));
    if ((c & 0xF0) == 0x80) return Map(c & 0x0F, depth);
    if ((c & 0xF0) == 0x90) return List(c & 0x0F, depth);
    if ((c & 0xE0) == 0xA0) return Text(c & 0x1F);
    switch (c) {
      case 0xC0:
        return Value(nullptr);
      case 0xC2:
        return Value(false);
      case 0xC3:
        return Value(true);
      case 0xC4:
      case 0xD9:
        return sized(1, [&](std::uint64_t n) { return Text(n); });
      case 0xC5:
      case 0xDA:
        return sized(2, [&](std::uint64_t n) { return Text(n); });
      case 0xC6:
      case 0xDB:
        return sized(4, [&](std::uint64_t n) { return Text(n); });
      case 0xCA: {
        TRY_ASSIGN(const std::uint64_t bits, be(4));
        float f;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, sizeof f);
        return Value(static_cast<double>(f));
      }
      case 0xCB: {
        TRY_ASSIGN(const std::uint64_t bits, be(8));
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);
      }
      case 0xCC:
        return unsignedOf(1);
      case 0xCD:
        return unsignedOf(2);
      case 0xCE:
        return unsignedOf(4);
      case 0xCF:
        return unsignedOf(8);
      case 0xD0:
        return signedOf(1);
      case 0xD1:
        return signedOf(2);
      case 0xD2:
        return signedOf(4);
      case 0xD3:
        return signedOf(8);
      case 0xDC:
        return sized(2, [&](std::uint64_t n) { return List(n, depth); });
      case 0xDD:
        return sized(4, [&](std::uint64_t n) { return List(n, depth); });
      case 0xDE:
        return sized(2, [&](std::uint64_t n) { return Map(n, depth); });
      case 0xDF:
        return sized(4, [&](std::uint64_t n) { return Map(n, depth); });
      default:
        return fail(fmt::format("unsupported type byte 0x{:02x}", c));
    }
  }

 private:
  // The offset reported is that of the next unread byte, so an unsupported type byte at the very
  // start is reported at offset 1.
  Error fail(std::string_view what) const {
    return Error(fmt::format("msgpack at offset {}: {}", pos_, what), ErrorKind::kInvalid);
  }

  Expected<std::uint8_t> byte() {
    if (pos_ >= d_.size()) return fail("unexpected end");
    return static_cast<std::uint8_t>(d_[pos_++]);
  }

  Expected<std::uint64_t> be(int bytes) {
    // pos_ never passes the end, so this subtraction cannot wrap; adding bytes to pos_ is not
    // needed for the check.
    if (d_.size() - pos_ < static_cast<std::size_t>(bytes)) return fail("unexpected end");
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(d_[pos_++]);
    return v;
  }

  // Reads a length of the given width and then runs `then` with the cursor on the first byte of
  // the body.
  template <class F>
  Expected<Value> sized(int bytes, F then) {
    TRY_ASSIGN(const std::uint64_t n, be(bytes));
    return then(n);
  }

  Expected<Value> unsignedOf(int bytes) {
    TRY_ASSIGN(const std::uint64_t v, be(bytes));
    return Value(v);
  }

  Expected<Value> signedOf(int bytes) {
    TRY_ASSIGN(std::uint64_t v, be(bytes));
    const int shift = 64 - bytes * 8;
    // Sign-extend from the item's width.
    const auto s = static_cast<std::int64_t>(v << shift) >> shift;
    return Value(s);
  }

  Expected<Value> Text(std::uint64_t n) {
    // Needed because substr would quietly return a shorter string when the data ends early.
    if (d_.size() - pos_ < n) return fail("unexpected end");
    Value v(d_.substr(pos_, n));
    pos_ += n;
    return v;
  }

  // Counts come from the data: each element needs at least one byte, which bounds them.
  Expected<Value> List(std::uint64_t n, std::size_t depth) {
    if (n > d_.size() - pos_) return fail("count beyond the data");
    Array a;
    a.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      TRY_ASSIGN(Value e, Item(depth + 1));
      a.push_back(std::move(e));
    }
    return Value(std::move(a));
  }

  Expected<Value> Map(std::uint64_t n, std::size_t depth) {
    // Each entry needs at least a byte for its key and one for its value, so 5 remaining bytes
    // allow 2 entries. Checking first keeps a forged count from driving the reserve below.
    if (n > (d_.size() - pos_) / 2) return fail("count beyond the data");
    Object o;
    o.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      TRY_ASSIGN(const Value k, Item(depth + 1));
      std::string key;
      if (k.is_string()) {
        key = k.get_string();
      } else if (k.is_int64() || k.is_uint64()) {
        // The integer 7 becomes the key "7", the same as the text "7".
        key = WriteJSON(k);
      } else {
        return fail("map key is neither text nor integer");
      }
      TRY_ASSIGN(Value v, Item(depth + 1));
      // When a key repeats, the later value replaces the earlier one.
      o[key] = std::move(v);
    }
    return Value(std::move(o));
  }

  std::string_view d_;
  MsgpackLimits limits_;
  std::size_t pos_ = 0;
};

}  // namespace

Expected<Value> ParseMsgpack(std::string_view data, std::size_t* used,
                             const MsgpackLimits& limits) {
  Reader r(data, limits);
  TRY_ASSIGN(Value v, r.Item(0));
  // Set only on success. Bytes after the item are not an error: for 05 06 the result is 5 and
  // *used is 1, so a caller can step through items laid end to end.
  if (used) *used = r.Pos();
  return v;
}

}  // namespace base
