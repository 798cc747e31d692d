// The cases handle against a stateful cases service on the loopback platform: cases with their
// notes and attachments, kept across calls, created through the cases extension and changed
// through the service, with every request logged.
#include "lib/halvora/cases.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "lib/halvora/platform_standin.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;

// A missing key and a key with an empty value list both give "", so callers can't tell an absent
// parameter from a blank one.
std::string first(const net::Values& v, const std::string& key) {
  const auto it = v.find(key);
  return it == v.end() || it->second.empty() ? std::string() : it->second[0];
}

// Sorting the keys makes two bodies compare equal whatever their member order or spacing. Empty
// text stays empty, so a request without a body differs from one sending "{}", and text that
// doesn't parse comes back behind a marker that no JSON text can equal.
std::string canon(std::string_view json) {
  if (json.empty()) return "";
  auto v = base::ParseJSON(json);
  return v ? base::WriteJSON(base::SortedKeys(*v)) : "not JSON: " + std::string(json);
}

// Text that doesn't parse and JSON that isn't an object both give an empty object, which lets
// serve read the body before it knows whether the route has one.
base::Object object(std::string_view json) {
  auto v = base::ParseJSON(json);
  return v && v->is_object() ? v->as_object() : base::Object();
}

// The service's side: cases by number, each with its attachments by id. Segments are matched
// as they arrive, still escaped, so an id can only name the one resource it was given for.
class CasesService {
 public:
  // These are the path segments accepted after a case number, and they double as the keys of
  // Case::items and as the member name in list replies.
  static constexpr const char* kinds[] = {"notes", "detections", "entities", "telemetry",
                                          "artifacts"};

  // The handler holds a plain pointer to this service, so the service must stay alive and in place
  // for as long as the platform can receive requests.
  explicit CasesService(PlatformStandin& platform) {
    platform.On([this](const nettest::TestRequest& r) { return serve(r); });
  }

  // Answers the request "METHOD path" (path below "/api/v1/", no query) with the reply.
  void Fail(std::string call, Reply reply) {
    std::lock_guard lk(mu_);
    // The reply stands for repeated calls until Heal or another Fail with the same key, so a
    // retried request meets the same failure. The path in the key is in its escaped form, as in
    // "DELETE cases/1/detections/d%201".
    failures_[std::move(call)] = std::move(reply);
  }
  void Heal() {
    std::lock_guard lk(mu_);
    failures_.clear();
  }
  // The whole state, as JSON text, for comparing before and after.
  std::string Snapshot() {
    std::lock_guard lk(mu_);
    base::Object all;
    for (const auto& [n, c] : cases_) {
      base::Object one{{"record", c.record}};
      for (const auto& [kind, items] : c.items) {
        // onCase creates an empty map for a kind on first touch, even for a GET or a DELETE that
        // finds nothing. Leaving empty maps out keeps such a lookup from looking like a change of
        // state.
        if (items.empty()) continue;
        base::Object byID;
        for (const auto& [id, item] : items) byID[id] = item;
        one[kind] = byID;
      }
      all[std::to_string(n)] = one;
    }
    return base::WriteJSON(base::SortedKeys(all));
  }
  // Sets the record directly, without a request being logged. Attachments the case already has
  // stay, and serial_ doesn't move, so a number stored here isn't reserved against a later create.
  void Store(int64_t number, base::Object record) {
    std::lock_guard lk(mu_);
    cases_[number].record = std::move(record);
  }

 private:
  // The record is the case's own JSON object. Attachments are held apart from it, so a GET of the
  // case doesn't return them.
  struct Case {
    base::Object record;
    std::map<std::string, std::map<std::string, base::Object>> items;  // kind, id
  };

  static Reply ok(const base::Value& v) { return {200, base::WriteJSON(v)}; }
  static Reply refused(int status, const char* error) {
    return {status, base::WriteJSON(base::Object{{"error", error}})};
  }

