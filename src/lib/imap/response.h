// The server's side of an IMAP4rev1 conversation: responses read one at a time from a byte
// source, with their literals. Nothing a server sends is trusted: literal sizes and line
// lengths are bounded, nesting is bounded, memory grows only as bytes arrive, and any answer
// of the wrong shape is an error rather than a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace imap {

// One item of a response's data: an atom (also flags such as \Seen and section names such as
// BODY[HEADER]), a number, a string (quoted or literal, as bytes), a parenthesised list or NIL.
struct Value {
  enum class Kind { kAtom, kNumber, kString, kList, kNil };
  Kind kind = Kind::kNil;
  std::string text;  // atom or string
  uint64_t number = 0;
  std::vector<Value> list;
};

struct Response {
  enum class Kind { kTagged, kUntagged, kContinuation };
  Kind kind = Kind::kUntagged;
  std::string tag;     // tagged responses only
  std::string status;  // "OK", "NO", "BAD", "BYE" or "PREAUTH" for status responses
  std::string code;    // the response code without its brackets ("UIDVALIDITY 3857529045")
  std::string text;    // the human-readable text of a status or continuation response
  // Data responses: "* 3 FETCH (...)" has number 3 and name "FETCH"; "* SEARCH 1 2" has name
  // "SEARCH" and the numbers as values. Names are upper case.
  bool hasNumber = false;
  uint64_t number = 0;
  std::string name;
  std::vector<Value> values;
};

// The defaults leave room for what any sender can make a server say about a message: the
// BODYSTRUCTURE of a mail with thousands of parts runs to megabytes, and its lists nest two
// levels for each level of MIME nesting.
struct ReaderLimits {
  size_t MaxLiteral = 256 * 1024 * 1024;  // one literal
  size_t MaxLine = 64 * 1024 * 1024;      // the text of one response outside its literals
  size_t MaxDepth = 512;                  // nested lists
};

// Reads up to `max` bytes into buf (at least one); an error at the end of the stream.
using ByteSource = std::function<base::Expected<size_t>(char* buf, size_t max)>;

class ResponseReader {
 public:
  explicit ResponseReader(ByteSource source, ReaderLimits limits = {});
  // The next response. After an error the stream's position is unknown: the reader fails
  // every later call with the same error.
  base::Expected<Response> Next();

 private:
  base::Expected<void> fill(size_t n);  // at least n unread bytes buffered
  base::Expected<char> peek();
  base::Expected<void> expect(char c);
  base::Expected<std::string> readAtom();
  base::Expected<Value> readValue(size_t depth);
  base::Expected<std::string> readQuoted();
  base::Expected<std::string> readLiteral();
  base::Expected<std::string> readRestOfLine();
  base::Expected<void> readStatus(Response& r);
  base::Expected<Response> readResponse();
  base::Error fault(std::string what);

  ByteSource source_;
  ReaderLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  size_t lineBytes_ = 0;  // bytes of the current response outside literals
  std::optional<base::Error> failed_;
};

}  // namespace imap
