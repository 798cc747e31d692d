/*
 * Carries out the operations on one sensor (refresh, isolation, sealing, tags, tasking) and the
 * organization's listings of its sensors. A Sensor holds a plain pointer to its Organization, and
 * the methods that send a request fail with an error when it is null. Interactive requests go
 * through startTasking, which registers a future under a tracking id and then sends the tasks
 * marked with that id; SimpleRequest also waits and gathers the replies. Listings fetch compressed
 * pages, which readPage unpacks, attaches to the organization and merges by sensor id.
 */
#include "lib/halvora/sensor.h"

#include <fmt/format.h>

#include <utility>

#include "base/hash.h"
#include "base/value_text.h"
#include "lib/halvora/client.h"
#include "lib/halvora/compressed_payload.h"
#include "lib/halvora/logger.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"
#include "lib/halvora/spout.h"

namespace halvora {

namespace {

// Declared ahead of the other helpers because its field table must stand outside namespace halvora
// and before the first Get that decodes a page; the namespace is closed and reopened around the
// table for that.
struct rawSensorListPage {
  std::string ContinuationToken;
  std::string Sensors;  // a compressed payload holding an array of sensors
};

}  // namespace
}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::rawSensorListPage> =
    base::Fields(base::Field("continuation_token", &halvora::rawSensorListPage::ContinuationToken),
                 base::Field("sensors", &halvora::rawSensorListPage::Sensors));

