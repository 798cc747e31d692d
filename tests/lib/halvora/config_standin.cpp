/*
 * Runs an HTTPS server inside the test process that plays the configuration API from memory. Each
 * request is decoded into a Call, logged, offered to the refusal hook and, if the hook lets it
 * pass, answered by serve, which hands service and hive paths to their own methods. One mutex is
 * held from logging to reply, so each request sees and changes state_ as a whole. The growing
 * state_.Serial supplies update stamps, entity tags and generated ids, so a rewrite with equal
 * content can still be told apart.
 */
#include "lib/halvora/config_standin.h"

#include <cstdlib>

#include "base/compress.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "lib/halvora/test_authority.h"

namespace halvora::testing {
namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign: "a%2Fb" becomes "a/b", while a
    // cut-off "%2" at the end is kept as it stands. A plus sign is left alone, since this is used
    // on path segments.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An absent key, a key without values and an empty first value all give "", so callers treat these
// three alike.
std::string first(const net::Values& v, const std::string& key) {
  const auto it = v.find(key);
  return it == v.end() || it->second.empty() ? std::string() : it->second[0];
}

// Text that does not parse becomes a JSON null rather than an error, and is stored that way by the
// handlers.
base::Value parse(const std::string& json) {
  auto v = base::ParseJSON(json);
  return v ? *v : base::Value();
}

// A value of another type reads as empty, the same as a missing one.
std::string text(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A missing field becomes null, so stored records keep the key with a null value instead of
// dropping it.
base::Value member(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v != nullptr ? *v : base::Value();
}

ConfigStandIn::Reply ok(const base::Value& v) { return {200, base::WriteJSON(v)}; }
ConfigStandIn::Reply refused(int status, const std::string& error) {
  return {status, base::WriteJSON(base::Object{{"error", error}})};
}

// Requests carry tags and platforms at the top level, but the listed records nest them under
// "filters".
base::Object filters(const base::Object& req) {
  return base::Object{{"tags", member(req, "tags")}, {"platforms", member(req, "platforms")}};
}

}  // namespace

// Service calls are judged by their action, not by the HTTP method. Anything that is neither a
// list nor "get_source" counts as a write, an empty or unknown action included.
bool ConfigStandIn::Call::IsWrite() const {
  if (!Service.empty()) return !Action.starts_with("list") && Action != "get_source";
  return Method != "GET";
}

// Gives "yara add_rule" for a service call and "POST rules/<oid>" for others. Segments are already
// unescaped, so a slash within a name looks like a separator here, and the query is left out.
std::string ConfigStandIn::Call::Text() const {
  if (!Service.empty()) return Service + " " + Action;
  std::string path;
  for (const std::string& p : Path) path += (path.empty() ? "" : "/") + p;
  return Method + " " + path;
}

ConfigStandIn::ConfigStandIn(std::string oid)
    : oid_(std::move(oid)), cert_(ProcessAuthority().Issue()) {
  for (const char* s : {"exfil", "integrity", "yara", "logging"}) state_.Services[s];
  // Started last, once the certificate exists and the state is filled, because requests may come
  // in from here on. The handler captures this and the server gets the address of cert_, so the
  // object must stay where it was built.
  server_ = std::make_unique<nettest::TestHTTPServer>(
      [this](const nettest::TestRequest& r) {
        Call call;
        call.Method = r.Method;
        const size_t q = r.Target.find('?');
        std::string path = r.Target.substr(0, q);
        if (q != std::string::npos)
          call.Query = net::ParseQuery(r.Target.substr(q + 1)).value_or(net::Values{});
        // Drops the prefix with both its slashes: "/v1/rules/x" becomes "rules/x", and Path[0] is
        // then the resource kind that serve looks at.
        if (path.starts_with("/v1/")) path = path.substr(4);
        // Split first, unescape after: "ext%2Fa" remains one segment that reads "ext/a". The other
        // way round it would fall into two.
        for (std::string_view seg : base::Split(path, "/")) call.Path.push_back(unescape(seg));
        call.Form = net::ParseQuery(r.Body).value_or(net::Values{});
        if (call.Path.size() == 3 && call.Path[0] == "service") {
          call.Service = call.Path[2];
          // A document that is not base64, not JSON or not an object leaves Request and Action
          // empty; the call is still logged and served.
          auto doc = base::Base64Decode(first(call.Form, "request_data"));
          const base::Value v = parse(doc ? *doc : "");
          if (v.is_object()) call.Request = v.get_object();
          call.Action = text(call.Request, "action");
        }
        Reply reply;
        {
          // The refusal hook runs under this lock, and a std::mutex cannot be taken twice by one
          // thread, so a hook must not call Calls, Writes, ClearLog or Refuse.
          std::lock_guard<std::mutex> lock(mu_);
          // Logged before the hook decides, so refused calls also show up in Calls and are counted
          // by Writes. A refused call never reaches serve and leaves the state as it was.
          log_.push_back(call);
          std::optional<Reply> refusal = refuse_ ? refuse_(call) : std::nullopt;
          reply = refusal ? *refusal : serve(call);
        }
        // Only a hook can ask for this, as the handlers here answer with 200 or a status in the
        // 400s.
        if (reply.Status == 0) return std::string();  // the connection drops
        return nettest::TestHTTPServer::Response(reply.Status, reply.Body,
                                                 {{"Content-Type", "application/json"}});
      },
      &cert_);
}

ConfigStandIn::~ConfigStandIn() = default;

std::string ConfigStandIn::URL() const {
  return "https://127.0.0.1:" + std::to_string(server_->Port());
}

// Replaces any earlier hook; an empty function turns refusal off. The hook returns nullopt to let
// a call through.
void ConfigStandIn::Refuse(std::function<std::optional<Reply>(const Call&)> refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_ = std::move(refuse);
}

// Returns a copy made under the lock, so a test can walk it while further requests arrive.
std::vector<ConfigStandIn::Call> ConfigStandIn::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

size_t ConfigStandIn::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Call& c : log_) n += c.IsWrite();
  return n;
}