  // Checks run from general to specific: token, extension route, prepared failure, organization,
  // then the route itself. The lock is held from the second check until the reply is built, so
  // create, bulk, merge and onCase run under it and must not lock mu_ again.
  Reply serve(const nettest::TestRequest& r) {
    if (r.Headers.Get("Authorization").value_or("") !=
        std::string("bearer ") + PlatformStandin::kToken) {
      return refused(401, "unauthorized");
    }
    std::lock_guard lk(mu_);
    const std::string path = PlatformStandin::PathOf(r);
    // The extension route lies outside "/api/v1/", so it has to be matched before the prefix test.
    // It also comes before the lookup in failures_, which therefore doesn't affect case creation.
    if (path == "/v1/extension/request/ext-cases") return create(r);
    if (!path.starts_with("/api/v1/")) return refused(404, "no such route");
    // 8 is the length of "/api/v1/", which leaves for example "cases/1/notes".
    const std::string below = path.substr(8);
    // Looked up before the organization and route checks, so a prepared reply is given even for an
    // item that doesn't exist.
    if (auto f = failures_.find(r.Method + " " + below); f != failures_.end()) return f->second;
    std::vector<std::string> p;
    // The split sees escaped text, so "a%2Fb" stays one segment while a bare "a/b" would become
    // two.
    for (std::string_view s : base::Split(below, "/")) p.emplace_back(s);
    const net::Values q = PlatformStandin::QueryOf(r);
    // Routes about one numbered case name the organization in "oid", the rest in "oids":
    // cases/1/notes uses the first, while cases and entities/search use the second. A client that
    // sends the wrong name gets an empty value here and then a 403.
    const std::string oid =
        first(q, p[0] == "cases" && p.size() > 1 && isNumber(p[1]) ? "oid" : "oids");
    // These routes don't carry the organization in the query: config has it in the path,
    // bulk-update and merge have it in the body, and orgs asks for none.
    const bool configPath = p[0] == "config" || p[0] == "orgs" || path.ends_with("bulk-update") ||
                            path.ends_with("merge");
    if (!configPath && oid != PlatformStandin::kOID) return refused(403, "unknown organization");
    const base::Object body = object(r.Body);

    // The filters in the query are ignored and the whole list is returned; tests of filtering look
    // at the logged target instead.
    if (p == std::vector<std::string>{"cases"} && r.Method == "GET") {
      base::Array list;
      for (const auto& [n, c] : cases_) list.push_back(c.record);
      return ok(base::Object{{"cases", list}, {"next_page_token", ""}});
    }
    // This must come before the general case branch, where "merge" and "bulk-update" would fail
    // isNumber and be answered with 404.
    if (p[0] == "cases" && p.size() == 2 && (p[1] == "bulk-update" || p[1] == "merge")) {
      // The presence test comes first because at() throws on a missing member; a body without
      // "oid" thus gets a 403 like one naming another organization.
      if (body.if_contains("oid") == nullptr ||
          body.at("oid").as_string() != PlatformStandin::kOID) {
        return refused(403, "unknown organization");
      }
      return p[1] == "merge" ? merge(body) : bulk(body);
    }
    if (p[0] == "cases" && p.size() >= 2) {
      if (!isNumber(p[1])) return refused(404, "no such case");
      auto it = cases_.find(std::stoll(p[1]));
      if (it == cases_.end()) return refused(404, "no such case");
      return onCase(r.Method, it->second, p, body);
    }
    if (p[0] == "entities" && p.size() == 2 && p[1] == "search") {
      base::Array found;
      for (const auto& [n, c] : cases_) {
        auto kind = c.items.find("entities");
        // The case is const here, so find is used instead of operator[]; a case that has had no
        // entity request has no such map and is skipped.
        if (kind == c.items.end()) continue;
        for (const auto& [id, e] : kind->second) {
          // Matches on the value alone; entity_type isn't looked at. An empty value is a legal
          // search and finds entities stored with an empty value.
          if (e.at("entity_value").as_string() == first(q, "entity_value")) {
            found.push_back(base::Object{{"case_number", n}, {"entity_id", id}});
          }
        }
      }
      return ok(base::Object{{"entities", found}});
    }
    if (p[0] == "config" && p.size() == 2 && p[1] == PlatformStandin::kOID) {
      // PUT replaces the whole configuration instead of merging into it. Other methods read it,
      // and before the first PUT the answer is {}.
      if (r.Method == "PUT") config_ = body;
      return ok(config_);
    }
    if (p[0] == "reports" && r.Method == "GET") {
      return ok(base::Object{{"total", static_cast<int64_t>(cases_.size())}});
    }
    if (p[0] == "dashboard") {
      return ok(base::Object{{"open", static_cast<int64_t>(cases_.size())}});
    }
    if (p[0] == "assignees") return ok(base::Object{{"assignees", base::Array{"ana"}}});
    if (p[0] == "orgs") return ok(base::Object{{"orgs", base::Array{PlatformStandin::kOID}}});
    return refused(404, "no such route");
  }

  static bool isNumber(const std::string& s) {
    // The minus sign is admitted so that cases/-3 counts as a route about one case. Otherwise
    // serve would look for "oids", find it empty and answer 403, where the tests expect the 404 of
    // an unknown case.
    return !s.empty() && s.find_first_not_of("-0123456789") == std::string::npos;
  }

