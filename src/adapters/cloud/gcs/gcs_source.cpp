/*
 * Lists, downloads and deletes the objects of one bucket for the drainer. List turns a page of
 * JSON into objects tagged with their generation, Fetch downloads exactly that generation, and
 * Remove deletes an object only while the generation it is given is still the current one.
 * Listings and downloads share the context of cut_, so one CutOff ends them for good, while
 * deletions run apart from it. SetAuthorizer must come before the first request, since all of them
 * go through auth_.
 */
#include "adapters/cloud/gcs/gcs_source.h"

#include <fmt/format.h>

#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "net/url.h"
#include "support/google/errors.h"
#include "support/utils/logger.h"

namespace vrx_gcs {
namespace {

// Sizes and generations are int64 sent as JSON strings.
base::Expected<int64_t> decimalMember(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  if (v == nullptr) return base::Errorf("listed object has no {}", key);
  if (v->is_int64()) return v->get_int64();
  if (v->is_string()) {
    std::string_view text = v->get_string();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Trailing characters, overflow and negative numbers are all refused, so "12a" is an error and
    // not 12.
    if (ec == std::errc() && end == text.data() + text.size() && n >= 0) return n;
  }
  return base::Errorf("listed object has an invalid {}", key);
}

// One malformed entry fails the whole page, so no object is skipped unnoticed. A listing without
// items is a valid empty page.
base::Expected<bucketdrain::Page> parseListing(std::string_view body) {
  TRY_ASSIGN(const base::Value doc, base::ParseJSON(body));
  if (!doc.is_object()) return base::Error("listing is not a JSON object");
  const base::Object& o = doc.get_object();
  bucketdrain::Page page;
  if (const base::Value* items = o.if_contains("items"); items && !items->is_null()) {
    if (!items->is_array()) return base::Error("listing items is not a list");
    for (const base::Value& item : items->get_array()) {
      if (!item.is_object()) return base::Error("listed object is not a JSON object");
      const base::Object& it = item.get_object();
      const base::Value* name = it.if_contains("name");
      if (name == nullptr || !name->is_string()) return base::Error("listed object has no name");
      TRY_ASSIGN(const int64_t size, decimalMember(it, "size"));
      TRY_ASSIGN(const int64_t generation, decimalMember(it, "generation"));
      // The generation is written back from the parsed number, so the tag is plain decimal text
      // that can go into a query string without escaping.
      page.Objects.push_back({std::string(name->get_string()), size, std::to_string(generation)});
    }
  }
  if (const base::Value* next = o.if_contains("nextPageToken"); next && next->is_string()) {
    page.Next = std::string(next->get_string());
    // An empty token counts as no further page; otherwise the next call would start again from the
    // first one.
    page.More = !page.Next.empty();
  }
  return page;
}

}  // namespace

bool objectDeleteRace(const base::Error& err) { return err.Status() == 404 || err.Status() == 412; }

GCSSource::GCSSource(std::string root, std::string bucket, std::string prefix,
                     std::unique_ptr<net::HTTPClient> http, vrxclient::ClientOptions logs)
    : root_(std::move(root)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      http_(std::move(http)),
      logs_(std::move(logs)) {}

base::Expected<std::string> GCSSource::objectURL(const std::string& name) const {
  // The object's name is passed as one segment even when it contains slashes, because the API
  // takes it as a single path element.
  TRY_ASSIGN(const std::string path, net::JoinSegments({"storage", "v1", "b", bucket_, "o", name}));
  return root_ + "/" + path;
}

base::Expected<bucketdrain::Page> GCSSource::List(const std::string& token) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"storage", "v1", "b", bucket_, "o"}));
  net::Values query{{"projection", {"noAcl"}}};
  if (!prefix_.empty()) query["prefix"] = {prefix_};
  if (!token.empty()) query["pageToken"] = {token};
  net::HTTPRequest req;
  req.URL = root_ + "/" + path + "?" + net::EncodeQuery(query);
  auto resp = auth_->Do(cut_.GetContext(), req);
  if (!resp) return base::Wrapf(std::move(resp).error(), "gcs.Objects(): {}");
  auto page = parseListing(resp->Body);
  if (!page) return base::Wrapf(std::move(page).error(), "gcs.Objects(): {}");
  // Following a token that leads back to itself would list the same page forever. The error is set
  // on the page, so the objects just listed are still handed over.
  if (page->More && page->Next == token) {
    page->NextErr = base::Error("gcs.Objects(): listing page token does not advance");
  }
  return page;
}

base::Expected<bucketdrain::Fetched> GCSSource::Fetch(const bucketdrain::Object& obj) {
  const utils::Logger log(logs_);
  auto url = objectURL(obj.Name);
  if (!url) {
    base::Error err = base::Wrapf(std::move(url).error(), "gcs.NewReader(): {}");
    log.Warn(err.Text());
    return err;
  }
  net::HTTPRequest req;
  // Without the generation, an object replaced after the listing would be downloaded in its new
  // version under the old tag.
  req.URL = *url + "?alt=media&generation=" + obj.Tag;
  // Asking for gzip makes the service hand over an object stored gzip-encoded as it is
  // stored; our own client then decodes nothing either.
  req.Headers.Add("Accept-Encoding", "gzip");
  net::BodyOptions body;
  body.Limit = static_cast<size_t>(bucketdrain::kMaxObjectSize);
  auto resp = auth_->Do(cut_.GetContext(), req, body);
  if (!resp) {
    base::Error err = std::move(resp).error();
    // The label tells a download that broke off in the body from one that failed before it.
    if (err.As<google::BodyCutError>() != nullptr) {
      err = base::Wrapf(std::move(err), "gcs.Download(): {}");
    } else {
      err = base::Wrapf(std::move(err), "gcs.NewReader(): {}");
    }
    log.Warn(err.Text());
    return err;
  }
  // A body cut at the limit is an error, so that a partial object is never handed on as a whole
  // one.
  if (resp->Truncated) {
    base::Error err(fmt::format("gcs.Download(): object {} larger than {} bytes", obj.Name,
                                bucketdrain::kMaxObjectSize));
    log.Warn(err.Text());
    return err;
  }
  // The tag goes back with the bytes to identify the generation they came from.
  return bucketdrain::Fetched{std::move(resp->Body), obj.Tag};
}

base::Expected<void> GCSSource::Remove(const bucketdrain::Object& obj,
                                       const std::string& identity) {
  TRY_ASSIGN(const std::string url, objectURL(obj.Name));
  net::HTTPRequest req;
  req.Method = "DELETE";
  // If the object was replaced in the meantime, the service answers 412 and deletes nothing;
  // objectDeleteRace recognises that status.
  req.URL = url + "?ifGenerationMatch=" + identity;
  // A fresh context and not that of cut_: a deletion still goes through after CutOff.
  TRY(auth_->Do(base::Context(), req));
  return {};
}

}  // namespace vrx_gcs