// Forgets the calls but keeps the stored configuration and the serial, so a test can set things up
// first and then count only what follows.
void ConfigStandIn::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

// Runs with mu_ held by the request handler. The branches are tried in order, and a path that fits
// none ends in the 404 at the bottom.
ConfigStandIn::Reply ConfigStandIn::serve(const Call& c) {
  State& s = state_;
  const auto& p = c.Path;
  const std::string by = "someone@example.test";
  // Gives "" past the end of the path, so the branches can test segments without checking the
  // length first.
  const auto at = [&](size_t i) { return i < p.size() ? p[i] : std::string(); };
  // In most paths the second segment is the organization id. In a hive path it is the hive's name,
  // and the id comes third, where hive checks it.
  if (p.size() >= 2 && p[1] != oid_ && p[0] != "service" && p[0] != "who" &&
      !(p[0] == "hive" && p.size() >= 3)) {
    return refused(403, "unknown organization");
  }

  if (c.Method == "GET" && at(0) == "who") {
    base::Array perms;
    for (const std::string& perm : s.Perms) perms.emplace_back(perm);
    return ok(base::Object{
        {"orgs", base::Array{base::Value(oid_)}}, {"perms", perms}, {"ident", "tester"}});
  }
  if (at(0) == "orgs" && p.size() == 2 && c.Method == "GET") {
    return ok(base::Object{{"oid", oid_}, {"name", "stand-in"}});
  }
  if (at(0) == "orgs" && at(2) == "resources") {
    const std::string cat = first(c.Form, "res_cat"), name = first(c.Form, "res_name");
    // After any change the full table is sent back. Deleting the last name of a category leaves
    // the category listed with an empty array.
    if (c.Method == "POST") s.Resources[cat].insert(name);
    if (c.Method == "DELETE") s.Resources[cat].erase(name);
    base::Object cats;
    for (const auto& [category, names] : s.Resources) {
      base::Array list;
      for (const std::string& n : names) list.emplace_back(n);
      cats[category] = list;
    }
    return ok(base::Object{{"resources", cats}});
  }
  if (at(0) == "orgs" && at(2) == "subscriptions") {
    base::Object exts;
    for (const std::string& e : s.Extensions) exts[e] = base::Object{{"since", 1700000000}};
    return ok(exts);
  }
  if (at(0) == "orgs" && at(2) == "subscription" && at(3) == "extension" && p.size() == 5) {
    if (c.Method == "POST") s.Extensions.insert(p[4]);
    if (c.Method == "DELETE") s.Extensions.erase(p[4]);
    return ok(base::Object{{"success", true}});
  }
  if (at(0) == "rules") {
    if (c.Method == "GET") {
      // Reads take the namespace from the query and writes from the form; both fall back to
      // "general", so a rule written without a namespace is listed without one too.
      const std::string ns =
          first(c.Query, "namespace").empty() ? "general" : first(c.Query, "namespace");
      base::Object out;
      for (const auto& [name, rule] : s.Rules[ns]) out[name] = rule;
      return ok(out);
    }
    const std::string name = first(c.Form, "name");
    const std::string given = first(c.Form, "namespace");
    const std::string ns = given.empty() ? "general" : given;
    if (c.Method == "DELETE") {
      // Deleting an unknown rule is an error here, while false positives, installation keys and
      // outputs accept the deletion of a missing name.
      if (s.Rules[ns].erase(name) == 0) return refused(404, "rule not found");
      return ok(base::Object{});
    }
    // An existing name is overwritten only when the form says is_replace=true; otherwise the
    // stored rule stays and the caller gets a conflict. The check is per namespace, so equal names
    // in two namespaces do not collide.
    if (s.Rules[ns].count(name) && first(c.Form, "is_replace") != "true") {
      return refused(409, "rule already exists");
    }
    // The form's "detection" and "response" are listed as "detect" and "respond". A form without
    // "is_enabled" gives a disabled rule.
    base::Object rule{{"name", name},
                      {"namespace", ns},
                      {"detect", parse(first(c.Form, "detection"))},
                      {"respond", parse(first(c.Form, "response"))},
                      {"is_enabled", first(c.Form, "is_enabled") == "true"},
                      {"author", by},
                      {"updated", ++s.Serial}};
    s.Rules[ns][name] = rule;
    return ok(base::Object{{"guid", "g-" + name}});
  }
  if (at(0) == "fp") {
    const std::string name = first(c.Form, "name");
    if (c.Method == "GET") {
      base::Object out;
      for (const auto& [n, rule] : s.FPs) out[n] = rule;
      return ok(out);
    }
    if (c.Method == "DELETE") {
      s.FPs.erase(name);
      return ok(base::Object{});
    }
    // A plain overwrite, with no replace flag asked for. The form's "rule" is listed as "data".
    s.FPs[name] = base::Object{
        {"oid", oid_}, {"name", name}, {"data", parse(first(c.Form, "rule"))}, {"by", by}};
    return ok(base::Object{{"guid", "g-" + name}});
  }
  if (at(0) == "installationkeys") {
    if (c.Method == "GET") {
      base::Object keys;
      for (const auto& [iid, key] : s.Keys) keys[iid] = key;
      return ok(base::Object{{oid_, keys}});
    }
    if (c.Method == "DELETE") {
      s.Keys.erase(first(c.Form, "iid"));
      return ok(base::Object{{"success", true}});
    }
    std::string iid = first(c.Form, "iid");
    // A given id replaces that key, and an empty one gets the next serial, such as "iid-7". The
    // key texts are derived from the id, so rewriting a key does not change them.
    if (iid.empty()) iid = "iid-" + std::to_string(++s.Serial);
    std::string tags;
    const auto it = c.Form.find("tags");
    if (it != c.Form.end()) {
      // Repeated form values are joined into one text, so "a" and "b" are listed as "a, b", and a
      // form without tags gives "".
      for (const std::string& t : it->second) tags += (tags.empty() ? "" : ", ") + t;
    }
    s.Keys[iid] =
        base::Object{{"iid", iid},
                     {"desc", first(c.Form, "desc")},
                     {"key", "KEY-" + iid},
                     {"json_key", R"({"k":")" + iid + R"("})"},
                     {"tags", tags},
                     {"created", "2024-01-02 03:04:05"},
                     {"use_public_root_ca", first(c.Form, "use_public_root_ca") == "true"}};
    return ok(base::Object{{"iid", iid}});
  }
  if (at(0) == "outputs") {
    // Listed as the platform does: every setting a text, unset ones empty, the type as "for".
    const auto listed = [](const base::Object& stored) {
      // Works on a copy, so the stored record keeps its real "type" and can be listed again with
      // the same result.
      base::Object o = stored;
      o["for"] = text(stored, "type");
      o["type"] = "";
      for (const char* unset : {"is_tls", "dest_host", "sec_per_file"}) {
        if (!o.contains(unset)) o[unset] = "";
      }
      return o;
    };
    if (c.Method == "GET") {
      base::Object outs;
      for (const auto& [name, o] : s.Outputs) outs[name] = listed(o);
      return ok(base::Object{{oid_, outs}});
    }
    const std::string name = first(c.Form, "name");
    if (c.Method == "DELETE") {
      s.Outputs.erase(name);
      return ok(base::Object{{"success", true}});
    }
    base::Object stored;
    // The record is built from this form alone and replaces the old one whole, so a setting left
    // out of a later write is gone. Only the first value of each field is kept.
    for (const auto& [k, v] : c.Form) stored[k] = v.empty() ? "" : v[0];
    s.Outputs[name] = stored;
    return ok(listed(stored));
  }
  if (at(0) == "configs" && p.size() == 3) {
    // A POST goes on to the lookup below and is answered with the value just stored; a GET of a
    // name never set gets the 404.
    if (c.Method == "POST") s.OrgValues[p[2]] = first(c.Form, "value");
    const auto it = s.OrgValues.find(p[2]);
    if (it == s.OrgValues.end()) return refused(404, "config not found");
    return ok(base::Object{{"config", p[2]}, {"value", it->second}});
  }
  if (at(0) == "service" && p.size() == 3) return service(c);
  if (at(0) == "hive" && p.size() >= 3) return hive(c);
  return refused(404, "no such resource");
}