  // Unlike the service routes, the body here is a form whose "data" field holds the case as JSON
  // text. Number and status are set after that text is read, so they override members of the same
  // name.
  Reply create(const nettest::TestRequest& r) {
    auto form = net::ParseQuery(r.Body);
    if (!form || first(*form, "action") != "create_case" ||
        first(*form, "oid") != PlatformStandin::kOID) {
      return refused(400, "bad extension request");
    }
    base::Object record = object(first(*form, "data"));
    const int64_t n = ++serial_;
    record["case_number"] = n;
    record["status"] = "new";
    cases_[n].record = record;
    return ok(base::Object{{"case_number", n}});
  }

  // Numbers without a case are skipped and left out of the count, not refused: for [1,7] with only
  // case 1 present, the reply is {"updated":1}.
  Reply bulk(const base::Object& body) {
    int64_t updated = 0;
    for (const base::Value& n : body.at("case_numbers").as_array()) {
      auto it = cases_.find(n.to_number<int64_t>());
      if (it == cases_.end()) continue;
      for (const auto& m : body.at("update").as_object()) it->second.record[m.key()] = m.value();
      ++updated;
    }
    return ok(base::Object{{"updated", updated}});
  }

  Reply merge(const base::Object& body) {
    // The target is looked up before a source is erased, so an unknown target is refused with
    // nothing lost.
    auto target = cases_.find(body.at("target_case_number").to_number<int64_t>());
    if (target == cases_.end()) return refused(404, "no such case");
    base::Array merged;
    for (const base::Value& n : body.at("source_case_numbers").as_array()) {
      // A source disappears together with its attachments, which aren't moved to the target. erase
      // returns 0 for an unknown number, so merged_from lists just the cases that existed.
      if (cases_.erase(n.to_number<int64_t>()) != 0) merged.push_back(n);
    }
    target->second.record["merged_from"] = merged;
    return ok(target->second.record);
  }

  Reply onCase(const std::string& method, Case& c, const std::vector<std::string>& p,
               const base::Object& body) {
    if (p.size() == 2) {
      if (method == "GET") return ok(c.record);
      if (method != "PATCH") return refused(405, "method");
      // PATCH sets the members it is given and leaves the others. An explicit null would be stored
      // as null, which is why it matters whether the client sends one.
      for (const auto& m : body) c.record[m.key()] = m.value();
      return ok(c.record);
    }
    const std::string kind = p[2];
    // Checked before items is indexed, so an unknown kind can't leave an empty map behind in the
    // case.
    if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds)) {
      return refused(404, "no such route");
    }
    auto& items = c.items[kind];
    if (p.size() == 3) {
      if (method == "GET") {
        base::Array list;
        for (const auto& [id, item] : items) list.push_back(item);
        // The list is wrapped under its kind, as in {"notes":[...]}. An export that stores this
        // reply under the same name therefore has the kind twice on the way to the list.
        return ok(base::Object{{kind, list}});
      }
      if (method != "POST") return refused(405, "method");
      // The id is the first three letters of the kind plus the shared serial. After case 1 is
      // created, seed's first note is "not-2" and its detection "det-3", so ids differ across
      // kinds as well.
      const std::string id = kind.substr(0, 3) + "-" + std::to_string(++serial_);
      base::Object item = body;
      // Set after the body is copied, so an "id" sent by the client doesn't replace the assigned
      // one.
      item["id"] = id;
      items[id] = item;
      return ok(item);
    }
    if (p.size() != 4) return refused(404, "no such route");
    // The segment is compared while still escaped. Assigned ids hold just letters, a hyphen and
    // digits, so an id with an escape in it matches nothing and ends in a 404.
    auto it = items.find(p[3]);
    if (it == items.end()) return refused(404, "no such item");
    if (method == "DELETE") {
      items.erase(it);
      return ok(base::Object{{"deleted", true}});
    }
    if (method != "PATCH") return refused(405, "method");
    for (const auto& m : body) it->second[m.key()] = m.value();
    return ok(it->second);
  }

  // Guards the members below it, since requests can arrive from several threads at once.
  // std::mutex isn't recursive: serve takes it once for the private handlers, and the public
  // methods take it themselves.
  std::mutex mu_;
  std::map<int64_t, Case> cases_;
  std::map<std::string, Reply> failures_;
  base::Object config_;
  // Counts cases and attachments together, and is raised before use, so the first case of a new
  // service is number 1.
  int64_t serial_ = 0;
};

