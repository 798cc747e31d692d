// The Google adapters' credentials: configuration text that is either a credential's JSON or
// the path of a file holding it, turned into what the Google clients take. By default the text
// is passed on unchecked. With VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS=1 only a plain
// service-account key is accepted, with a bounded, unambiguous document and a token endpoint
// on Google's own hosts, so a configuration cannot point the clients at a token service of
// someone else's choosing or make them run an external credential program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/expected.h"

namespace credguard {

inline constexpr base::ErrorId ErrCredentialRefused{"credguard: credential refused",
                                                    base::ErrorKind::kInvalid};

inline constexpr size_t kMaxDocument = 262144;
inline constexpr size_t kMaxDepth = 64;

// What a Google client is given. Value holds a private key or its path: never log it.
struct ClientOption {
  enum class Source {
    kJSON,  // Value is the credential's JSON
    kFile,  // Value is the path of a file the client reads itself
  };
  Source From = Source::kJSON;
  std::string Value;
  // The client must use the credential as a service-account key and nothing else.
  bool ServiceAccountOnly = false;
};

// A text whose first character after white space is "{" is inline JSON; anything else is a
// file path. Strict mode (the variable exactly "1", read at every call) goes through Option or
// FileOption; otherwise the text is passed on as it is.
base::Expected<ClientOption> CredentialOption(std::string_view credentials);

// The JSON, pinned to a service-account key, once Validate accepts it.
base::Expected<ClientOption> Option(std::string_view json);

// The file's content through Option. A file over 262144 bytes is refused unread; errors from
// opening and reading it are the system's.
base::Expected<ClientOption> FileOption(const std::string& path);

// A credential file's bytes, refused (unread when its size says so) over 262144 bytes; errors
// from opening and reading it are the system's.
base::Expected<std::string> ReadDocument(const std::string& path);

// Accepts only a plain service-account key: one JSON object of at most 262144 bytes, nested at
// most 64 deep, without duplicate keys (also when they differ only in case), of type
// "service_account", without web, installed or credential_source members, and with a
// token_uri (when given) on one of Google's token hosts over https. Refusals wrap
// ErrCredentialRefused.
base::Expected<void> Validate(std::string_view json);

// Each character replaced by the smallest one of its simple case-folding class, so keys that
// compare equal without regard to case fold alike.
std::string FoldKey(std::string_view key);

}  // namespace credguard