ConfigStandIn::Reply ConfigStandIn::service(const Call& c) {
  State& s = state_;
  // Checked before anything is created or stamped, so a call to an unsubscribed service leaves no
  // trace in the state.
  if (s.Unsubscribed.count(c.Service)) return refused(400, "org not registered to service");
  base::Object& st = s.Services[c.Service];
  const base::Object& req = c.Request;
  const std::string name = text(req, "name");
  // Every call that gets this far takes a serial, lists included, so stamps always grow but may
  // skip numbers.
  const base::Value stamp = ++s.Serial;
  const std::string by = "someone@example.test";
  // Every part is made first: adding a key to the object may move the others.
  for (const char* key : {"perf", "list", "watch", "rules", "sources"}) {
    if (!st.contains(key)) st[key] = base::Object();
  }
  // The references stay good because no part is added to st after the loop above; the handlers
  // only change entries inside a part.
  const auto section = [&](const char* key) -> base::Object& { return st[key].as_object(); };

  if (c.Service == "exfil") {
    // Event rules live under "list" and watches under "watch". No action here writes to "perf"; it
    // is listed as it was found.
    if (c.Action == "list_rules") {
      return ok(base::Object{
          {"perf", section("perf")}, {"list", section("list")}, {"watch", section("watch")}});
    }
    if (c.Action == "add_event_rule") {
      section("list")[name] = base::Object{{"events", member(req, "events")},
                                           {"filters", filters(req)},
                                           {"by", by},
                                           {"updated", stamp}};
    } else if (c.Action == "add_watch") {
      section("watch")[name] = base::Object{{"event", member(req, "event")},
                                            {"value", member(req, "value")},
                                            {"path", member(req, "path")},
                                            {"operator", member(req, "operator")},
                                            {"filters", filters(req)},
                                            {"by", by},
                                            {"updated", stamp}};
    } else if (c.Action == "remove_event_rule") {
      section("list").erase(name);
    } else if (c.Action == "remove_watch") {
      section("watch").erase(name);
    }
    return ok(base::Object{});
  }
  if (c.Service == "integrity" || c.Service == "logging") {
    base::Object& rules = section("rules");
    if (c.Action == "list_rules") return ok(rules);
    if (c.Action == "remove_rule") {
      rules.erase(name);
      return ok(base::Object{});
    }
    // Any action other than list or remove lands here and stores a rule, replacing one of the same
    // name.
    base::Object rule{{"patterns", member(req, "patterns")},
                      {"filters", filters(req)},
                      {"by", by},
                      {"updated", stamp}};
    // Logging rules share the integrity form plus three settings, which are listed as null when
    // the request leaves them out.
    if (c.Service == "logging") {
      for (const char* k : {"is_ignore_cert", "is_delete_after", "days_retention"}) {
        rule[k] = member(req, k);
      }
    }
    rules[name] = rule;
    return ok(base::Object{});
  }
  if (c.Service == "yara") {
    base::Object& rules = section("rules");
    base::Object& sources = section("sources");
    if (c.Action == "list_rules") return ok(rules);
    if (c.Action == "list_sources") {
      base::Object out;
      for (const auto& src : sources) {
        // Listed from a copy without its content, so a reader sees only the marker for literal
        // rules and has to ask for the text with get_source.
        base::Object listed = src.value().as_object();
        listed.erase("content");
        out[src.key()] = listed;
      }
      return ok(out);
    }
    if (c.Action == "get_source") {
      // In this action "source" is the name under which the source is stored, while in add_source
      // the same field says where its rules come from.
      const base::Value* src = sources.if_contains(text(req, "source"));
      if (src == nullptr) return refused(404, "source not found");
      return ok(base::Object{{"content", member(src->as_object(), "content")}});
    }
    if (c.Action == "add_source") {
      const std::string content = text(req, "content"), from = text(req, "source");
      if (content.empty() && from.empty()) return refused(400, "a yara source needs rules");
      // Content wins when both are given: the marker is stored in place of the origin. A source
      // given only by its origin is stored with empty content.
      sources[name] = base::Object{{"source", content.empty() ? from : "<literal rules>"},
                                   {"content", content},
                                   {"by", by},
                                   {"updated", stamp}};
      return ok(base::Object{});
    }
    if (c.Action == "add_rule") {
      // Sources must be added before the rules that use them. A null list, an empty one or a name
      // not yet stored is refused, and the stored rules stay unchanged.
      const base::Value srcs = member(req, "sources");
      if (!srcs.is_array() || srcs.as_array().empty()) {
        return refused(400, "yara rule " + name + " names no source");
      }
      for (const base::Value& src : srcs.as_array()) {
        if (!src.is_string() || !sources.contains(src.as_string())) {
          return refused(400, "yara source not found: " + base::WriteJSON(src));
        }
      }
      rules[name] = base::Object{
          {"sources", srcs}, {"filters", filters(req)}, {"by", by}, {"updated", stamp}};
      return ok(base::Object{});
    }
    if (c.Action == "remove_rule") rules.erase(name);
    // Rules that name the source are left alone, since names are checked only when a rule is
    // added.
    if (c.Action == "remove_source") sources.erase(name);
    return ok(base::Object{});
  }
  return refused(404, "no such service");
}