class CasesTest : public ::testing::Test {
 protected:
  // The requests made of the cases service, as "METHOD target" with the body beside.
  std::vector<std::pair<std::string, std::string>> serviceCalls() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : platform.Requests()) {
      // Leaves out the extension request that creates a case, so counts taken here cover the
      // service alone.
      if (r.Target.starts_with("/api/v1/")) {
        out.emplace_back(r.Method + " " + r.Target.substr(8), canon(r.Body));
      }
    }
    return out;
  }
  // Makes case 1 with one of each attachment, and returns their ids.
  std::map<std::string, std::string> seed() {
    // Must be the first creation in a test: the calls below use case number 1 outright, which is
    // what a new service assigns first.
    auto made = org->Cases().CreateCase({Dict(object(R"({"cat":"x"})")), "high", "s"});
    EXPECT_TRUE(made) << made.error().Text();
    std::map<std::string, std::string> ids;
    auto id = [&](const base::Expected<Dict>& d, const char* kind) {
      EXPECT_TRUE(d) << kind << ": " << d.error().Text();
      // A failed call leaves its kind out of the map, so a later ids.at(kind) throws instead of
      // passing an empty id on.
      if (d) ids[kind] = std::string(d->at("id").as_string());
    };
    Cases c = org->Cases();
    id(c.AddNote(1, "first"), "notes");
    id(c.AddDetection(1, Dict(object(R"({"detect_id":"d"})"))), "detections");
    id(c.AddEntity(1, "ip", "10.0.0.1"), "entities");
    id(c.AddTelemetry(1, Dict(object(R"({"atom":"a"})"))), "telemetry");
    id(c.AddArtifact(1, "/tmp/x", "host"), "artifacts");
    return ids;
  }

  // The order of these members matters: the service registers its handler on the platform and org
  // is obtained from it, so the platform is built first and destroyed last.
  PlatformStandin platform;
  CasesService service{platform};
  std::shared_ptr<Organization> org = platform.Org();
};

// One row of the table: the call to make and the single request it must cause. The target starts
// with the method, in the form serviceCalls returns.
struct Wire {
  const char* name;
  std::function<base::Expected<Dict>(Cases&)> call;
  std::string target;  // below "/api/v1/", query included
  std::string body;    // JSON, or empty for none
};

