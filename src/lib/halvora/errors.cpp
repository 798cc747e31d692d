/*
 * Builds the client's errors, pairing a readable text with a typed detail that holds the same
 * words without the prefix.
 */
#include "lib/halvora/errors.h"

#include <memory>
#include <utility>

namespace halvora {

base::Error NewHVError(std::string code) {
  auto detail = std::make_shared<hvError>();
  detail->Code = std::move(code);
  // The text is put together before the detail pointer is moved away.
  return base::Error("halvora client: " + detail->Code).WithDetail(std::move(detail));
}

base::Error NewInvalidClientOptionsError(std::string s) {
  auto detail = std::make_shared<InvalidClientOptionsError>();
  detail->S = std::move(s);
  return base::Error("invalid client options: " + detail->S, base::ErrorKind::kInvalid)
      .WithDetail(std::move(detail));
}

base::Error NewInvalidClientOptionsError(std::string prefix, base::Error inner) {
  auto detail = std::make_shared<InvalidClientOptionsError>();
  detail->S = std::move(prefix) + inner.Text();
  std::string text = "invalid client options: " + detail->S;
  // Reading inner.Text() has to come before this move. The result is kInvalid whatever kind the
  // inner error had.
  return base::Wrap(std::move(inner), std::move(text))
      .WithKind(base::ErrorKind::kInvalid)
      .WithDetail(std::move(detail));
}

base::Error NewRESTError(std::string s, int status) {
  auto detail = std::make_shared<RESTError>();
  detail->S = std::move(s);
  return base::Error("api error: " + detail->S).WithStatus(status).WithDetail(std::move(detail));
}

bool IsServiceNotRegisteredError(const base::Error& err) {
  // Matches the phrase anywhere in the text, case included, so added context around it does no
  // harm but a rewording makes the test false.
  return err.Text().find("org not registered to service") != std::string::npos;
}

}  // namespace halvora