// Serves paths of the form hive/<name>/<partition>, then an optional key and an optional part,
// "data" or "mtd". Without a key only a GET, which lists the records, is answered. Runs with mu_
// held, as serve does.
ConfigStandIn::Reply ConfigStandIn::hive(const Call& c) {
  State& s = state_;
  const auto& p = c.Path;
  if (p[2] != oid_) return refused(403, "unknown partition");
  auto& records = s.Hives[p[1]];
  if (p.size() == 3 && c.Method == "GET") {
    base::Object out;
    for (const auto& [key, record] : records) out[key] = record;
    return ok(out);
  }
  if (p.size() < 4) return refused(404, "no such resource");
  const std::string key = p[3];
  const auto found = records.find(key);
  if (p.size() == 4 && c.Method == "DELETE") {
    if (found == records.end()) return refused(404, "RECORD_NOT_FOUND");
    records.erase(found);
    return ok(base::Object{{"success", true}});
  }
  const std::string part = p.size() > 4 ? p[4] : "";
  if (c.Method == "GET") {
    if (found == records.end()) return refused(404, "RECORD_NOT_FOUND");
    base::Object record = found->second;
    // Removed from a copy, so a metadata read omits the data without touching the stored record.
    if (part == "mtd") record.erase("data");
    return ok(record);
  }
  // A write: data (gzip and base64, or plain JSON) and user metadata, checked by entity tag.
  const std::string etag = first(c.Form, "etag");
  // A write that carries a tag succeeds only if the record still has it: with "etag-5" stored, one
  // sent with "etag-4" gets a conflict. Without a tag, or for a key not yet stored, nothing is
  // compared.
  if (!etag.empty() && found != records.end() &&
      text(found->second.at("sys_mtd").as_object(), "etag") != etag) {
    return refused(409, "ETAG_MISMATCH");
  }
  // Starts from the stored record, so a write to the metadata part keeps the data that is already
  // there.
  base::Object record = found != records.end() ? found->second : base::Object{};
  if (part == "data") {
    // The compressed form takes precedence when both are sent. Data that fails to decode or unpack
    // is refused before the record is stored, so the old one remains.
    if (c.Form.count("gzdata")) {
      auto zipped = base::Base64Decode(first(c.Form, "gzdata"));
      if (!zipped) return refused(400, "bad gzdata");
      auto json = base::GzipDecompress(*zipped, 1 << 20);
      if (!json) return refused(400, "bad gzdata");
      record["data"] = parse(*json);
    } else {
      record["data"] = parse(first(c.Form, "data"));
    }
  }
  // Replaced on every write, whichever part is addressed; a form without it leaves null.
  record["usr_mtd"] = parse(first(c.Form, "usr_mtd"));
  // Each accepted write gets a new tag, which makes tags handed out earlier stale. The same serial
  // moves last_mod: serial 5 gives "etag-5" and 1700000000005, while the guid depends on the key
  // alone and stays the same.
  const std::string tag = "etag-" + std::to_string(++s.Serial);
  record["sys_mtd"] = base::Object{{"etag", tag},
                                   {"created_by", "someone@example.test"},
                                   {"created_at", 1700000000000},
                                   {"last_author", "someone@example.test"},
                                   {"last_mod", 1700000000000 + s.Serial},
                                   {"guid", "guid-" + key}};
  records[key] = record;
  return ok(base::Object{{"guid", "guid-" + key},
                         {"hive", base::Object{{"name", p[1]}, {"partition", oid_}}},
                         {"name", key}});
}

}  // namespace halvora::testing
