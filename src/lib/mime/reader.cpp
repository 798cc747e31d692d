/*
 * Walks a mail message and hands out its leaf parts one at a time, in order, with the transfer
 * encoding undone. Open parses the top header and keeps a view of the body, so the message's
 * storage must outlive the Reader. NextPart cuts the next piece out of the innermost open
 * multipart and passes it to enter, which either returns it as a part or opens it as a further
 * level on stack_ and calls NextPart again. An empty optional marks the end.
 */
#include "lib/mime/reader.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace mime {

namespace {

// Splits a message or part at the blank line that ends its header.
void splitHeader(std::string_view all, std::string_view& head, std::string_view& body) {
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) break;
    std::string_view line = all.substr(pos, end - pos);
    if (line.empty() || line == "\r") {
      head = all.substr(0, pos);
      body = all.substr(end + 1);
      return;
    }
    pos = end + 1;
  }
  // Without a blank line everything is header. This happens to a part with no body, whose blank
  // line NextPart has removed as the delimiter's own line break.
  head = all;
  body = {};
}

// The position of the next delimiter line "--boundary" in `s` (at a line start, followed only
// by "--", white space or the line's end), and whether it closes the multipart.
size_t findDelimiter(std::string_view s, const std::string& dash, bool& closing, size_t& lineEnd) {
  // The checks after a match keep a longer boundary from passing for a shorter one: with dash
  // "--ab", the line "--abc" is skipped. closing is also written for rejected candidates, so it
  // means something only when a position is returned. lineEnd is the start of the next line, or
  // the end of s.
  size_t from = 0;
  while (true) {
    size_t p = s.find(dash, from);
    if (p == std::string_view::npos) return p;
    from = p + 1;
    if (p > 0 && s[p - 1] != '\n') continue;
    size_t q = p + dash.size();
    closing = s.compare(q, 2, "--") == 0;
    if (closing) q += 2;
    while (q < s.size() && (s[q] == ' ' || s[q] == '\t' || s[q] == '\r')) ++q;
    if (q < s.size() && s[q] != '\n') continue;
    lineEnd = q < s.size() ? q + 1 : q;
    return p;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeBody(const Header& h, std::string_view body) {
  std::string cte = base::ToLower(base::TrimSpace(h.Get("Content-Transfer-Encoding")));
  if (cte == "base64") return DecodeBase64(body);
  if (cte == "quoted-printable") return DecodeQuotedPrintable(body);
  return std::string(body);
}

}  // namespace

base::Expected<Reader> Reader::Open(std::string_view message) {
  Reader r;
  std::string_view head;
  splitHeader(message, head, r.body_);
  TRY_ASSIGN(r.header_, Header::Parse(head));
  return r;
}

base::Expected<std::optional<Part>> Reader::enter(const Header& h, std::string_view body,
                                                  bool inDigest) {
  std::string ct = h.Get("Content-Type");
  MediaType mt;
  if (ct.empty()) {
    // Neither default is a multipart, so such a part is returned as a leaf. The same holds for a
    // Content-Type that fails to parse, which leaves the type empty.
    mt.Type = inDigest ? "message/rfc822" : "text/plain";
  } else if (auto parsed = ParseMediaType(ct)) {
    mt = std::move(*parsed);
  }
  if (mt.Type.rfind("multipart/", 0) == 0) {
    auto b = mt.Params.find("boundary");
    if (b == mt.Params.end() || b->second.empty()) {
      return base::Error("mime: a multipart without a boundary", base::ErrorKind::kInvalid);
    }
    if (stack_.size() >= kMaxDepth) {
      return base::Error(fmt::format("mime: multiparts nested deeper than {}", kMaxDepth),
                         base::ErrorKind::kInvalid);
    }
    Level level{"--" + b->second, body, mt.Type == "multipart/digest"};
    bool closing = false;
    size_t lineEnd = 0;
    // Finds the first delimiter; text before it is a preamble and is dropped. The body is searched
    // as it came, since decodeBody runs on leaf parts only.
    size_t p = findDelimiter(body, level.boundary, closing, lineEnd);
    if (p == std::string_view::npos) {
      return base::Error("mime: a multipart without any delimiter", base::ErrorKind::kInvalid);
    }
    if (closing) return NextPart();  // a multipart with no parts
    level.rest = body.substr(lineEnd);
    stack_.push_back(std::move(level));
    return NextPart();
  }
  Part part;
  part.Head = h;
  // An absent Content-Disposition fails to parse, which leaves Kind at its default.
  if (auto d = ParseMediaType(h.Get("Content-Disposition")); d && d->Type == "attachment") {
    part.Kind = PartKind::kAttachment;
  }
  part.Body = decodeBody(h, body);
  return std::optional<Part>(std::move(part));
}

base::Expected<std::optional<Part>> Reader::NextPart() {
  if (!started_) {
    started_ = true;
    return enter(header_, body_, false);
  }
  if (stack_.empty()) return std::optional<Part>();
  Level& top = stack_.back();
  bool closing = false;
  size_t lineEnd = 0;
  size_t p = findDelimiter(top.rest, top.boundary, closing, lineEnd);
  if (p == std::string_view::npos) {
    // Copied first, because clearing the stack destroys top. With the stack empty, later calls
    // report the end instead of this error again.
    std::string boundary = top.boundary + "--";
    stack_.clear();
    return base::Error(fmt::format("mime: the multipart ends without its closing {}", boundary),
                       base::ErrorKind::kInvalid);
  }
  // One line break is removed, no more, so blank lines that end a part's own text are kept.
  std::string_view content = top.rest.substr(0, p);
  // The line break before a delimiter belongs to the delimiter.
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  // Read before pop_back, which leaves top dangling.
  bool digest = top.digest;
  if (closing) {
    stack_.pop_back();
  } else {
    // The level must move past the delimiter before enter runs: enter may push a nested level, and
    // this one resumes from rest once that is popped. The push can also move the stack's storage,
    // so top must not be used after it.
    top.rest = top.rest.substr(lineEnd);
  }
  std::string_view head, body;
  splitHeader(content, head, body);
  auto h = Header::Parse(head);
  if (!h) {
    stack_.clear();
    return h.error();
  }
  return enter(*h, body, digest);
}

// Gathers six bits per character and emits a byte once eight are there: "TWE=" gives "Ma", and the
// two bits left over are dropped. Bits already emitted stay in acc, hence the mask. Decoding ends
// at the first '='.
std::string DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      continue;  // line breaks and stray characters
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    bool hasBreak = end != std::string_view::npos;
    std::string_view line = text.substr(i, hasBreak ? end - i : std::string_view::npos);
    i = hasBreak ? end + 1 : text.size();
    // The order matters: '\r' first, then the padding, and only then the '=' of a soft break, so
    // "a= \r\n" still joins with the next line. A blank before that '=' is text and stays.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // White space at a line's end is transport padding.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t k = 0; k < line.size(); ++k) {
      int hi, lo;
      // An '=' without two hex digits after it is copied as it stands.
      if (line[k] == '=' && k + 2 < line.size() && (hi = hexValue(line[k + 1])) >= 0 &&
          (lo = hexValue(line[k + 2])) >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        k += 2;
      } else {
        out += line[k];
      }
    }
    // Hard breaks come out as CRLF even where the input had a bare '\n'; a last line without a
    // break gets none.
    if (hasBreak && !soft) out += "\r\n";
  }
  return out;
}

}  // namespace mime
