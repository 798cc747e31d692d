/*
 * Turns raw header text into fields and decodes what their values hold. Header::Parse fills the
 * ordered list that Get and Fields read and leaves encoded values as they came, so ParseMediaType
 * and DecodeWords are applied to a value afterwards and need no Header. ParseMediaType works in
 * two passes, first collecting the parameters as written, then joining the ones sent in pieces.
 * Both hand bytes with a named charset to CharsetToUTF8, and DecodeWords shares the base64 and
 * quoted-printable decoders with the part reader.
 */
#include "lib/mime/header.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"
#include "lib/mime/reader.h"

namespace mime {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands, so bad input does not fail:
// "a%20b%4" gives "a b%4".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
        (lo = hexValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One parameter of a media type as written: "name", "name*", "name*0" or "name*1*".
struct RawParam {
  std::string base;
  int index = -1;  // -1: not a continuation
  bool extended = false;
  std::string value;
};

// The trailing '*' goes first, so that only digits are left after the other one: "name*1*" gives
// base "name", index 1, extended, while "name*" is extended with index -1. Where no number follows
// the '*', as in "a*b", the name stays whole.
RawParam splitName(std::string name, std::string value) {
  RawParam p;
  p.value = std::move(value);
  if (!name.empty() && name.back() == '*') {
    p.extended = true;
    name.pop_back();
  }
  size_t star = name.find('*');
  if (star != std::string::npos) {
    std::string_view digits = std::string_view(name).substr(star + 1);
    // At most three digits, all checked, so std::stoi can neither overflow nor throw.
    if (!digits.empty() && digits.size() <= 3 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      p.index = std::stoi(std::string(digits));
      name.resize(star);
    }
  }
  p.base = std::move(name);
  return p;
}

}  // namespace

// Changes ASCII letters only: upper case at the start and after each '-', lower case elsewhere, so
// "MIME-VERSION" becomes "Mime-Version".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::Expected<Header> Header::Parse(std::string_view block) {
  Header h;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    std::string_view line = block.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? block.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (h.fields_.empty()) {
        return base::Error("mime: malformed header: a continuation line before any field",
                           base::ErrorKind::kInvalid);
      }
      // The leading blank is kept as the separator: "Subject: a" followed by " b" is held as " a
      // b" until the final trim.
      h.fields_.back().second += line;
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Without a colon, name is the whole line, and the npos check refuses it; colon + 1 below
    // would otherwise wrap to 0. Blanks before the colon are already gone, so "Subject : x"
    // passes, but a blank inside the name does not.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isNameChar)) {
      // The cut at 200 bytes may split a character, and raw mail may hold any byte, so the excerpt
      // is made valid UTF-8 before it is formatted.
      return base::Error(
          fmt::format("mime: malformed header line: {:?}", base::ToValidUTF8(line.substr(0, 200))),
          base::ErrorKind::kInvalid);
    }
    h.fields_.emplace_back(std::string(name), std::string(line.substr(colon + 1)));
  }
  // Trimming waits for the whole block, since a continuation line can still add text after a
  // trailing blank.
  for (auto& f : h.fields_) f.second = std::string(trim(f.second));
  return h;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

// Names that differ only in case share one entry. The map sorts by name, so the order between
// different fields survives only in List().
std::map<std::string, std::vector<std::string>> Header::Fields() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : fields_) out[CanonicalName(f.first)].push_back(f.second);
  return out;
}

