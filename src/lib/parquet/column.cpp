/*
 * Decodes one column chunk into levels and JSON texts. ReadColumn walks the pages in file order,
 * checks their stated counts and sizes against the bytes left and the budget, and appends what it
 * decodes to `out`. One PageDecoder serves the whole chunk: a dictionary page fills its
 * dictionary, and later data pages look their indices up there. Only entries whose definition
 * level equals the leaf's maximum have a value, so a page's levels are read first and tell how
 * many values to decode.
 */
#include "lib/parquet/column.h"

#include <cstring>

#include "base/encoding.h"
#include "lib/parquet/codec.h"
#include "lib/parquet/format.h"
#include "lib/parquet/reader.h"
#include "lib/parquet/rle.h"

namespace parquet {
namespace {

base::Error corrupt(const std::string& what) {
  return base::Error(what, base::ErrorKind::kInvalid);
}

// The fewest bits that hold `max`: 3 needs 2 bits, 4 needs 3, and 0 gives 0.
int bitWidth(uint64_t max) {
  int w = 0;
  while (max > 0) {
    ++w;
    max >>= 1;
  }
  return w;
}

// Levels are appended in slices, so memory follows what the data really holds.
constexpr size_t kSlice = 1 << 16;

// Takes 100000 items as 65536 and then 34464. A large n backed by little data fails in an early
// slice, before the rest is allocated. After a failure the vector still contains the slice that
// did not decode, so the caller must give up the result.
template <class T, class Fn>
bool appendInSlices(std::vector<T>& v, size_t n, Fn decode) {
  while (n > 0) {
    const size_t m = n < kSlice ? n : kSlice;
    const size_t old = v.size();
    v.resize(old + m);
    if (!decode(v.data() + old, m)) return false;
    n -= m;
  }
  return true;
}

// Reads n levels in the page's level encoding at the start of data; `prefixed` levels (version
// 1 pages) begin with their byte length. Returns the bytes used.
base::Expected<size_t> readLevels(std::string_view data, Encoding enc, int maxLevel, size_t n,
                                  bool prefixed, std::vector<uint16_t>& out) {
  const int w = bitWidth(static_cast<uint64_t>(maxLevel));
  if (enc == Encoding::kBitPacked) {
    // Ten levels of 2 bits take (20 + 7) / 8 = 3 bytes. Checking this first ties the resize below
    // to data that is really there. This encoding has no length prefix, so `prefixed` plays no
    // part.
    const uint64_t bytes = (static_cast<uint64_t>(n) * w + 7) / 8;
    if (bytes > data.size()) return corrupt("level data ends early");
    const size_t old = out.size();
    out.resize(old + n);
    if (!DecodeBitPackedMSB(data, w, out.data() + old, n)) return corrupt("bad level data");
    return static_cast<size_t>(bytes);
  }
  if (enc != Encoding::kRLE) return corrupt("unsupported level encoding");
  size_t used = data.size();
  if (prefixed) {
    if (data.size() < 4) return corrupt("level data ends early");
    const uint32_t len = base::ReadLE32(data.data());
    // Subtracting 4 from the size, known to be at least 4, avoids `len + 4`, which could wrap in
    // 32 bits.
    if (len > data.size() - 4) return corrupt("level data ends early");
    data = data.substr(4, len);
    // The prefix counts as used, so the caller lands on the section after the levels. Without a
    // prefix the levels own the whole of `data`.
    used = 4 + static_cast<size_t>(len);
  }
  HybridDecoder d(data, w);
  if (!appendInSlices(out, n, [&](uint16_t* p, size_t m) { return d.Decode(p, m); })) {
    return corrupt("level data ends early");
  }
  return used;
}

template <class T>
T load(const char* p) {
  T v;
  // Values lie at any offset in a page, so they are copied out rather than read through a cast
  // pointer that might be misaligned.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `p` must have the type's full width behind it. `len` matters only for fixed-length byte arrays.
// Booleans and variable-length byte arrays have no fixed width, and the callers deal with them
// before coming here.
void emitFixed(PhysicalType t, const ValueFormat& f, const char* p, int32_t len, std::string& o) {
  switch (t) {
    case PhysicalType::kInt32:
      f.Int32(load<int32_t>(p), o);
      break;
    case PhysicalType::kInt64:
      f.Int64(load<int64_t>(p), o);
      break;
    case PhysicalType::kInt96:
      f.Int96(p, o);
      break;
    case PhysicalType::kFloat:
      f.Float(load<float>(p), o);
      break;
    case PhysicalType::kDouble:
      f.Double(load<double>(p), o);
      break;
    case PhysicalType::kFixedLenByteArray:
      f.Bytes(std::string_view(p, len), o);
      break;
    default:
      break;
  }
}

// 0 means there is no usable width; callers must refuse it before they divide by it.
size_t fixedWidth(PhysicalType t, int32_t typeLength) {
  switch (t) {
    case PhysicalType::kInt32:
    case PhysicalType::kFloat:
      return 4;
    case PhysicalType::kInt64:
    case PhysicalType::kDouble:
      return 8;
    case PhysicalType::kInt96:
      return 12;
    case PhysicalType::kFixedLenByteArray:
      return typeLength > 0 ? static_cast<size_t>(typeLength) : 0;
    default:
      return 0;
  }
}

// Decodes the value sections of a chunk's pages, keeping the dictionary and some scratch buffers
// from page to page. Holding has to be called before Dictionary or Values, because the budget
// checks subtract the size it was given.
class PageDecoder {
 public:
  // The leaf's element must have its Type set, as it is dereferenced here.
  PageDecoder(const Leaf& leaf, size_t budget) : format_(*leaf.Element), budget_(budget) {
    type_ = *leaf.Element->Type;
    width_ = fixedWidth(type_, leaf.Element->TypeLength);
  }

  // The decompressed page being decoded, which the values share the budget with.
  void Holding(size_t pageBytes) { held_ = pageBytes; }

  // Entries are stored as finished JSON text, so the caller may reuse the page buffer afterwards.
  // Another dictionary page replaces the earlier entries.
  base::Expected<void> Dictionary(std::string_view data, size_t n) {
    dict_.Clear();
    hasDict_ = true;
    return plain(data, n, dict_);
  }

  base::Expected<void> Values(Encoding enc, std::string_view data, size_t n, Fragments& out) {
    // This error remains the result when no case below matches the encoding.
    base::Expected<void> r =
        corrupt("unsupported value encoding " + std::to_string(static_cast<int>(enc)));
    switch (enc) {
      case Encoding::kPlain:
        r = plain(data, n, out);
        break;
      case Encoding::kPlainDictionary:
      case Encoding::kRLEDictionary:
        r = dictionary(data, n, out);
        break;
      case Encoding::kRLE:
        r = rleBooleans(data, n, out);
        break;
      case Encoding::kDeltaBinaryPacked:
        r = deltaIntegers(data, n, out);
        break;
      case Encoding::kDeltaLengthByteArray:
        r = deltaLength(data, n, out);
        break;
      case Encoding::kDeltaByteArray:
        r = deltaStrings(data, n, out);
        break;
      case Encoding::kByteStreamSplit:
        r = streamSplit(data, n, out);
        break;
      default:
        break;
    }
    // Catches the text added since a decoder's last check of its own; deltaLength, for one, relies
    // on this test alone.
    if (r && over(out.Text.size())) return OverBudget(budget_);
    return r;
  }

 private:
  // Has to follow each value written, since Ends alone separates one text from the next.
  void push(Fragments& out) { out.Ends.push_back(out.Text.size()); }

  // With a budget of 1000 and a page of 300 bytes, the text may reach 700. The min stops the
  // subtraction from wrapping when the page alone exceeds the budget; the limit is then 0.
  bool over(size_t text) const { return text > budget_ - std::min(budget_, held_); }

  base::Expected<void> plain(std::string_view data, size_t n, Fragments& out) {
    if (type_ == PhysicalType::kBoolean) {
      if (n > data.size() * 8) return corrupt("boolean values end early");
      for (size_t i = 0; i < n; ++i) {
        // Booleans are packed from the lowest bit up: value 10 is bit 2 of byte 1.
        format_.Bool((static_cast<uint8_t>(data[i >> 3]) >> (i & 7)) & 1, out.Text);
        push(out);
      }
      return {};
    }
    if (type_ == PhysicalType::kByteArray) {
      size_t pos = 0;
      for (size_t i = 0; i < n; ++i) {
        // `pos` never passes the end of data, so neither this subtraction nor the one for `len`
        // can wrap.
        if (data.size() - pos < 4) return corrupt("byte array values end early");
        const uint32_t len = base::ReadLE32(data.data() + pos);
        pos += 4;
        if (len > data.size() - pos) return corrupt("byte array values end early");
        // A value's JSON is at least as long as the value: refused before it is written.
        if (over(out.Text.size() + len)) return OverBudget(budget_);
        format_.Bytes(data.substr(pos, len), out.Text);
        push(out);
        pos += len;
      }
      return {};
    }
    if (width_ == 0) return corrupt("fixed-length column without a length");
    // Dividing the size, instead of multiplying n by the width, cannot overflow, and it limits the
    // reserve below to values the page has bytes for.
    if (n > data.size() / width_) return corrupt("values end early");
    out.Ends.reserve(out.Ends.size() + n);
    const char* p = data.data();
    for (size_t i = 0; i < n; ++i, p += width_) {
      emitFixed(type_, format_, p, static_cast<int32_t>(width_), out.Text);
      push(out);
      // A double's JSON can be three times its eight bytes: a large page is not let run on.
      if ((i & 1023) == 1023 && over(out.Text.size())) return OverBudget(budget_);
    }
    return {};
  }

  base::Expected<void> dictionary(std::string_view data, size_t n, Fragments& out) {
    if (!hasDict_) return corrupt("dictionary-encoded page without a dictionary");
    // A page of nulls has no values and may lack even the width byte, so this comes before the
    // byte is read.
    if (n == 0) return {};
    if (data.empty()) return corrupt("dictionary indices missing");
    // The first byte gives the bit width of the indices; the runs follow it.
    const int w = static_cast<uint8_t>(data[0]);
    if (w > 32) return corrupt("dictionary index width above 32");
    HybridDecoder d(data.substr(1), w);
    uint32_t idx[1024];
    const size_t entries = dict_.Size();
    while (n > 0) {
      const size_t m = n < 1024 ? n : 1024;
      if (!d.Decode(idx, m)) return corrupt("dictionary indices end early");
      for (size_t i = 0; i < m; ++i) {
        // Fragments::At does no bounds check, so the index must be tested first.
        if (idx[i] >= entries) return corrupt("dictionary index out of range");
        out.Text += dict_.At(idx[i]);
        push(out);
        // Tested after each value, because an index of a few bits can copy a long entry.
        if (over(out.Text.size())) return OverBudget(budget_);
      }
      n -= m;
    }
    return {};
  }

  base::Expected<void> rleBooleans(std::string_view data, size_t n, Fragments& out) {
    if (type_ != PhysicalType::kBoolean) return corrupt("run-length values that are not boolean");
    if (data.size() < 4) return corrupt("boolean values end early");
    const uint32_t len = base::ReadLE32(data.data());
    if (len > data.size() - 4) return corrupt("boolean values end early");
    // Only the bytes covered by the length prefix are decoded, at one bit per value.
    HybridDecoder d(data.substr(4, len), 1);
    uint8_t bits[1024];
    while (n > 0) {
      const size_t m = n < 1024 ? n : 1024;
      if (!d.Decode(bits, m)) return corrupt("boolean values end early");
      for (size_t i = 0; i < m; ++i) {
        format_.Bool(bits[i] != 0, out.Text);
        push(out);
      }
      if (over(out.Text.size())) return OverBudget(budget_);
      n -= m;
    }
    return {};
  }

  base::Expected<void> deltaIntegers(std::string_view data, size_t n, Fragments& out) {
    if (type_ != PhysicalType::kInt32 && type_ != PhysicalType::kInt64) {
      return corrupt("delta encoding of a non-integer column");
    }
    DeltaDecoder d;
    if (!d.Init(data)) return corrupt("bad delta header");
    uint64_t v[1024];
    while (n > 0) {
      const size_t m = n < 1024 ? n : 1024;
      if (!d.Decode(v, m)) return corrupt("delta values end early");
      for (size_t i = 0; i < m; ++i) {
        if (type_ == PhysicalType::kInt32) {
          // Only the low 32 bits count: 0x00000000FFFFFFFF and 0xFFFFFFFFFFFFFFFF both come out as
          // -1, so a sum that ran past 32 bits still gives the right value.
          format_.Int32(static_cast<int32_t>(static_cast<uint32_t>(v[i])), out.Text);
        } else {
          format_.Int64(static_cast<int64_t>(v[i]), out.Text);
        }
        push(out);
      }
      // Miniblocks of width 0 let a few bytes stand for any number of values.
      if (over(out.Text.size())) return OverBudget(budget_);
      n -= m;
    }
    return {};
  }

  // Reads exactly n lengths; the announced count must match, or the data after them is
  // misplaced.
  base::Expected<size_t> lengths(std::string_view data, size_t n, std::vector<uint32_t>& out) {
    DeltaDecoder d;
    if (!d.Init(data) || d.Total() != n) return corrupt("bad delta length header");
    out.clear();
    uint64_t v[1024];
    size_t left = n;
    while (left > 0) {
      const size_t m = left < 1024 ? left : 1024;
      if (!d.Decode(v, m)) return corrupt("delta lengths end early");
      for (size_t i = 0; i < m; ++i) {
        // A negative length is a huge number when unsigned, so one comparison refuses both kinds.
        if (v[i] > UINT32_MAX) return corrupt("negative or huge length");
        out.push_back(static_cast<uint32_t>(v[i]));
      }
      left -= m;
    }
    // Asked for after the last Decode: the offset at which the section behind the lengths begins.
    return d.Offset();
  }

  base::Expected<void> deltaLength(std::string_view data, size_t n, Fragments& out) {
    if (type_ != PhysicalType::kByteArray) return corrupt("delta lengths of a non-binary column");
    // All lengths come first, then the bytes back to back: lengths 3 and 2 before "catox" give
    // "cat" and "ox".
    TRY_ASSIGN(size_t pos, lengths(data, n, lens_));
    for (size_t i = 0; i < n; ++i) {
      if (lens_[i] > data.size() - pos) return corrupt("byte array values end early");
      format_.Bytes(data.substr(pos, lens_[i]), out.Text);
      push(out);
      pos += lens_[i];
    }
    return {};
  }

  // Each value is a prefix of the one before plus a suffix of its own. The page holds all prefix
  // lengths, all suffix lengths, then the suffix bytes: prefixes 0 and 3, suffix lengths 5 and 2
  // and the bytes "applely" give "apple" and "apply".
  base::Expected<void> deltaStrings(std::string_view data, size_t n, Fragments& out) {
    if (type_ != PhysicalType::kByteArray && type_ != PhysicalType::kFixedLenByteArray) {
      return corrupt("delta strings of a non-binary column");
    }
    TRY_ASSIGN(const size_t used, lengths(data, n, prefixes_));
    const std::string_view rest = data.substr(used);
    // `pos` counts from the start of `rest`, not of `data`. The two length lists need separate
    // vectors, as the loop reads both.
    TRY_ASSIGN(size_t pos, lengths(rest, n, lens_));
    std::string& prev = prev_;
    prev.clear();
    std::string cur;
    for (size_t i = 0; i < n; ++i) {
      // `prev` starts out empty, so the first value's prefix length has to be 0.
      if (prefixes_[i] > prev.size()) return corrupt("delta prefix longer than the value before");
      if (lens_[i] > rest.size() - pos) return corrupt("byte array values end early");
      cur.assign(prev, 0, prefixes_[i]);
      cur.append(rest.substr(pos, lens_[i]));
      pos += lens_[i];
      if (type_ == PhysicalType::kFixedLenByteArray && cur.size() != width_) {
        return corrupt("fixed-length value of the wrong length");
      }
      format_.Bytes(cur, out.Text);
      push(out);
      // Checked for each value, since a few bytes of input can repeat a long prefix.
      if (over(out.Text.size())) return OverBudget(budget_);
      // The value just built becomes the next one's base, and the old buffer is reused, as `cur`
      // is assigned afresh on each pass.
      prev.swap(cur);
    }
    return {};
  }

  base::Expected<void> streamSplit(std::string_view data, size_t n, Fragments& out) {
    // A width of 0 must be refused before the division below.
    if (width_ == 0 || type_ == PhysicalType::kInt96)
      return corrupt("byte stream split of an unsplittable column");
    if (n > data.size() / width_) return corrupt("values end early");
    char buf[256];
    std::string big;
    // The comma expression resizes `big` before taking its address; widths up to 256 need no
    // allocation.
    char* v = width_ <= sizeof buf ? buf : (big.resize(width_), big.data());
    for (size_t i = 0; i < n; ++i) {
      // Byte b of all values lies together in a run of n bytes. With n = 3 and a width of 4, value
      // 1 is gathered from bytes 1, 4, 7 and 10.
      for (size_t b = 0; b < width_; ++b) v[b] = data[b * n + i];
      emitFixed(type_, format_, v, static_cast<int32_t>(width_), out.Text);
      push(out);
      if ((i & 1023) == 1023 && over(out.Text.size())) return OverBudget(budget_);
    }
    return {};
  }

  ValueFormat format_;
  PhysicalType type_;
  size_t width_ = 0;
  Fragments dict_;
  bool hasDict_ = false;
  size_t budget_;
  size_t held_ = 0;
  std::vector<uint32_t> lens_, prefixes_;
  std::string prev_;
};

// Counts the values present from index `from` on; a lower level marks an entry without one. With
// maxDef 2, the levels 2, 0, 1, 2 give 2.
size_t countDefined(const std::vector<uint16_t>& def, size_t from, int maxDef) {
  size_t n = 0;
  for (size_t i = from; i < def.size(); ++i) n += def[i] == maxDef;
  return n;
}

}  // namespace

// Wraps ErrOutOfMemory instead of using the kInvalid kind, which keeps a budget overrun distinct
// from corrupt data.
base::Error OverBudget(size_t budget) {
  return base::Wrap(base::Error(ErrOutOfMemory),
                    fmt::format("out of memory: the rows would take more than {} bytes", budget));
}

// Appends to `out` without clearing it, and what `out` already holds counts against the budget.
base::Expected<void> ReadColumn(const base::Context& ctx, std::string_view file, size_t dataEnd,
                                const ColumnMeta& meta, const Leaf& leaf, size_t budget,
                                ColumnData& out) {
  if (meta.Type != *leaf.Element->Type)
    return corrupt("column chunk of another type than its schema");
  if (meta.NumValues < 0) return corrupt("negative value count");
  if (meta.NumValues == 0) return {};  // writers may leave the offsets of an empty chunk unset
  int64_t start = meta.DataPageOffset;
  if (meta.DictionaryPageOffset && *meta.DictionaryPageOffset > 0 &&
      *meta.DictionaryPageOffset < start) {
    // A dictionary must be decoded before the pages that use it, so reading starts there when its
    // offset is set and comes first.
    start = *meta.DictionaryPageOffset;
  }
  // The first 4 bytes of a Parquet file are its magic, so no page can start there.
  if (start < 4 || static_cast<uint64_t>(start) >= dataEnd)
    return corrupt("column chunk outside the file");
  PageDecoder decoder(leaf, budget);
  std::string page, scratch;
  size_t pos = static_cast<size_t>(start);
  int64_t seen = 0;
  // `seen` counts nulls as well as values. Dictionary and index pages leave it alone but still
  // move `pos`, so a chunk with too few entries ends at the dataEnd check.
  while (seen < meta.NumValues) {
    if (ctx.Done()) return *ctx.Err();
    if (pos >= dataEnd) return corrupt("column chunk ends before its values");
    size_t headerLength = 0;
    TRY_ASSIGN(const PageHeader h, ParsePageHeader(file.substr(pos, dataEnd - pos), &headerLength));
    pos += headerLength;
    if (static_cast<size_t>(h.CompressedSize) > dataEnd - pos)
      return corrupt("page beyond the column chunk");
    const std::string_view body = file.substr(pos, static_cast<size_t>(h.CompressedSize));
    pos += static_cast<size_t>(h.CompressedSize);
    // A budget of 8000 allows 1000 entries in all: after 900, a page stating 200 is refused before
    // its levels are allocated.
    const auto n = static_cast<size_t>(h.NumValues);
    // Every entry costs at least its level and its place in the value index.
    if (n > budget / 8 - std::min(budget / 8, out.Entries)) return OverBudget(budget);
    // A small compressed page can state, and really hold, up to 2 GiB; it is held beside the
    // values decoded so far.
    const size_t decoded = out.Values.Text.size();
    // With a budget of 1000 and 300 bytes of text decoded, a page may state at most 700 bytes. The
    // test comes before Decompress, which would allocate for it.
    if (static_cast<size_t>(h.UncompressedSize) > budget - std::min(budget, decoded)) {
      return OverBudget(budget);
    }
    switch (h.Type) {
      case PageType::kDictionary:
        if (h.ValueEncoding != Encoding::kPlain && h.ValueEncoding != Encoding::kPlainDictionary) {
          return corrupt("unsupported dictionary encoding");
        }
        TRY(Decompress(meta.Compression, body, static_cast<size_t>(h.UncompressedSize), page));
        decoder.Holding(page.size());
        TRY(decoder.Dictionary(page, n));
        break;
      case PageType::kData: {
        TRY(Decompress(meta.Compression, body, static_cast<size_t>(h.UncompressedSize), page));
        std::string_view rest = page;
        // The page holds repetition levels, definition levels and values in that order, and each
        // step cuts its section off `rest`. A maximum level of 0 means the section is absent.
        if (leaf.MaxRep > 0) {
          TRY_ASSIGN(const size_t used,
                     readLevels(rest, h.RepEncoding, leaf.MaxRep, n, true, out.Rep));
          rest.remove_prefix(used);
        }
        // out.Def runs on across pages, so the count below has to start at this page's first
        // level.
        const size_t from = out.Def.size();
        // Without definition levels no entry can be null, and all n have a value.
        size_t defined = n;
        if (leaf.MaxDef > 0) {
          TRY_ASSIGN(const size_t used,
                     readLevels(rest, h.DefEncoding, leaf.MaxDef, n, true, out.Def));
          rest.remove_prefix(used);
          defined = countDefined(out.Def, from, leaf.MaxDef);
        }
        decoder.Holding(page.size());
        TRY(decoder.Values(h.ValueEncoding, rest, defined, out.Values));
        out.Entries += n;
        seen += h.NumValues;
        break;
      }
      case PageType::kDataV2: {
        const auto levels = static_cast<size_t>(h.RepLength) + static_cast<size_t>(h.DefLength);
        // Protects the substr calls and the subtraction of `levels` from the uncompressed size
        // below.
        if (levels > body.size() || levels > static_cast<size_t>(h.UncompressedSize)) {
          return corrupt("page levels beyond the page");
        }
        const std::string_view repData = body.substr(0, static_cast<size_t>(h.RepLength));
        const std::string_view defData =
            body.substr(static_cast<size_t>(h.RepLength), static_cast<size_t>(h.DefLength));
        // The header gives the length of both level sections, so they carry no prefix, and the
        // count of bytes used is not needed.
        if (leaf.MaxRep > 0)
          TRY(readLevels(repData, Encoding::kRLE, leaf.MaxRep, n, false, out.Rep));
        const size_t from = out.Def.size();
        size_t defined = n;
        if (leaf.MaxDef > 0) {
          TRY(readLevels(defData, Encoding::kRLE, leaf.MaxDef, n, false, out.Def));
          defined = countDefined(out.Def, from, leaf.MaxDef);
        }
        std::string_view values = body.substr(levels);
        // The stated size includes the levels, which are never compressed here: 1000 bytes with 20
        // and 30 bytes of levels leave 950 for the values.
        const size_t size = static_cast<size_t>(h.UncompressedSize) - levels;
        if (h.IsCompressed && meta.Compression != Codec::kUncompressed) {
          TRY(Decompress(meta.Compression, values, size, page));
          values = page;
          decoder.Holding(page.size());
        } else if (values.size() != size) {
          return corrupt("page does not match its stated size");
        } else {
          decoder.Holding(0);  // the values are read where they lie in the file
        }
        TRY(decoder.Values(h.ValueEncoding, values, defined, out.Values));
        out.Entries += n;
        seen += h.NumValues;
        break;
      }
      default:
        break;  // index pages and kinds we do not know carry no values
    }
  }
  return {};
}

}  // namespace parquet
