// Strict validation of a service-account key.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/url.h"
#include "support/credguard/credguard.h"

namespace credguard {
namespace {

// Keeps ErrCredentialRefused as the wrapped error, so a caller can recognise a refusal with Is
// whatever the reason says.
base::Error refuse(std::string_view reason) {
  return base::Wrap(base::Error(ErrCredentialRefused),
                    fmt::format("{}: {}", ErrCredentialRefused.text, reason));
}

// Google's OAuth 2.0 token, security token, IAM credentials and accounts services.
constexpr std::array<std::string_view, 4> kTokenHosts = {
    "oauth2.googleapis.com", "sts.googleapis.com", "iamcredentials.googleapis.com",
    "accounts.google.com"};

// Narrower than the white space that isInlineJSON skips: a text that starts with a vertical tab
// before "{" counts as inline JSON there, yet is refused here.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the document's structure without building it, refusing deep nesting and duplicate
// keys before any parser sees them.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  base::Expected<void> Document() {
    TRY(value(0));
    // value stops right after the document's last character, so only white space may follow it.
    skipSpace();
    if (pos_ < text_.size()) return refuse("trailing data after the document");
    return {};
  }

 private:
  static base::Error invalid() { return refuse("not valid JSON"); }

  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  // substr clips at the end of the text, so a cut-off "tru" simply compares unequal. "truex"
  // passes here and is refused by the caller, which finds "x" where a separator or the end must
  // be.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  base::Expected<void> value(size_t depth) {
    // The outermost value has depth 0 and each array or object adds one, so depth 64 passes and 65
    // is refused. Testing this before going down bounds the recursion, and so the stack, whatever
    // the input.
    if (depth > kMaxDepth) return refuse("nested too deep");
    skipSpace();
    if (pos_ >= text_.size()) return invalid();
    switch (text_[pos_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        // Only well-formedness matters for a value, so the decoded text is dropped; object uses it
        // for keys.
        return string().has_value() ? base::Expected<void>() : invalid();
      case 't':
        return literal("true") ? base::Expected<void>() : invalid();
      case 'f':
        return literal("false") ? base::Expected<void>() : invalid();
      case 'n':
        return literal("null") ? base::Expected<void>() : invalid();
      default:
        return number() ? base::Expected<void>() : invalid();
    }
  }

