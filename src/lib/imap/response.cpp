/*
 * Parses server responses by recursive descent over a buffer that is refilled on demand. Next()
 * starts a response, readResponse() picks its form from the first character, and the smaller
 * readers consume it through peek() and expect(). Bytes outside literals are counted in lineBytes_
 * against MaxLine, while literals have their own limit. The first error is stored in failed_ and
 * ends the reader, since the start of the next response can no longer be found.
 */
#include "lib/imap/response.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace imap {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that end an atom outside a section's brackets.
bool endsAtom(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '(' || c == ')' || c == '{' || c == '"';
}

bool isStatus(std::string_view name) {
  return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

std::string shown(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

}  // namespace

ResponseReader::ResponseReader(ByteSource source, ReaderLimits limits)
    : source_(std::move(source)), limits_(limits) {}

base::Error ResponseReader::fault(std::string what) {
  base::Error e("imap: malformed response: " + what, base::ErrorKind::kInvalid);
  failed_ = e;
  return e;
}

base::Expected<void> ResponseReader::fill(size_t n) {
  while (buf_.size() - pos_ < n) {
    // Callers here pass n = 1, so this loop is entered only once all buffered bytes are consumed.
    // The erase then empties the buffer, which keeps it from growing with the length of the
    // conversation.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto got = source_(buf_.data() + old, kReadChunk);
    // Cuts the buffer back to what arrived, or to its old size after an error, so that no filler
    // bytes are parsed.
    buf_.resize(old + (got ? *got : 0));
    if (!got) {
      failed_ = got.error();
      return got.error();
    }
  }
  return {};
}

// May block for input. Nothing may peek past a response's final LF, because the server can stay
// silent until the next command.
base::Expected<char> ResponseReader::peek() {
  TRY(fill(1));
  if (lineBytes_ > limits_.MaxLine) {
    return fault(fmt::format("a response line longer than {} bytes", limits_.MaxLine));
  }
  return buf_[pos_];
}

base::Expected<void> ResponseReader::expect(char c) {
  TRY_ASSIGN(char got, peek());
  if (got != c) return fault(fmt::format("expected {} but found {}", shown(c), shown(got)));
  ++pos_;
  ++lineBytes_;
  return {};
}

base::Expected<std::string> ResponseReader::readAtom() {
  std::string out;
  size_t brackets = 0;
  while (true) {
    TRY_ASSIGN(char c, peek());
    if (brackets > 0) {
      // A section ("BODY[HEADER.FIELDS (FROM TO)]") holds spaces and parentheses.
      if (c == '\r' || c == '\n') return fault("a section without its closing ']'");
      // Brackets are not nested, so the count is 0 or 1. Reading goes on after the ']', which
      // keeps a suffix: "BODY[TEXT]<0>" is one atom.
      if (c == ']') --brackets;
    } else if (c == '[') {
      ++brackets;
    } else if (endsAtom(c) || c == ']') {
      break;
    }
    out.push_back(c);
    ++pos_;
    ++lineBytes_;
  }
  // An empty atom has to be an error: it consumes nothing, and the loops that call readValue()
  // would never advance.
  if (out.empty()) {
    TRY_ASSIGN(char c, peek());
    return fault("unexpected " + shown(c));
  }
  return out;
}

base::Expected<std::string> ResponseReader::readQuoted() {
  TRY(expect('"'));
  std::string out;
  while (true) {
    TRY_ASSIGN(char c, peek());
    ++pos_;
    ++lineBytes_;
    if (c == '"') return out;
    if (c == '\r' || c == '\n') return fault("a line break inside a quoted string");
    // A backslash makes the next character literal, so `"a\"b"` yields a"b.
    if (c == '\\') {
      TRY_ASSIGN(c, peek());
      if (c == '\r' || c == '\n') return fault("a line break inside a quoted string");
      ++pos_;
      ++lineBytes_;
    }
    out.push_back(c);
  }
}

base::Expected<std::string> ResponseReader::readLiteral() {
  TRY(expect('{'));
  uint64_t size = 0;
  size_t digits = 0;
  while (true) {
    TRY_ASSIGN(char c, peek());
    if (!isDigit(c)) break;
    // Nineteen digits always fit in 64 bits, so the sum below cannot wrap.
    if (++digits > 19) return fault("a literal size out of range");
    size = size * 10 + static_cast<uint64_t>(c - '0');
    ++pos_;
    ++lineBytes_;
  }
  if (digits == 0) return fault("a literal without its size");
  TRY_ASSIGN(char c, peek());
  if (c == '+') TRY(expect('+'));
  TRY(expect('}'));
  TRY_ASSIGN(c, peek());
  // The CR is optional, here and at the end of data lines, so a bare LF is accepted.
  if (c == '\r') TRY(expect('\r'));
  TRY(expect('\n'));
  // Must come before the cast to size_t, which cannot lose bits once the size is within the limit.
  if (size > limits_.MaxLiteral) {
    return fault(
        fmt::format("a literal of {} bytes, above the limit of {}", size, limits_.MaxLiteral));
  }
  // The announced size is only a claim: memory follows the bytes that actually arrive.
  std::string out;
  size_t want = static_cast<size_t>(size);
  while (out.size() < want) {
    TRY(fill(1));
    // Takes no more than the literal needs: after "{5}" and its line break, five bytes are copied
    // and a following ")" stays buffered. These bytes do not count towards lineBytes_.
    size_t n = std::min(want - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, n);
    pos_ += n;
  }
  return out;
}

base::Expected<Value> ResponseReader::readValue(size_t depth) {
  TRY_ASSIGN(char c, peek());
  Value v;
  if (c == '(') {
    // Bounds the recursion, and with it the stack. Top-level values have depth 0, so a limit of 2
    // allows "(())" and refuses "((()))".
    if (depth >= limits_.MaxDepth) {
      return fault(fmt::format("lists nested deeper than {}", limits_.MaxDepth));
    }
    TRY(expect('('));
    v.kind = Value::Kind::kList;
    while (true) {
      TRY_ASSIGN(c, peek());
      if (c == ')') break;
      // Spaces are skipped only after a first item, so "( a)" is an error. They are not required
      // between items: "(a)(b)" inside a list gives two lists, as multipart body structures are
      // written.
      if (c == ' ' && !v.list.empty()) {
        TRY(expect(' '));
        continue;
      }
      TRY_ASSIGN(Value item, readValue(depth + 1));
      v.list.push_back(std::move(item));
    }
    TRY(expect(')'));
    return v;
  }
  if (c == '"') {
    v.kind = Value::Kind::kString;
    TRY_ASSIGN(v.text, readQuoted());
    return v;
  }
  if (c == '{') {
    v.kind = Value::Kind::kString;
    TRY_ASSIGN(v.text, readLiteral());
    return v;
  }
  TRY_ASSIGN(std::string atom, readAtom());
  // `v` is still kNil here. A quoted "NIL" has returned above as a string.
  if (base::EqualFold(atom, "NIL")) return v;
  // Longer digit runs would risk overflow and stay atoms, which the callers that need a number
  // reject.
  if (atom.size() <= 19 && std::all_of(atom.begin(), atom.end(), isDigit)) {
    v.kind = Value::Kind::kNumber;
    for (char d : atom) v.number = v.number * 10 + static_cast<uint64_t>(d - '0');
    return v;
  }
  v.kind = Value::Kind::kAtom;
  v.text = std::move(atom);
  return v;
}

base::Expected<std::string> ResponseReader::readRestOfLine() {
  std::string out;
  while (true) {
    TRY_ASSIGN(char c, peek());
    ++pos_;
    ++lineBytes_;
    if (c == '\n') break;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

base::Expected<void> ResponseReader::readStatus(Response& r) {
  TRY_ASSIGN(char c, peek());
  if (c == ' ') {
    TRY(expect(' '));
    TRY_ASSIGN(c, peek());
    if (c == '[') {
      TRY(expect('['));
      bool quoted = false;
      while (true) {
        TRY_ASSIGN(c, peek());
        if (c == '\r' || c == '\n') return fault("a response code without its closing ']'");
        ++pos_;
        ++lineBytes_;
        // A ']' within quotes belongs to the code and does not close it. The quotes themselves are
        // kept in r.code.
        if (c == '"') quoted = !quoted;
        if (c == ']' && !quoted) break;
        r.code.push_back(c);
      }
      TRY_ASSIGN(c, peek());
      if (c == ' ') TRY(expect(' '));
    }
  }
  TRY_ASSIGN(r.text, readRestOfLine());
  return {};
}

base::Expected<Response> ResponseReader::readResponse() {
  Response r;
  TRY_ASSIGN(char c, peek());
  if (c == '+') {
    TRY(expect('+'));
    r.kind = Response::Kind::kContinuation;
    TRY_ASSIGN(c, peek());
    if (c == ' ') TRY(expect(' '));
    TRY_ASSIGN(r.text, readRestOfLine());
    return r;
  }
  if (c == '*') {
    TRY(expect('*'));
    TRY(expect(' '));
    r.kind = Response::Kind::kUntagged;
    TRY_ASSIGN(c, peek());
    if (isDigit(c)) {
      TRY_ASSIGN(Value n, readValue(0));
      // More than 19 digits, or digits with letters such as "12a", come back as an atom.
      if (n.kind != Value::Kind::kNumber) return fault("a message number out of range");
      r.hasNumber = true;
      r.number = n.number;
      TRY(expect(' '));
    }
  } else {
    r.kind = Response::Kind::kTagged;
    TRY_ASSIGN(r.tag, readAtom());
    TRY(expect(' '));
  }
  TRY_ASSIGN(r.name, readAtom());
  r.name = base::ToUpper(r.name);
  // readStatus() consumes the line break as well, so this path returns without the line-end
  // handling below.
  if (!r.hasNumber && isStatus(r.name)) {
    r.status = std::move(r.name);
    r.name.clear();
    TRY(readStatus(r));
    return r;
  }
  if (r.kind == Response::Kind::kTagged) return fault("a tagged response without a status");
  while (true) {
    TRY_ASSIGN(c, peek());
    if (c == ' ') {
      TRY(expect(' '));
      continue;
    }
    if (c == '\r' || c == '\n') break;
    TRY_ASSIGN(Value v, readValue(0));
    r.values.push_back(std::move(v));
  }
  TRY_ASSIGN(c, peek());
  if (c == '\r') TRY(expect('\r'));
  TRY(expect('\n'));
  return r;
}

base::Expected<Response> ResponseReader::Next() {
  if (failed_) return *failed_;
  // Only the count restarts. The buffer is kept, as one read may have brought in several
  // responses.
  lineBytes_ = 0;
  auto r = readResponse();
  if (!r && !failed_) failed_ = r.error();
  return r;
}

}  // namespace imap
