#include "os/env.h"
#include "os/files.h"
#include "support/credguard/credguard.h"

namespace credguard {
namespace {

bool strict() { return os::Getenv("VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS") == "1"; }

// JSON may be indented or follow a line break in a configuration file; treating such a text
// as a path would hand a private key to error messages about missing files.
bool isInlineJSON(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  return first != std::string_view::npos && text[first] == '{';
}

base::Error tooLarge() {
  return base::Wrap(base::Error(ErrCredentialRefused),
                    std::string(ErrCredentialRefused.text) + ": document too large");
}

// The path is a secret setting's value, and a key pasted in a form other than JSON is taken
// for one: the system's error names the file without repeating it.
base::Error withoutPath(const base::Error& err, const std::string& path) {
  std::string text = err.Text();
  for (size_t at = 0; !path.empty() && (at = text.find(path, at)) != std::string::npos;) {
    text.replace(at, path.size(), "credentials file");
    at += std::string_view("credentials file").size();
  }
  return base::Error(std::move(text), err.Kind());
}

base::Expected<std::string> readDocument(const std::string& path) {
  TRY_ASSIGN(os::File file, os::File::Open(path));
  TRY_ASSIGN(const os::FileInfo info, file.Stat());
  if (info.Size > static_cast<int64_t>(kMaxDocument)) return tooLarge();
  // One byte more than allowed, so a file that grew since Stat is still refused as too large.
  std::string bytes(kMaxDocument + 1, '\0');
  size_t held = 0;
  while (held < bytes.size()) {
    TRY_ASSIGN(const size_t n, file.Read(bytes.data() + held, bytes.size() - held));
    if (n == 0) break;
    held += n;
  }
  if (held > kMaxDocument) return tooLarge();
  bytes.resize(held);
  return bytes;
}

}  // namespace

base::Expected<ClientOption> Option(std::string_view json) {
  TRY(Validate(json));
  return ClientOption{ClientOption::Source::kJSON, std::string(json), true};
}

base::Expected<std::string> ReadDocument(const std::string& path) {
  base::Expected<std::string> bytes = readDocument(path);
  if (!bytes && !bytes.error().Is(ErrCredentialRefused)) return withoutPath(bytes.error(), path);
  return bytes;
}

base::Expected<ClientOption> FileOption(const std::string& path) {
  TRY_ASSIGN(const std::string bytes, ReadDocument(path));
  return Option(bytes);
}

base::Expected<ClientOption> CredentialOption(std::string_view credentials) {
  if (isInlineJSON(credentials)) {
    if (strict()) return Option(credentials);
    return ClientOption{ClientOption::Source::kJSON, std::string(credentials), false};
  }
  if (strict()) return FileOption(std::string(credentials));
  return ClientOption{ClientOption::Source::kFile, std::string(credentials), false};
}

}  // namespace credguard
