#include "support/polling/records.h"

#include "base/hash.h"
#include "net/url.h"
#include "support/polling/log_request.h"

namespace polling {

std::string ContentHash(const base::Value& record) {
  return base::Sha256Hex(base::WriteJSON(record, base::KeyOrder::kSorted));
}

bool SameOriginLink(std::string_view base, std::string_view link) {
  base::Expected<net::Url> b = net::Url::Parse(base);
  base::Expected<net::Url> l = net::Url::Parse(EscapeQuery(link));
  if (!b || !l) return false;
  if (l->Scheme() != "https" && l->Scheme() != "http") return false;
  if (l->Host().empty()) return false;
  return net::SameOrigin(*b, *l);
}

}  // namespace polling