// Rows run in order against one service, so later rows depend on earlier ones: attachments are
// updated before they are removed, and GetConfig follows SetConfig.
TEST_F(CasesTest, EachOperationSendsItsPathQueryAndBody) {
  const std::map<std::string, std::string> ids = seed();
  const std::string oid = PlatformStandin::kOID;
  const std::string onCase = "?oid=" + oid;
  const std::string oids = "?oids=" + oid;
  // The null assignee must be missing from the sent body, yet still be in this object when the
  // table is done.
  Dict fields(object(R"({"status":"closed","assignee":null,"severity":"low"})"));
  const Dict fieldsBefore = fields;
  CaseListFilters filters;
  filters.Status = {"new", "open"};
  filters.Tag = {"a b"};
  filters.SensorID = "s-1";
  // A negative page size is passed on as given, not dropped as if it were unset.
  filters.PageSize = -1;
  // The "&" and "=" must arrive escaped, as t%26x%3D1; unescaped they would split the token and
  // add a parameter x to the query.
  filters.PageToken = "t&x=1";

  const std::vector<Wire> table = {
      {"ListCases bare", [](Cases& c) { return c.ListCases(); }, "GET cases" + oids, ""},
      {"ListCases", [&](Cases& c) { return c.ListCases(filters); },
       "GET cases?oids=" + oid +
           "&page_size=-1&page_token=t%26x%3D1&sid=s-1&status=new%2Copen&tag=a+b",
       ""},
      {"GetCase", [](Cases& c) { return c.GetCase(1); }, "GET cases/1" + onCase, ""},
      {"UpdateCase", [&](Cases& c) { return c.UpdateCase(1, fields); }, "PATCH cases/1" + onCase,
       R"({"status":"closed","severity":"low"})"},
      {"UpdateCase nulls", [](Cases& c) { return c.UpdateCase(1, Dict(object(R"({"a":null})"))); },
       "PATCH cases/1" + onCase, "{}"},
      {"AddNote",
       [](Cases& c) {
         // Both the empty content and the false flag must be sent. The bare row below sends
         // neither option, so an unset flag and a false one are distinct.
         return c.AddNote(1, "", {"analysis", false});
       },
       "POST cases/1/notes" + onCase, R"({"content":"","note_type":"analysis","is_public":false})"},
      {"AddNote bare", [](Cases& c) { return c.AddNote(1, "hi"); }, "POST cases/1/notes" + onCase,
       R"({"content":"hi"})"},
      {"UpdateNoteVisibility",
       [&](Cases& c) { return c.UpdateNoteVisibility(1, ids.at("notes"), false); },
       "PATCH cases/1/notes/" + ids.at("notes") + onCase, R"({"is_public":false})"},
      {"ListDetections", [](Cases& c) { return c.ListDetections(1); },
       "GET cases/1/detections" + onCase, ""},
      {"AddDetection", [](Cases& c) { return c.AddDetection(1, Dict::Empty()); },
       "POST cases/1/detections" + onCase, R"({"detection":{}})"},
      {"ListEntities", [](Cases& c) { return c.ListEntities(1); }, "GET cases/1/entities" + onCase,
       ""},
      {"AddEntity",
       [](Cases& c) {
         // Type and value are required arguments and are sent even when empty, unlike the optional
         // note and verdict, which are dropped when empty.
         return c.AddEntity(1, "", "", {"n", "bad"});
       },
       "POST cases/1/entities" + onCase,
       R"({"entity_type":"","entity_value":"","note":"n","verdict":"bad"})"},
      {"UpdateEntity bare", [&](Cases& c) { return c.UpdateEntity(1, ids.at("entities"), {}); },
       "PATCH cases/1/entities/" + ids.at("entities") + onCase, "{}"},
      {"UpdateEntity",
       [&](Cases& c) {
         // The empty note is left out of the body, so this PATCH changes the verdict and can't
         // wipe an existing note.
         return c.UpdateEntity(1, ids.at("entities"), {"", "benign"});
       },
       "PATCH cases/1/entities/" + ids.at("entities") + onCase, R"({"verdict":"benign"})"},
      {"SearchEntities", [](Cases& c) { return c.SearchEntities("ip", ""); },
       "GET entities/search?entity_type=ip&entity_value=&oids=" + oid, ""},
      {"ListTelemetry", [](Cases& c) { return c.ListTelemetry(1); },
       "GET cases/1/telemetry" + onCase, ""},
      {"AddTelemetry",
       [](Cases& c) {
         return c.AddTelemetry(1, Dict(object(R"({"n":1})")), {"", "v"});
       },
       "POST cases/1/telemetry" + onCase, R"({"event":{"n":1},"verdict":"v"})"},
      {"UpdateTelemetry bare",
       [&](Cases& c) { return c.UpdateTelemetry(1, ids.at("telemetry"), {}); },
       "PATCH cases/1/telemetry/" + ids.at("telemetry") + onCase, "{}"},
      {"ListArtifacts", [](Cases& c) { return c.ListArtifacts(1); },
       "GET cases/1/artifacts" + onCase, ""},
      {"AddArtifact",
       [](Cases& c) {
         return c.AddArtifact(1, "p", "s", {"pcap", "", ""});
       },
       "POST cases/1/artifacts" + onCase, R"({"path":"p","source":"s","artifact_type":"pcap"})"},
      {"ReportSummary", [](Cases& c) { return c.ReportSummary("", "2030", ""); },
       "GET reports/summary?from=&oids=" + oid + "&to=2030", ""},
      {"ReportSummary grouped", [](Cases& c) { return c.ReportSummary("a", "b", "severity"); },
       "GET reports/summary?from=a&group_by=severity&oids=" + oid + "&to=b", ""},
      {"DashboardCounts", [](Cases& c) { return c.DashboardCounts(); },
       "GET dashboard/counts" + oids, ""},
      {"SetConfig", [](Cases& c) { return c.SetConfig(Dict(object(R"({"sla":{"high":4}})"))); },
       "PUT config/" + oid, R"({"sla":{"high":4}})"},
      {"GetConfig", [](Cases& c) { return c.GetConfig(); }, "GET config/" + oid, ""},
      {"ListAssignees", [](Cases& c) { return c.ListAssignees(); }, "GET assignees" + oids, ""},
      {"ListOrgs", [](Cases& c) { return c.ListOrgs(); }, "GET orgs", ""},
      {"RemoveDetection", [&](Cases& c) { return c.RemoveDetection(1, ids.at("detections")); },
       "DELETE cases/1/detections/" + ids.at("detections") + onCase, ""},
      {"RemoveEntity", [&](Cases& c) { return c.RemoveEntity(1, ids.at("entities")); },
       "DELETE cases/1/entities/" + ids.at("entities") + onCase, ""},
      {"RemoveTelemetry", [&](Cases& c) { return c.RemoveTelemetry(1, ids.at("telemetry")); },
       "DELETE cases/1/telemetry/" + ids.at("telemetry") + onCase, ""},
      {"RemoveArtifact", [&](Cases& c) { return c.RemoveArtifact(1, ids.at("artifacts")); },
       "DELETE cases/1/artifacts/" + ids.at("artifacts") + onCase, ""},
      {"BulkUpdate",
       [&](Cases& c) {
         // Case 7 doesn't exist; its number is sent all the same and the call succeeds. The null
         // assignee is dropped inside "update" too.
         return c.BulkUpdate({1, 7}, fields);
       },
       "POST cases/bulk-update",
       R"({"oid":")" + oid +
           R"(","case_numbers":[1,7],"update":{"status":"closed","severity":"low"}})"},
      {"Merge", [](Cases& c) { return c.Merge(1, {}); }, "POST cases/merge",
       R"({"oid":")" + oid + R"(","target_case_number":1,"source_case_numbers":[]})"},
  };
  for (const Wire& w : table) {
    SCOPED_TRACE(w.name);
    const size_t before = serviceCalls().size();
    Cases cases = org->Cases();
    // reply->IsNull() below must be false even for rows whose answer is an empty list or object:
    // an empty Dict isn't a null one.
    auto reply = w.call(cases);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_FALSE(reply->IsNull());
    const auto calls = serviceCalls();
    // Exactly one more request means the call neither retried nor fetched something first. ASSERT
    // stops here because calls.back() would otherwise belong to a different row.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().first, w.target);
    EXPECT_EQ(calls.back().second, canon(w.body));
  }
  EXPECT_EQ(canon(base::WriteJSON(fields.ToValue())),
            canon(base::WriteJSON(fieldsBefore.ToValue())))
      << "the caller's fields are not changed";
  // The "/api/" test skips the extension request made by seed, whose body is a form and not JSON.
  for (const auto& r : platform.Requests()) {
    if (!r.Body.empty() && r.Target.starts_with("/api/")) {
      EXPECT_EQ(r.Headers.Get("Content-Type").value_or(""), "application/json") << r.Target;
    }
  }
}

