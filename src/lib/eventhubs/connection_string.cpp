#include "lib/eventhubs/connection_string.h"

#include <fmt/format.h>

#include <charconv>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"
#include "net/url.h"

namespace eventhubs {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits "key=value;key=value" calling fn(lowered key, value) for each part with an '='.
template <class Fn>
void eachEntry(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    fn(lower(trim(part.substr(0, eq))), part.substr(eq + 1));
  }
}

base::Expected<void> parseEndpoint(std::string_view endpoint, ConnectionString& cs) {
  endpoint = trim(endpoint);
  constexpr std::string_view kScheme = "sb://";
  if (endpoint.size() < kScheme.size() || lower(endpoint.substr(0, kScheme.size())) != kScheme) {
    return base::Error("connection string: Endpoint must be an sb:// URL",
                       base::ErrorKind::kInvalid);
  }
  std::string_view rest = endpoint.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    uint16_t n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n == 0) {
      return base::Error("connection string: Endpoint has an invalid port",
                         base::ErrorKind::kInvalid);
    }
    cs.Port = n;
  }
  if (host.empty() || host.find_first_of("@[] ") != std::string_view::npos) {
    return base::Error("connection string: Endpoint has no valid host", base::ErrorKind::kInvalid);
  }
  cs.Host = std::string(host);
  return {};
}

}  // namespace

base::Expected<ConnectionString> ParseConnectionString(std::string_view text) {
  ConnectionString cs;
  std::string endpoint;
  bool haveEndpoint = false;
  eachEntry(text, [&](const std::string& key, std::string_view value) {
    if (key == "endpoint") {
      endpoint = std::string(value);
      haveEndpoint = true;
    } else if (key == "sharedaccesskeyname") {
      cs.KeyName = std::string(trim(value));
    } else if (key == "sharedaccesskey") {
      cs.Key = std::string(value);
    } else if (key == "sharedaccesssignature") {
      cs.Signature = std::string(trim(value));
    } else if (key == "entitypath") {
      cs.EntityPath = std::string(trim(value));
    }
  });
  if (!haveEndpoint) {
    return base::Error("connection string: key \"Endpoint\" must not be empty",
                       base::ErrorKind::kInvalid);
  }
  TRY(parseEndpoint(endpoint, cs));
  if (cs.Signature.empty() && (cs.KeyName.empty() || cs.Key.empty())) {
    return base::Error(
        "connection string: needs SharedAccessKeyName with SharedAccessKey, or "
        "SharedAccessSignature",
        base::ErrorKind::kInvalid);
  }
  return cs;
}

std::vector<std::string> TokenSignatures(std::string_view token) {
  token = trim(token);
  constexpr std::string_view kPrefix = "SharedAccessSignature ";
  if (token.substr(0, kPrefix.size()) == kPrefix) token = trim(token.substr(kPrefix.size()));
  std::vector<std::string> out;
  std::string_view rest = token;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (part.size() > 4 && part.substr(0, 4) == "sig=") {
      std::string_view sig = part.substr(4);
      out.emplace_back(sig);
      if (auto plain = net::QueryUnescape(sig)) out.push_back(*plain);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  if (out.empty() && !token.empty()) out.emplace_back(token);
  return out;
}

std::vector<std::string> ConnectionSecrets(std::string_view text) {
  std::vector<std::string> out;
  eachEntry(text, [&](const std::string& key, std::string_view value) {
    if (key == "sharedaccesskey") {
      out.emplace_back(value);
    } else if (key == "sharedaccesssignature") {
      for (std::string& s : TokenSignatures(value)) out.push_back(std::move(s));
    }
  });
  return out;
}

std::string Audience(const ConnectionString& cs) {
  return fmt::format("amqp://{}/{}", cs.Host, cs.EntityPath);
}

std::string SignToken(const ConnectionString& cs, std::string_view audience, base::SysTime expiry) {
  const int64_t se =
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  const std::string resource = net::QueryEscape(audience);
  const std::string toSign = fmt::format("{}\n{}", resource, se);
  const std::string sig = base::Base64Encode(base::DigestBytes(base::HmacSha256(cs.Key, toSign)));
  return fmt::format("SharedAccessSignature sr={}&sig={}&se={}&skn={}", resource,
                     net::QueryEscape(sig), se, net::QueryEscape(cs.KeyName));
}

std::optional<base::SysTime> TokenExpiry(std::string_view token) {
  size_t at = token.find("se=");
  while (at != std::string_view::npos && at > 0 && token[at - 1] != '&' && token[at - 1] != ' ') {
    at = token.find("se=", at + 1);
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = token.substr(at + 3);
  v = v.substr(0, v.find('&'));
  int64_t se = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), se);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || se <= 0) return std::nullopt;
  return base::SysTime(std::chrono::seconds(se));
}

}  // namespace eventhubs
