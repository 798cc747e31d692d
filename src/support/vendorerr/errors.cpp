#include "support/vendorerr/errors.h"

#include "base/encoding.h"
#include "net/http_headers.h"
#include "support/vendorerr/redact.h"

namespace vendorerr {
namespace {

// The vendor text as one safe line of at most 2048 bytes plus the truncation suffix.
std::string safeLine(std::string_view text, Secrets secrets) {
  std::string line = OneLine(Redact(text, true, secrets));
  if (line.size() <= kMaxLine) return line;
  return TrimCut(std::string_view(line).substr(0, kMaxLine), secrets) +
         std::string(kTruncatedSuffix);
}

}  // namespace

base::Error Wrap(std::string_view prefix, const base::Error& err, Secrets secrets) {
  std::string text = safeLine(err.Text(), secrets);
  if (!prefix.empty()) text = std::string(prefix) + ": " + text;
  return base::Wrap(err, std::move(text));
}

std::optional<base::Error> Wrap(std::string_view prefix, const std::optional<base::Error>& err,
                                Secrets secrets) {
  if (!err) return std::nullopt;
  return Wrap(prefix, *err, secrets);
}

base::Error Kind(const base::Error& kind, std::string_view detail,
                 const std::optional<base::Error>& cause, Secrets secrets) {
  std::string text = kind.Text();
  if (const std::string line = safeLine(detail, secrets); !line.empty()) text += ": " + line;
  if (!cause) return base::Wrap(kind, std::move(text));
  return base::Wrap(base::Join({kind, *cause}), std::move(text));
}

std::string HTTPText(const net::HTTPResponse& response, std::string_view body, bool truncated,
                     Secrets secrets) {
  std::string head = "HTTP " + std::to_string(response.Status);
  if (const std::string_view reason = net::StatusText(response.Status); !reason.empty()) {
    head += ' ';
    head += reason;
  }
  bool cut = body.size() > kMaxBody || truncated;
  std::string text = Redact(body.substr(0, kMaxBody), true, secrets);
  if (cut) text = TrimCut(text, secrets);
  text = OneLine(text);
  if (text.empty()) return cut ? head + std::string(kTruncatedSuffix) : head;
  if (text.size() > kMaxLine) {
    text = base::ToValidUTF8(std::string_view(text).substr(0, kMaxLine), "");
    cut = true;
  }
  return head + ": " + text + (cut ? std::string(kTruncatedSuffix) : "");
}

}  // namespace vendorerr