TEST_F(CasesTest, CreateCaseGoesThroughTheExtensionWithoutTheServiceSite) {
  // With the site URLs gone, creation can succeed only if it doesn't look the site up.
  platform.DropSites();
  // The empty detection and severity must be left out of the data, which then holds the summary
  // alone.
  auto made = org->Cases().CreateCase({Dict(), "", "lateral movement"});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->at("case_number").as_uint64(), 1u);
  const auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  auto form = net::ParseQuery(requests[0].Body);
  ASSERT_TRUE(form);
  EXPECT_EQ(first(*form, "action"), "create_case");
  EXPECT_EQ(first(*form, "oid"), PlatformStandin::kOID);
  EXPECT_EQ(canon(first(*form, "data")), canon(R"({"summary":"lateral movement"})"));
  EXPECT_FALSE(form->contains("impersonator_jwt"));

  // Every other operation needs the site, and sends nothing without it.
  auto got = org->Cases().GetCase(1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "failed to resolve cases service root: cases URL not found in organization URLs");
  EXPECT_EQ(platform.Requests().size(), 1u);

  // A second platform whose handler refuses everything shows that the extension's refusal gets its
  // own prefix while its status, 403, can still be read from the error.
  PlatformStandin refusing;
  refusing.On([](const nettest::TestRequest&) { return Reply{403, R"({"error":"no ext"})"}; });
  auto refused = refusing.Org()->Cases().CreateCase({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            R"(failed to create case: api error: 403 Forbidden: {"error":"no ext"})");
  EXPECT_EQ(refused.error().Status(), 403);
}

