#include "support/polling/records.h"

#include "base/hash.h"
#include "net/url.h"
#include "support/polling/log_request.h"

namespace polling {

std::string ContentHash(const base::Value& record) {
  return base::Sha256Hex(base::WriteJSON(record, base::KeyOrder::kSorted));
}

std::string RecordKey(const base::Object& record, std::string_view idMember) {
  const base::Value* id = record.if_contains(idMember);
  if (id && id->is_string() && !id->get_string().empty()) return std::string(id->get_string());
  return ContentHash(base::Value(record));
}

bool SameOriginLink(std::string_view base, std::string_view link) {
  base::Expected<net::Url> b = net::Url::Parse(base);
  base::Expected<net::Url> l = net::Url::Parse(EscapeQuery(link));
  if (!b || !l) return false;
  if (l->Scheme() != "https" && l->Scheme() != "http") return false;
  if (l->Host().empty()) return false;
  return net::SameOrigin(*b, *l);
}

bool HasNextLink(const net::HeaderList& headers) {
  // No element of the list can hold a comma of its own inside rel="next", so the whole value
  // is searched at once.
  for (std::string_view value : headers.Values("Link")) {
    if (value.find(R"(rel="next")") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace polling
