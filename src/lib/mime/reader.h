// Reads a mail message part by part: the leaf parts of its MIME tree in order, each with its
// header and its body decoded from base64 or quoted-printable. Bodies keep their bytes (no
// charset conversion), so an attachment comes out exactly as it was sent. The reader works
// on the message in memory and bounds the depth of nested multiparts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "lib/mime/header.h"

namespace mime {

enum class PartKind { kInline, kAttachment };

struct Part {
  PartKind Kind = PartKind::kInline;  // kAttachment when Content-Disposition says so
  Header Head;
  std::string Body;  // decoded from its transfer encoding
};

class Reader {
 public:
  static constexpr size_t kMaxDepth = 32;

  // Reads the message's header; fails when it does not parse. `message` must outlive the
  // reader.
  static base::Expected<Reader> Open(std::string_view message);

  // The next leaf part, or none at the end. A multipart without a boundary, one cut before
  // its closing delimiter or nested too deep fails; the parts before it were returned.
  base::Expected<std::optional<Part>> NextPart();
  // Ends the reading; later NextPart calls return none.
  void Close() { stack_.clear(); }

 private:
  struct Level {
    std::string boundary;
    std::string_view rest;  // the multipart body not yet read
    bool digest = false;    // multipart/digest: parts default to message/rfc822
  };
  base::Expected<std::optional<Part>> enter(const Header& h, std::string_view body, bool inDigest);

  Header header_;
  std::string_view body_;
  bool started_ = false;
  std::vector<Level> stack_;
};

// Transfer decodings; both are lenient with what mail in the wild holds (line breaks and
// stray characters in base64, soft breaks and bad escapes in quoted-printable).
std::string DecodeBase64(std::string_view text);
std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace mime