TEST_F(CasesTest, HostileIdsStayInTheirSegmentOrAreRefused) {
  const std::map<std::string, std::string> ids = seed();
  // Gives "../../2" something to hit: if cases/1/detections/../../2 were resolved as a path, it
  // would become cases/2, this case.
  service.Store(2, object(R"({"case_number":2,"summary":"other"})"));
  const std::string untouched = service.Snapshot();
  using Op = std::function<base::Expected<Dict>(Cases&, const std::string&)>;
  // The string is the start of the call as error texts show it, method included; the check on the
  // target cuts the method off.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"DELETE cases/1/detections/",
       [](Cases& c, const std::string& id) { return c.RemoveDetection(1, id); }},
      {"DELETE cases/1/entities/",
       [](Cases& c, const std::string& id) { return c.RemoveEntity(1, id); }},
      {"PATCH cases/1/entities/",
       [](Cases& c, const std::string& id) {
         return c.UpdateEntity(1, id, {"x", "y"});
       }},
      {"DELETE cases/1/telemetry/",
       [](Cases& c, const std::string& id) { return c.RemoveTelemetry(1, id); }},
      {"PATCH cases/1/telemetry/",
       [](Cases& c, const std::string& id) {
         return c.UpdateTelemetry(1, id, {"x", ""});
       }},
      {"DELETE cases/1/artifacts/",
       [](Cases& c, const std::string& id) { return c.RemoveArtifact(1, id); }},
      {"PATCH cases/1/notes/",
       [](Cases& c, const std::string& id) { return c.UpdateNoteVisibility(1, id, true); }},
  };
  // Escaped, the id reaches the service as one segment naming nothing; refused, it is not sent.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"a/b", "a%2Fb"},
      {"x?y", "x%3Fy"},
      {"../../2", "..%2F..%2F2"},
      {ids.at("notes") + "/../..", ids.at("notes") + "%2F..%2F.."},
      {"..", ""},
      {".", ""},
      {"", ""}};
  for (const auto& [prefix, op] : ops) {
    for (const auto& [id, escaped] : hostile) {
      SCOPED_TRACE(prefix + id);
      const size_t before = platform.Requests().size();
      Cases cases = org->Cases();
      auto got = op(cases, id);
      ASSERT_FALSE(got) << "an id that names nothing succeeded";
      // rfind with position 0 is a starts-with test. Even an id refused before sending must
      // produce an error that names the method and path.
      EXPECT_EQ(got.error().Text().rfind("cases request failed (" + prefix, 0), 0u)
          << got.error().Text();
      const auto after = platform.Requests();
      if (escaped.empty()) {
        EXPECT_EQ(after.size(), before) << "a refused id was sent";
        continue;
      }
      ASSERT_EQ(after.size(), before + 1);
      // Cutting after the space turns "DELETE cases/1/entities/" into "cases/1/entities/", to
      // which the escaped id and the query are added.
      EXPECT_EQ(after.back().Target, "/api/v1/" + prefix.substr(prefix.find(' ') + 1) + escaped +
                                         "?oid=" + PlatformStandin::kOID);
      EXPECT_EQ(got.error().Status(), 404) << got.error().Text();
    }
  }
  // Compares the full state after the whole run, so a request that hit a wrong case or item would
  // show even if its reply looked right.
  EXPECT_EQ(service.Snapshot(), untouched);
}

TEST_F(CasesTest, ARefusalNamesTheRequestAndKeepsTheCause) {
  seed();
  struct Refusal {
    Reply reply;
    std::string text;  // after "cases request failed (<call>): api error: "
    // Total sends including the first: a 500 is tried four times, while 401 and 409 are sent once.
    size_t attempts;
  };
  const std::vector<Refusal> refusals = {
      {{401, "{}"}, "401 Unauthorized: {}", 1},
      {{409, R"({"error":"locked"})"}, R"(409 Conflict: {"error":"locked"})", 1},
      {{500, "<html>busy</html>"}, "500 Internal Server Error: <html>busy</html>", 4},
      {{500, R"({"error":"db"})"}, R"(500 Internal Server Error: {"error":"db"})", 4},
  };
  // The same text is the key for Fail and the call named in the error, so the id "d 1" has to
  // appear escaped in both. No such detection exists; the prepared reply comes first.
  const std::string call = "DELETE cases/1/detections/d%201";
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    // The key doesn't change between rounds, so each reply replaces the one before and no Heal is
    // needed.
    service.Fail(call, r.reply);
    const size_t sent = platform.Requests().size();
    auto got = org->Cases().RemoveDetection(1, "d 1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "cases request failed (" + call + "): api error: " + r.text);
    EXPECT_EQ(got.error().Status(), r.reply.Status) << "the cause stays reachable";
    EXPECT_EQ(platform.Requests().size() - sent, r.attempts);
  }

  auto missing = org->Cases().GetCase(-3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("cases request failed (GET cases/-3): api error: 404", 0),
            0u)
      << missing.error().Text();

  // A call whose context has ended sends nothing to the service.
  base::CancelSource cancel;
  // Cancelled before the call starts, so the result doesn't depend on timing.
  cancel.Cancel();
  const size_t before = platform.Requests().size();
  auto cancelled = org->Cases().ListCasesWithContext(cancel.GetContext());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrorKind::kCancelled)) << cancelled.error().Text();
  EXPECT_EQ(platform.Requests().size(), before);
}