  base::Expected<void> array(size_t depth) {
    ++pos_;
    skipSpace();
    // The empty array is handled apart so that the loop can insist on a value after each comma:
    // "[1,]" fails because "]" cannot start one.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      TRY(value(depth + 1));
      skipSpace();
      if (pos_ >= text_.size()) return invalid();
      const char c = text_[pos_++];
      if (c == ']') return {};
      if (c != ',') return invalid();
    }
  }

  base::Expected<void> object(size_t depth) {
    ++pos_;
    // One set for each object, so the same name may appear again in a nested object.
    std::set<std::string> keys;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return invalid();
      std::optional<std::string> key = string();
      if (!key) return invalid();
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_++] != ':') return invalid();
      if (!keys.insert(FoldKey(*key)).second) {
        return refuse(fmt::format("duplicate key {}", base::Quote(*key)));
      }
      TRY(value(depth + 1));
      skipSpace();
      if (pos_ >= text_.size()) return invalid();
      const char c = text_[pos_++];
      if (c == '}') return {};
      if (c != ',') return invalid();
    }
  }

  // Reads four hex digits, or returns -1 and leaves pos_ alone when there are fewer or one is not
  // hex. "00e9" gives 14 * 16 + 9 = 233.
  int hex4() {
    if (pos_ + 4 > text_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text_[pos_ + k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // The decoded string at pos_ (a '"'), so that escaped and plain spellings of a key compare
  // equal; invalid UTF-8 and lone surrogates read as U+FFFD.
  std::optional<std::string> string() {
    ++pos_;
    std::string raw;
    for (;;) {
      if (pos_ >= text_.size()) return std::nullopt;
      const char c = text_[pos_++];
      // Bytes above ASCII were copied unchecked, so the whole string is repaired here, once it is
      // complete.
      if (c == '"') return base::ToValidUTF8(raw);
      // JSON forbids raw control characters in strings. The cast matters: with a signed char, each
      // byte of a multi-byte UTF-8 character would be negative and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        raw += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          raw += e;
          break;
        case 'b':
          raw += '\b';
          break;
        case 'f':
          raw += '\f';
          break;
        case 'n':
          raw += '\n';
          break;
        case 'r':
          raw += '\r';
          break;
        case 't':
          raw += '\t';
          break;
        case 'u': {
          int v = hex4();
          if (v < 0) return std::nullopt;
          char32_t r = static_cast<char32_t>(v);
          // A high surrogate needs a second escape to make one character: for D83D and DE00,
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (v >= 0xD800 && v <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            const int lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
            } else {
              pos_ = back;
            }
          }
          if (r >= 0xD800 && r <= 0xDFFF) r = base::kRuneError;
          base::AppendRune(raw, r);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    // A leading zero stands alone, as JSON demands: "012" stops after the 0, and the caller
    // refuses the 1 that follows.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  // The next unread byte, shared by all the parsing methods. Each one that succeeds leaves it just
  // past what it read, and the recursion depends on that.
  size_t pos_ = 0;
};

// The members strict validation reads; others are ignored.
struct Document {
  // Stays empty when the member is absent, null or an empty string; Validate treats the three
  // alike.
  std::string Type;
  std::string TokenURI;
  bool CredentialSource = false;
  bool Web = false;
  bool Installed = false;
};

// Member names match without regard to case, as they do for every record we decode; the walk
// has already made sure at most one member matches each name.
base::Expected<Document> decode(std::string_view json) {
  // Runs after the walk, so the parser meets only documents of bounded depth without duplicate
  // keys.
  auto parsed = base::ParseJSON(json);
  if (!parsed || !parsed->is_object()) return refuse("not a JSON object");
  // The expected names are folded as well, since the smallest character of a class need not be the
  // lower-case one.
  static const std::string type = FoldKey("type"), tokenURI = FoldKey("token_uri"),
                           source = FoldKey("credential_source"), web = FoldKey("web"),
                           installed = FoldKey("installed");
  Document doc;
  for (const auto& member : parsed->as_object()) {
    const std::string key = FoldKey(std::string_view(member.key().data(), member.key().size()));
    const base::Value& v = member.value();
    if (key == type || key == tokenURI) {
      // Null counts as absent, here and for the three flags below.
      if (v.is_null()) continue;
      if (!v.is_string()) return refuse("not a JSON object");
      (key == type ? doc.Type : doc.TokenURI) = std::string(v.as_string());
    } else if (key == source) {
      doc.CredentialSource = !v.is_null();
    } else if (key == web) {
      doc.Web = !v.is_null();
    } else if (key == installed) {
      doc.Installed = !v.is_null();
    }
  }
  return doc;
}

// The host and port as the URL wrote them (the text between "//" and the path).
std::string_view authorityText(std::string_view url) {
  const size_t start = url.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool googleHost(std::string_view hostText) {
  std::string host(hostText);
  // One trailing dot, the root of a fully qualified name, is dropped before the port is cut off.
  // So "sts.googleapis.com." matches, while "sts.googleapis.com.:443" keeps its dot and does not.
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = base::ToLower(host);
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    // Only the https port may be spelled out; an empty port, as in "host:", is refused too.
    if (host.substr(colon) != ":443") return false;
    host.resize(colon);
  }
  for (const std::string_view allowed : kTokenHosts) {
    // The whole name must be equal, so neither a subdomain nor a longer name that merely begins
    // with an allowed one passes.
    if (host == allowed) return true;
  }
  return false;
}

base::Expected<void> pinnedGoogleURL(std::string_view url, std::string_view name) {
  // An absent token_uri is accepted; NewTokenSource then uses its default URL.
  if (url.empty()) return {};
  auto parsed = net::Url::Parse(url);
  // User information is refused because authorityText would return it as part of the host text.
  if (!parsed || base::ToLower(parsed->Scheme()) != "https" || !parsed->HasAuthority() ||
      parsed->Host().empty() || parsed->HasUserInfo()) {
    return refuse(fmt::format("{} must be an https Google endpoint", name));
  }
  const std::string_view host = authorityText(url);
  if (!googleHost(host)) {
    return refuse(fmt::format("{} host {} is not a Google endpoint", name, base::Quote(host)));
  }
  return {};
}

}  // namespace

// The order of the checks matters: size bounds the walk, the walk clears the way for the parser,
// and only then are the members judged.
base::Expected<void> Validate(std::string_view json) {
  if (json.empty()) return refuse("empty document");
  if (json.size() > kMaxDocument) return refuse("document too large");
  TRY(Walker(json).Document());
  TRY_ASSIGN(const Document doc, decode(json));
  // Tested before the type, so such a document is refused even when it also claims to be a service
  // account.
  if (doc.Web || doc.Installed) {
    return refuse("a credential must not carry a web/installed OAuth config");
  }
  if (doc.Type == "service_account") {
    if (doc.CredentialSource) {
      return refuse("a service_account key must not carry credential_source");
    }
    return pinnedGoogleURL(doc.TokenURI, "token_uri");
  }
  if (!doc.Type.empty()) {
    return refuse(
        fmt::format("type {} is not accepted (only service_account)", base::Quote(doc.Type)));
  }
  return refuse("no credential type");
}

}  // namespace credguard