base::Expected<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  mt.Type = base::ToLower(trim(value.substr(0, semi)));
  if (mt.Type.empty()) return base::Error("mime: no media type", base::ErrorKind::kInvalid);
  std::vector<RawParam> raw;
  size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (isSpace(value[i]) || value[i] == ';')) ++i;
    size_t nameStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string name = base::ToLower(trim(value.substr(nameStart, i - nameStart)));
    // A name without '=' is dropped, and the loop goes on from the ';' or the end.
    if (i >= value.size() || value[i] != '=' || name.empty()) {
      if (i < value.size() && value[i] == '=') ++i;  // "=x" without a name: passed over
      continue;
    }
    ++i;
    while (i < value.size() && isSpace(value[i])) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      // A ';' inside quotes belongs to the value, and a backslash takes the next character
      // literally, so an escaped quote does not end it. Without a closing quote the value runs to
      // the end of the input.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      if (i < value.size()) ++i;
    } else {
      size_t start = i;
      while (i < value.size() && value[i] != ';') ++i;
      v = std::string(trim(value.substr(start, i - start)));
    }
    raw.push_back(splitName(std::move(name), std::move(v)));
  }
  // Plain parameters first; RFC 2231 forms, where a sender gave both, replace them.
  std::map<std::string, std::map<int, const RawParam*>> pieces;
  // The first of duplicate parameters wins, as emplace does not overwrite. pieces points into raw,
  // so raw must not grow from here on. Its inner map puts the pieces in numeric order, whatever
  // order they were sent in; "name*" counts as piece 0.
  for (const RawParam& p : raw) {
    if (p.index < 0 && !p.extended) {
      mt.Params.emplace(p.base, p.value);
    } else {
      pieces[p.base].emplace(p.index < 0 ? 0 : p.index, &p);
    }
  }
  for (const auto& [name, parts] : pieces) {
    std::string joined;
    std::string charset;
    int expect = 0;
    for (const auto& [index, p] : parts) {
      if (index != expect++) break;  // a gap ends the value
      if (!p->extended) {
        joined += p->value;
      } else if (index == 0) {
        // Piece 0 may read charset'language'text: "utf-8'en'%C3%A9" sets charset to "utf-8" and
        // adds the bytes C3 A9. Without two quotes the whole value is percent-decoded and no
        // charset is set.
        size_t q1 = p->value.find('\'');
        size_t q2 = q1 == std::string::npos ? q1 : p->value.find('\'', q1 + 1);
        if (q2 != std::string::npos) {
          charset = p->value.substr(0, q1);
          joined += percentDecode(std::string_view(p->value).substr(q2 + 1));
        } else {
          joined += percentDecode(p->value);
        }
      } else {
        joined += percentDecode(p->value);
      }
    }
    std::string text;
    // Converted only after joining, because a multi-byte character may be split between two
    // pieces. With an unknown charset the joined bytes stay as they are.
    if (!charset.empty() && CharsetToUTF8(charset, joined, text)) joined = std::move(text);
    mt.Params[name] = std::move(joined);
  }
  return mt;
}

// When it returns false, out is untouched. out must not be the storage behind text, since the
// ISO-8859-1 branch clears it before reading.
bool CharsetToUTF8(std::string_view charset, std::string_view text, std::string& out) {
  std::string cs = base::ToLower(trim(charset));
  if (size_t star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 lang
  if (cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") {
    out = base::ToValidUTF8(text);
    return true;
  }
  if (cs == "iso-8859-1" || cs == "iso8859-1" || cs == "iso_8859-1" || cs == "latin1" ||
      cs == "latin-1" || cs == "l1") {
    out.clear();
    // Each ISO-8859-1 byte equals its code point, so 0xE9 becomes U+00E9; unsigned char keeps it
    // from turning negative.
    for (unsigned char c : text) base::AppendRune(out, c);
    return true;
  }
  return false;
}

std::string DecodeWords(std::string_view value) {
  std::string out;
  size_t i = 0;
  bool lastWasWord = false;
  std::string pendingSpace;
  while (i < value.size()) {
    if (value.compare(i, 2, "=?") == 0) {
      size_t q1 = value.find('?', i + 2);
      size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
      // The search starts after q2, so in "=?UTF-8?Q?=41?=" the '?' before "=41" is not taken for
      // the end mark.
      size_t end = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
      if (end != std::string_view::npos && q2 == q1 + 2) {
        std::string_view charset = value.substr(i + 2, q1 - i - 2);
        char enc = value[q1 + 1];
        std::string_view text = value.substr(q2 + 1, end - q2 - 1);
        std::string bytes;
        bool ok = true;
        if (enc == 'B' || enc == 'b') {
          bytes = DecodeBase64(text);
        } else if (enc == 'Q' || enc == 'q') {
          std::string qp(text);
          // Underscores become spaces before the decoding, so that an encoded one survives:
          // "a_b=5Fc" gives "a b_c".
          std::replace(qp.begin(), qp.end(), '_', ' ');
          bytes = DecodeQuotedPrintable(qp);
        } else {
          ok = false;
        }
        std::string decoded;
        if (ok && CharsetToUTF8(charset, bytes, decoded)) {
          // Space between two encoded words belongs to neither.
          if (!lastWasWord) out += pendingSpace;
          pendingSpace.clear();
          out += decoded;
          lastWasWord = true;
          i = end + 2;
          continue;
        }
      }
    }
    // Blanks are held back until it is known what follows: between two decoded words they are
    // dropped, otherwise they are written out.
    if (value[i] == ' ' || value[i] == '\t') {
      pendingSpace += value[i++];
      continue;
    }
    out += pendingSpace;
    pendingSpace.clear();
    out += value[i++];
    lastWasWord = false;
  }
  return out + pendingSpace;
}

}  // namespace mime