TEST_F(CasesTest, ABodyThatJSONCannotHoldIsRefusedUnsent) {
  seed();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The three values sit at different depths: a top-level member, an array element and a member of
  // a nested object. A check of the outer members alone would miss the last two.
  const std::vector<std::pair<std::function<base::Expected<Dict>(Cases&)>, std::string>> calls = {
      // Written as null, the score would be cleared rather than set.
      {[&](Cases& c) {
         return c.UpdateCase(1, Dict(base::Object{{"score", nan}}));
       },
       "NaN"},
      {[&](Cases& c) {
         return c.AddTelemetry(1, Dict(base::Object{{"rates", base::Array{1, inf}}}));
       },
       "+Inf"},
      {[&](Cases& c) {
         return c.SetConfig(Dict(base::Object{{"sla", base::Object{{"low", -inf}}}}));
       },
       "-Inf"},
  };
  for (const auto& [call, what] : calls) {
    SCOPED_TRACE(what);
    const size_t before = platform.Requests().size();
    Cases cases = org->Cases();
    auto got = call(cases);
    ASSERT_FALSE(got) << "sent as " << base::WriteJSON(base::ToValue(*got));
    EXPECT_EQ(got.error().Text(),
              "failed to marshal cases request body: unsupported value: " + what);
    // Counts requests of every kind in the log, not just service calls, to show that the body is
    // checked before sending.
    EXPECT_EQ(platform.Requests().size(), before);
  }
}

TEST_F(CasesTest, ExportGathersTheListsAndStopsAtTheFirstFailure) {
  const auto ids = seed();
  // A member of the case named like a list is replaced by that list's reply.
  ASSERT_TRUE(org->Cases().UpdateCase(1, Dict(object(R"({"detections":"stale"})"))));
  auto exported = org->Cases().ExportCase(1);
  ASSERT_TRUE(exported) << exported.error().Text();
  EXPECT_EQ(exported->at("summary").as_string(), "s");
  // Four lists are gathered; notes aren't among them, although seed adds one.
  for (const char* kind : {"detections", "entities", "telemetry", "artifacts"}) {
    ASSERT_TRUE(exported->at(kind).is_object()) << kind << ": " << exported->at(kind);
    const base::Array& list = exported->at(kind).as_object().at(kind).as_array();
    ASSERT_EQ(list.size(), 1u) << kind;
    EXPECT_EQ(list[0].as_object().at("id").as_string(), ids.at(kind));
  }

  service.Fail("GET cases/1/entities", {403, R"({"error":"no entities"})"});
  // Taken after the failure is set, so the difference counts this export alone: the case, its
  // detections, then the refused entities make 3. A 403 isn't retried, which keeps the number
  // exact.
  const size_t before = serviceCalls().size();
  auto failed = org->Cases().ExportCase(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), R"(cases request failed (GET cases/1/entities): api error: )"
                                   R"(403 Forbidden: {"error":"no entities"})");
  const auto calls = serviceCalls();
  ASSERT_EQ(calls.size(), before + 3) << "telemetry and artifacts are not asked for";
  // 20 is the length of "GET cases/1/entities", so the query after it is ignored.
  EXPECT_EQ(calls.back().first.substr(0, 20), "GET cases/1/entities");

  // A case reply without a record still carries the lists.
  service.Heal();
  // Heal had to come first, or the refused entities would still end the export. With null for the
  // case, the result holds just the four lists, hence the size of 4.
  service.Fail("GET cases/1", {200, "null"});
  auto bare = org->Cases().ExportCase(1);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->size(), 4u);
  EXPECT_TRUE(bare->contains("artifacts"));
  // Replaces the "null" reply under the same key. A 200 with no body counts as success and gives a
  // null Dict, not a parse error.
  service.Fail("GET cases/1", {200, ""});
  auto plain = org->Cases().GetCase(1);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(plain->IsNull());
}

TEST_F(CasesTest, ConcurrentCallsOnOneHandleShareOneSiteLookup) {
  // A platform of its own, with no earlier request that could have fetched the site URLs already.
  PlatformStandin fresh;
  CasesService freshService{fresh};
  // Stored directly instead of created through the extension, so the log holds nothing but the
  // four calls below.
  freshService.Store(1, object(R"({"case_number":1})"));
  auto freshOrg = fresh.Org();
  Cases cases = freshOrg->Cases();
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and lives until the joins. Callers 0 and 2 read the case, 1 and 3 add
    // a note.
    callers.emplace_back([&, i] {
      auto got = i % 2 == 0 ? cases.GetCase(1) : cases.AddNote(1, "n" + std::to_string(i));
      if (!got) ++failed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(fresh.Requests().size(), 4u);
  // Total counts the site lookup while Requests leaves it out, so 5 - 4 = 1. A second lookup by a
  // racing caller would make it 2.
  EXPECT_EQ(fresh.Total() - fresh.Requests().size(), 1u) << "the site URLs are read once";
}

}  // namespace
}  // namespace halvora