namespace halvora {

namespace {

// Gives null both for a value that is no object and for a missing key, so callers need no check of
// their own first. The pointer looks into v and is good only while v lives unchanged.
const base::Value* member(const base::Value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// Accepts null, so the result of member() can be handed straight in.
bool textIs(const base::Value* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->get_string() == want;
}

// Links a decoded sensor to its organization, which it points to but does not own: the
// organization has to outlive the sensor and its device. Without a DID there is no device, so one
// left from before is cleared.
void attach(Sensor& s, Organization& org) {
  s.Organization = &org;
  s.InvestigationID = org.InvestigationID();
  if (!s.DID.empty()) {
    s.Device = halvora::Device{s.DID, &org};
  } else {
    s.Device.reset();
  }
}

// Whole seconds, cut toward zero.
std::string seconds(base::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

base::Error noOrganization() { return base::Error("sensor has no organization"); }

// A single task becomes a list of one, so the callers can treat both forms alike and count the
// tasks by the list's size.
std::vector<std::string> taskList(const Tasks& tasks) {
  if (const auto* one = std::get_if<std::string>(&tasks)) return {*one};
  return std::get<std::vector<std::string>>(tasks);
}

// A tag as the platform's tag path expects it: query escaping, but a space as "%20", since a
// "+" in a path is a plus sign and would name another tag.
base::Expected<std::string> tagSegment(const std::string& tag) {
  // An empty tag would leave the path without its last segment, and "." or ".." would be read as a
  // step within the path instead of a name.
  if (tag.empty() || tag == "." || tag == "..") {
    return base::Error(fmt::format("invalid path segment {:?}", tag), base::ErrorKind::kInvalid);
  }
  std::string out;
  // A real plus sign is already "%2B" after escaping, so a "+" still present can only stand for a
  // space: "a b+c" becomes "a+b%2Bc" and then "a%20b%2Bc".
  for (char c : net::QueryEscape(tag)) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// The decoded reply of GetTags in the form that names its fields, for the message that says
// the sensor's own entry is missing.
std::string tagsListText(const std::map<std::string, std::map<std::string, TagInfo>>& tags) {
  // Both maps are ordered, so equal replies give equal text. An empty reply reads {Tags:map[]},
  // and one tag reads {Tags:map[s1:map[vip:{Tag:vip By:ann AddedTS:t1}]]}.
  std::string out = "{Tags:map[";
  bool firstSID = true;
  for (const auto& [sid, byTag] : tags) {
    if (!firstSID) out += ' ';
    firstSID = false;
    out += sid + ":map[";
    bool firstTag = true;
    for (const auto& [tag, info] : byTag) {
      if (!firstTag) out += ' ';
      firstTag = false;
      out += fmt::format("{}:{{Tag:{} By:{} AddedTS:{}}}", tag, info.Tag, info.By, info.AddedTS);
    }
    out += ']';
  }
  return out + "]}";
}

// One page's sensors, attached to the organization, by sensor id (a later duplicate wins).
base::Expected<void> readPage(Organization& org, const rawSensorListPage& page,
                              std::map<std::string, Sensor>& into) {
  // The whole page is unpacked and decoded before the first insert, so a page that cannot be read
  // leaves the map as it was.
  TRY_ASSIGN(const base::Value payload, decompressPayload(page.Sensors));
  std::vector<Sensor> sensors;
  TRY(base::FromValue(payload, sensors));
  for (Sensor& s : sensors) {
    attach(s, org);
    // The id is copied out first, because the sensor that holds it is moved away in the same call.
    std::string sid = s.SID;
    into.insert_or_assign(std::move(sid), std::move(s));
  }
  return {};
}

}  // namespace

// Reads a tag from its array form. Element 0 is skipped and elements 1 to 3 are the tag, who set
// it and when, so ["x", "vip", "ann", "t1"] gives Tag "vip", By "ann" and AddedTS "t1". Elements
// after the fourth are ignored. The fields are set one by one, so an error in a later element
// leaves the earlier fields already changed.
base::Expected<void> TagInfo::UnmarshalJSON(const base::Value& in) {
  if (!in.is_array()) {
    return base::Errorf("json: cannot unmarshal {} into TagInfo", base::ValueTypeName(in));
  }
  const base::Array& a = in.get_array();
  if (a.size() < 4) return base::Errorf("tag info missing elements: {}", base::PlainText(in));
  struct Slot {
    std::string* field;
    const char* name;
  } slots[] = {{&Tag, "tag"}, {&By, "by"}, {&AddedTS, "added"}};
  for (size_t i = 0; i < 3; ++i) {
    const base::Value& v = a[i + 1];
    if (!v.is_string()) {
      return base::Errorf("{} wrong datatype: {} ({})", slots[i].name, base::PlainText(v),
                          base::ValueTypeName(v));
    }
    *slots[i].field = std::string(v.get_string());
  }
  return {};
}

// ---- one sensor

Sensor& Sensor::Update() {
  // Errors are kept in LastError and not returned, since the method hands back the sensor itself;
  // a caller has to look there to learn that the refresh failed.
  if (Organization == nullptr) {
    LastError = noOrganization();
    return *this;
  }
  base::Value reply;
  auto sent = RestCall("GET", {SID}).Send(Organization->client(), IntoValue(reply));
  if (!sent) {
    LastError = sent.error();
    return *this;
  }
  // Decoded into a copy, so that a reply that fails halfway leaves this sensor as it was.
  Sensor updated = *this;
  // A reply without "info" is no error: the sensor simply keeps its values.
  if (const base::Value* info = member(reply, "info"); info != nullptr) {
    if (auto r = base::FromValue(*info, updated); !r) {
      LastError = r.error();
      return *this;
    }
  }
  *this = std::move(updated);
  // Rebuilt from the DID now held, so the device follows a DID that the reply has changed.
  if (!DID.empty()) Device = halvora::Device{DID, Organization};
  return *this;
}

// Isolation and sealing each use one path for both directions: POST turns the state on and DELETE
// turns it off.
base::Expected<void> Sensor::IsolateFromNetwork() {
  if (Organization == nullptr) return kept<void>(noOrganization());
  return kept(RestCall("POST", {SID, "isolation"}).Send(Organization->client()));
}

base::Expected<void> Sensor::RejoinNetwork() {
  if (Organization == nullptr) return kept<void>(noOrganization());
  return kept(RestCall("DELETE", {SID, "isolation"}).Send(Organization->client()));
}

base::Expected<void> Sensor::Seal() {
  if (Organization == nullptr) return kept<void>(noOrganization());
  return kept(RestCall("POST", {SID, "seal"}).Send(Organization->client()));
}

base::Expected<void> Sensor::Unseal() {
  if (Organization == nullptr) return kept<void>(noOrganization());
  return kept(RestCall("DELETE", {SID, "seal"}).Send(Organization->client()));
}

// Deletes the sensor on the platform only; this object keeps its fields.
base::Expected<void> Sensor::Delete() {
  if (Organization == nullptr) return kept<void>(noOrganization());
  return kept(RestCall("DELETE", {SID}).Send(Organization->client()));
}

// Expects {"tags": {sensor id: {tag: array}}}. Every sensor's entry is decoded, not just this
// one's, so a broken entry anywhere fails the call. A "tags" that is missing or no object leaves
// the map empty and ends in the "missing sid tags" error.
base::Expected<std::vector<TagInfo>> Sensor::GetTags() {
  if (Organization == nullptr) return kept<std::vector<TagInfo>>(noOrganization());
  base::Value reply;
  if (auto r = RestCall("GET", {SID, "tags"}).Send(Organization->client(), IntoValue(reply)); !r) {
    return kept<std::vector<TagInfo>>(r.error());
  }
  std::map<std::string, std::map<std::string, TagInfo>> tags;
  if (const base::Value* all = member(reply, "tags"); all != nullptr && all->is_object()) {
    for (const auto& [sid, byTag] : all->get_object()) {
      // A sensor's entry that is no map of tags is a broken reply, not a sensor without tags.
      if (!byTag.is_object()) {
        return kept<std::vector<TagInfo>>(base::Errorf(
            "json: cannot unmarshal {} into map[string]TagInfo", base::ValueTypeName(byTag)));
      }
      // The entry is made before its tags are read, so a sensor listed with no tags is found below
      // and gives an empty list, not the error for a missing sensor.
      auto& entry = tags[std::string(sid)];
      for (const auto& [tag, info] : byTag.get_object()) {
        if (auto r = entry[std::string(tag)].UnmarshalJSON(info); !r) {
          return kept<std::vector<TagInfo>>(r.error());
        }
      }
    }
  }
  auto it = tags.find(SID);
  if (it == tags.end()) {
    return kept<std::vector<TagInfo>>(base::Errorf("missing sid tags: {}", tagsListText(tags)));
  }
  std::vector<TagInfo> out;
  // The order is that of the tag names used as keys, since the inner map is sorted.
  for (auto& [tag, info] : it->second) out.push_back(std::move(info));
  return out;
}

base::Expected<void> Sensor::AddTag(const std::string& tag, base::Duration ttl) {
  if (Organization == nullptr) return kept<void>(noOrganization());
  RestCall call("POST", {SID, "tags"});
  call.Form("tags", tag);
  // A ttl of zero or less is not sent at all. Otherwise whole seconds are sent: 90.5 seconds goes
  // out as "90".
  if (ttl > base::Duration(0)) call.Form("ttl", seconds(ttl));
  return kept(call.Send(Organization->client()));
}

base::Expected<void> Sensor::RemoveTag(const std::string& tag) {
  if (Organization == nullptr) return kept<void>(noOrganization());
  return kept(RestCall("DELETE", {SID, "tags"}).Form("tags", tag).Send(Organization->client()));
}

base::Expected<void> Sensor::Task(const std::string& task,
                                  const std::optional<TaskingOptions>& options) {
  if (Organization == nullptr) return kept<void>(noOrganization());
  RestCall call("POST", {SID});
  call.Form("tasks", task);
  // The sensor's own investigation id is the default, and one given in the options replaces it. A
  // context is appended after a slash, "inv" and "ctx" giving "inv/ctx", but only when there is an
  // id to append it to; a context alone is not sent.
  std::string invID = InvestigationID;
  if (options) {
    if (!options->InvestigationID.empty()) invID = options->InvestigationID;
    if (!invID.empty() && !options->InvestigationContext.empty()) {
      invID += "/" + options->InvestigationContext;
    }
    if (!options->IdempotentKey.empty()) call.IdempotentKey(options->IdempotentKey);
  }
  if (!invID.empty()) call.Form("investigation_id", invID);
  return kept(call.Send(Organization->client()));
}

// A sensor the reply does not mention counts as offline, so false covers both cases; only a failed
// request is an error.
base::Expected<bool> Sensor::IsOnline() {
  if (Organization == nullptr) return noOrganization();
  TRY_ASSIGN(const auto online, Organization->ActiveSensors({SID}));
  auto it = online.find(SID);
  return it != online.end() && it->second;
}

// ---- interactive tasking

base::Expected<std::shared_ptr<FutureResults>> Sensor::startTasking(
    const std::vector<std::string>& tasks, base::Duration ttl, std::string& trackingID) {
  if (Organization == nullptr) return noOrganization();
  // Comes first because replies arrive through the organization's spout, and registerTracking
  // closes the future at once when there is none.
  if (auto r = Organization->MakeInteractive(); !r) {
    return base::Wrapf(r.error(), "failed to make organization interactive: {}");
  }
  TRY_ASSIGN(const std::string uuid, base::NewUUID());
  // The fresh uuid keeps the replies of concurrent requests apart, while the sensor's own
  // investigation id stays readable in front of it. Task() is given the whole text as the id to
  // use, so the prefix is not added twice.
  trackingID = InvestigationID + "/" + uuid;
  auto future = NewFutureResults(*Organization->GetStreamSettings().Clock);
  // Registered before the first task goes out, so that even a very quick reply finds its future.
  Organization->registerTracking(trackingID, future, ttl);
  for (const std::string& task : tasks) {
    TaskingOptions opts;
    opts.InvestigationID = trackingID;
    if (auto r = Task(task, opts); !r) {
      // The future is closed because the caller never receives it. Tasks sent before the failing
      // one are not called back.
      future->Close();
      return base::Wrapf(r.error(), "failed to send task: {}");
    }
  }
  return future;
}

base::Expected<std::shared_ptr<FutureResults>> Sensor::Request(const Tasks& tasks) {
  const std::vector<std::string> list = taskList(tasks);
  std::string trackingID;
  // Returns as soon as the tasks are sent; reading the future is left to the caller. The
  // registration is given 300 seconds.
  return startTasking(list, std::chrono::seconds(300), trackingID);
}

base::Expected<base::Value> Sensor::SimpleRequest(
    const Tasks& tasks, const std::optional<SimpleRequestOptions>& options) {
  // Without options the wait is 30 seconds and ends on the count of responses, not on completion.
  base::Duration timeout = options ? options->Timeout : std::chrono::seconds(30);
  const bool untilCompletion = options && options->UntilCompletion;
  const std::vector<std::string> list = taskList(tasks);
  std::string trackingID;
  // The registration gets 60 seconds more than the wait, 90 by default, so it does not run out
  // while replies are still being read. The addition saturates, so a huge timeout cannot wrap
  // round to a short one.
  TRY_ASSIGN(const std::shared_ptr<FutureResults> future,
             startTasking(list, base::SatAdd(timeout, std::chrono::seconds(60)), trackingID));
  // Closes the future on every way out of the function: a full set of responses, a timeout or an
  // error.
  struct Closer {
    FutureResults& f;
    ~Closer() { f.Close(); }
  } closer{*future};

  // Organization is known to be set here, since startTasking fails when it is null.
  base::Clock& clock = *Organization->GetStreamSettings().Clock;
  HVLogger& log = Organization->Logger();
  // One deadline covers the whole call. Each read waits only for what is left, so messages that
  // are skipped do not extend it: after 10 of 30 seconds the next read waits at most 20.
  const base::Instant deadline = base::SatAdd(clock.Steady(), timeout);
  const size_t n = list.size();
  base::Array responses;
  size_t completions = 0;
  for (;;) {
    const base::Instant now = clock.Steady();
    if (now > deadline) {
      log.Info(fmt::format("[SimpleRequest] Timeout waiting for responses (tracking ID: {})",
                           trackingID));
      return base::Error("timeout waiting for responses");
    }
    auto m = future->GetWithTimeout(deadline - now);
    // Whatever ended the read, the caller sees the same timeout error; the actual cause goes only
    // to the log, with the tracking id to match it.
    if (!m) {
      log.Info(fmt::format("[SimpleRequest] Error getting message: {} (tracking ID: {})",
                           m.error().Text(), trackingID));
      return base::Error("timeout waiting for responses");
    }
    if (!m->is_object()) continue;
    const base::Value* routing = member(*m, "routing");
    if (routing != nullptr && routing->is_object()) {
      // A cloud notification is no answer from the sensor, so it is neither returned nor counted.
      if (textIs(member(*routing, "event_type"), "CLOUD_NOTIFICATION")) continue;
      // When waiting for completion, a "done" message is counted but not returned. With two tasks
      // the loop goes on through any number of responses until the second "done".
      if (untilCompletion && textIs(member(*m, "ERROR_MESSAGE"), "done")) {
        if (++completions >= n) break;
        continue;
      }
    } else if (member(*m, "event") == nullptr) {
      continue;
    }
    responses.push_back(std::move(*m));
    // Without waiting for completion, as many responses as there were tasks is enough, whichever
    // task each of them answers.
    if (!untilCompletion && responses.size() >= n) break;
  }
  // One task gives its first response itself, not wrapped in an array. Several tasks give an
  // array, and so does one task that completed without any response, in which case it is empty.
  if (n == 1 && !responses.empty()) return std::move(responses[0]);
  return base::Value(std::move(responses));
}

// ---- the organization's sensors

Sensor Organization::GetSensor(const std::string& sid) {
  // The ids are filled in before Update(), which needs them to send its request. A sensor is
  // returned even when that fails; LastError then tells why.
  Sensor s;
  s.OID = GetOID();
  s.SID = sid;
  s.Organization = this;
  s.InvestigationID = invID_;
  s.Update();
  return s;
}

std::map<std::string, Sensor> Organization::GetSensors(const std::vector<std::string>& sids) {
  std::map<std::string, Sensor> out;
  // The sensors are fetched one after the other. A failed one still gets its entry, and an id
  // given twice is fetched twice, the later result staying.
  for (const std::string& sid : sids) out.insert_or_assign(sid, GetSensor(sid));
  return out;
}

base::Expected<std::map<std::string, bool>> Organization::ActiveSensors(
    const std::vector<std::string>& sids) {
  RestCall call("POST", {"online", GetOID()});
  // The key "sids" is repeated for each sensor, so one request asks about them all.
  for (const std::string& sid : sids) call.Form("sids", sid);
  return call.Get<std::map<std::string, bool>>(client());
}

base::Expected<std::vector<std::string>> Organization::GetAllTags() {
  return RestCall("GET", {"tags", GetOID()}).Unwrap("tags").Get<std::vector<std::string>>(client());
}

base::Expected<std::map<std::string, std::vector<std::string>>> Organization::GetSensorsWithTag(
    const std::string& tag) {
  // This path is built by hand, so both parts are escaped here, each by its own rule. A part that
  // is refused ends the call before any request is sent.
  TRY_ASSIGN(const std::string oid, net::Segment(GetOID()));
  TRY_ASSIGN(const std::string escaped, tagSegment(tag));
  std::map<std::string, std::vector<std::string>> out;
  TRY(call("GET", "tags/" + oid + "/" + escaped, makeDefaultRequest(Into(out))));
  return out;
}

base::Expected<std::map<std::string, Sensor>> Organization::ListSensors() {
  return ListSensors(ListSensorsOptions{});
}

base::Expected<std::map<std::string, Sensor>> Organization::ListSensors(
    const ListSensorsOptions& options) {
  // Passing the options on means that the limit and the online filter are always sent, even as 0
  // and false; ListSensorsFromSelector passes none and sends neither.
  return listAllSensors(options.Selector, std::optional<ListSensorsOptions>(options));
}

base::Expected<std::map<std::string, Sensor>> Organization::ListSensorsFromSelector(
    const std::string& selector) {
  return listAllSensors(selector, std::nullopt);
}

// Every page, one after the other; a failed page ends the listing and drops what was read.
base::Expected<std::map<std::string, Sensor>> Organization::listAllSensors(
    const std::string& selector, const std::optional<ListSensorsOptions>& options) {
  std::map<std::string, Sensor> out;
  std::string token;
  do {
    RestCall call("GET", {"sensors", GetOID()});
    // Compression is asked for on each request because readPage understands only a compressed
    // payload.
    call.Query("is_compressed", "true").Query("selector", selector);
    if (!token.empty()) call.Query("continuation_token", token);
    if (options) {
      call.Query("limit", std::to_string(options->Limit));
      call.Query("is_online_only", options->OnlineOnly ? "true" : "false");
    }
    TRY_ASSIGN(const rawSensorListPage page, call.Get<rawSensorListPage>(client()));
    TRY(readPage(*this, page, out));
    // An empty token marks the last page. The first request has none to send, which is why the
    // test stands at the end of the loop.
    token = page.ContinuationToken;
  } while (!token.empty());
  return out;
}

// Fetches a single page and leaves the paging to the caller, who passes the returned token back in
// until it comes back empty. Unlike listAllSensors, it sends the limit only when positive and the
// online filter only when set.
base::Expected<SensorListPage> Organization::ListSensorsFromSelectorIteratively(
    const base::Context& ctx, const std::string& selector, const std::string& continuationToken,
    const ListSensorsIterativeOptions& options) {
  RestCall call("GET", {"sensors", GetOID()});
  call.Context(ctx).Query("selector", selector).Query("is_compressed", "true");
  if (!continuationToken.empty()) call.Query("continuation_token", continuationToken);
  if (options.Limit > 0) call.Query("limit", std::to_string(options.Limit));
  if (options.OnlineOnly) call.Query("is_online_only", "true");
  TRY_ASSIGN(const rawSensorListPage page, call.Get<rawSensorListPage>(client()));
  SensorListPage out;
  TRY(readPage(*this, page, out.Sensors));
  out.ContinuationToken = page.ContinuationToken;
  return out;
}

void Organization::registerTracking(const std::string& trackingID,
                                    std::shared_ptr<FutureResults> future, base::Duration ttl) {
  std::shared_ptr<Spout> spout;
  {
    // The pointer is copied under the lock and used after its release, so the spout's own work
    // never runs while spoutMutex_ is held. The copy also keeps the spout alive if spout_ is
    // replaced meanwhile.
    std::lock_guard lk(spoutMutex_);
    spout = spout_;
  }
  if (spout != nullptr) {
    spout->RegisterFutureResults(trackingID, std::move(future), ttl);
  } else {
    future->Close();  // nothing would ever feed it
  }
}

}  // namespace halvora
