// Artifact upload in parts, the collection rules of the "logging" service, and exports.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/compress.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "lib/halvora/artifacts.h"
#include "lib/halvora/client.h"
#include "lib/halvora/http_transport.h"
#include "lib/halvora/organization.h"
#include "net/http_headers.h"
#include "net/url.h"

namespace halvora {

namespace {

// Parts of one upload in flight: at most kArtifactPartsInFlight at once, the first error
// kept. Every part is joined before the group goes away, so nothing outlives the upload.
class PartGroup {
 public:
  // Joins on every early return, which lets parts hold references to locals declared before the
  // group. After Wait the list is empty, so no thread is joined twice.
  ~PartGroup() {
    for (std::thread& t : threads_) t.join();
  }

  // Blocks the caller while kArtifactPartsInFlight parts are running, which also bounds how many
  // part buffers are held in memory. Run, Wait and the destructor belong to one thread, because
  // threads_ is changed and walked without a common lock.
  void Run(std::function<base::Expected<void>()> part) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return running_ < kArtifactPartsInFlight; });
    ++running_;
    threads_.emplace_back([this, part = std::move(part)] {
      base::Expected<void> r = part();
      std::lock_guard<std::mutex> lk(mu_);
      // Later errors are dropped; the one kept is the first to finish, which need not be the part
      // with the lowest number.
      if (!r && !firstErr_) firstErr_ = r.error();
      --running_;
      room_.notify_all();
    });
  }

  bool Failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return firstErr_.has_value();
  }

  // Waits for every part started; gives the first error.
  base::Expected<void> Wait() {
    // Joins without holding mu_, since each part needs that mutex to record its result; holding it
    // here would deadlock.
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (firstErr_) return *firstErr_;
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  size_t running_ = 0;
  std::optional<base::Error> firstErr_;
  std::vector<std::thread> threads_;
};

// Reads until the buffer is full or the data ends, so that parts are whole whatever the
// reader's pace.
base::Expected<size_t> fill(const ArtifactReader& data, std::string& buf) {
  // A read of 0 bytes means the end of the data, while a short read only means to ask again. With
  // a buffer of 10 and reads of 4, 4 and 2 the result is 10; with reads of 4 and 0 it is 4.
  size_t n = 0;
  while (n < buf.size()) {
    TRY_ASSIGN(const size_t got, data(buf.data() + n, buf.size() - n));
    if (got == 0) break;
    n += got;
  }
  return n;
}

base::Error moreThanExpected(uint64_t total, uint64_t size) {
  return base::Errorf("got more data ({} bytes) than expected ({} bytes)", total, size);
}

// A refused part reports at most this much of the answer.
constexpr size_t kRefusalBodyLimit = 1024;

// Only status 200 counts as accepted; any other, 2xx included, becomes an error that carries the
// status. Parts call this from several threads with the same http object.
base::Expected<void> postPart(HttpTransport& http, const std::string& endpoint,
                              const HeaderList& headers, const std::string& body) {
  TRY_ASSIGN(const HttpAnswer answer,
             http.Do(base::Context(), "POST", endpoint, headers, &body, kRefusalBodyLimit));
  if (answer.Status == 200) return {};
  return base::Errorf("failed to POST artifact, http status: {} ({})", answer.Status,
                      std::string_view(answer.Body).substr(0, kRefusalBodyLimit))
      .WithStatus(answer.Status);
}

// The absolute, lexically cleaned form of a path, without a trailing separator.
std::string absolutePath(const std::string& path) {
  // Purely lexical apart from the current directory: links are not followed. "/tmp/a/../logs/"
  // becomes "/tmp/logs", while the root keeps its slash because it has no relative part. If the
  // absolute form cannot be found, the path is returned as given.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs.string();
}

}  // namespace

// Reads the data on the calling thread only, so a reader needs no locking, and sends the parts
// from worker threads. The size given is a promise: more or less data than that is an error.
base::Expected<void> Organization::UploadArtifact(const ArtifactReader& data, uint64_t size,
                                                  const std::string& hint,
                                                  const std::string& source, uint64_t retentionDays,
                                                  const std::string& payloadID,
                                                  const std::string& artifactPath,
                                                  const std::string& ingestionKey) {
  HeaderList common = {{"hv-source", source}, {"hv-hint", hint}};
  std::string id = payloadID;
  // The id is settled once, before the loop, so that every part of the upload carries the same
  // one.
  if (id.empty()) {
    TRY_ASSIGN(id, base::NewUUID());
  }
  common.emplace_back("hv-payload-id", id);
  if (!artifactPath.empty()) {
    // Base64 lets a path with any characters travel in a header value.
    common.emplace_back("hv-path", base::Base64Encode(absolutePath(artifactPath)));
  }
  common.emplace_back("hv-retention-days", std::to_string(retentionDays));

  auto urls = GetURLsWithContext(base::Context());
  if (!urls) return base::Errorf("failed resolving org URLs: {}", urls.error());
  const auto it = urls->find("artifacts");
  if (it == urls->end() || it->second.empty()) {
    return base::Error("artifacts URL not found in org URLs");
  }
  std::string endpoint = it->second;
  // The address may come as a bare host, which gets https; one that already names a scheme keeps
  // it.
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  endpoint += "/ingest";

  common.emplace_back("Content-Type", "application/octet-stream");
  common.emplace_back("Authorization", net::BasicCredentials(GetOID(), ingestionKey));

  TRY_ASSIGN(std::unique_ptr<HttpTransport> http,
             HttpTransport::New(HttpTransport::Settings{.ProxyFromEnvironment = true}));
  // Declared after http and before group, so on return the parts are joined first, then idle
  // connections are closed, and http goes last. Changing the order of these declarations would
  // break that.
  struct CloseIdle {
    HttpTransport& h;
    ~CloseIdle() { h.CloseIdleConnections(); }
  } closeIdle{*http};

  // Data of exactly one part size still goes as a single request without an hv-part header. With a
  // part size P and 2P + 10 bytes, the parts are marked "0", "1" and "done", the last holding 10
  // bytes.
  const bool multipart = size > kArtifactPartSize;
  PartGroup group;
  uint64_t total = 0;
  for (size_t i = 0;; ++i) {
    std::string part(kArtifactPartSize, '\0');
    TRY_ASSIGN(const size_t n, fill(data, part));
    // Reached when the data ends before size bytes were seen, or when size is 0, in which case
    // nothing is posted. An error from a part is reported ahead of the shortfall.
    if (n == 0) {
      TRY(group.Wait());
      if (total < size) {
        return base::Errorf("got less data ({} bytes) than expected ({} bytes)", total, size);
      }
      return {};
    }
    part.resize(n);
    total += n;
    // Parts already started are still joined by the group's destructor before this error reaches
    // the caller.
    if (total > size) return moreThanExpected(total, size);

    HeaderList headers = common;
    if (total == size) {
      // The closing part: make sure nothing follows, then send it alone after the rest. A part
      // that came back short has already met the end of the data.
      if (n == kArtifactPartSize) {
        std::string probe(kArtifactPartSize, '\0');
        // One read is enough, as any byte at all is too many. The total in the error therefore
        // counts only what has been read so far, not the full length of the data.
        TRY_ASSIGN(const size_t extra, data(probe.data(), probe.size()));
        if (extra != 0) return moreThanExpected(total + extra, size);
      }
      // The "done" part goes out only after all the others were accepted; if one failed, its error
      // is returned and the closing part is not sent.
      TRY(group.Wait());
      if (multipart) headers.emplace_back("hv-part", "done");
      return postPart(*http, endpoint, headers, part);
    }
    if (multipart) headers.emplace_back("hv-part", std::to_string(i));
    // A failed part fails the upload: reading on would only send what cannot complete.
    if (group.Failed()) return group.Wait();
    // The headers and the part are moved into the task, as the loop makes new ones each round;
    // http and endpoint are shared by reference and outlive the group.
    group.Run([&http, &endpoint, headers = std::move(headers), part = std::move(part)] {
      return postPart(*http, endpoint, headers, part);
    });
  }
}

base::Expected<void> Organization::CreateArtifactFromBytes(
    const std::string& source, std::string_view bytes, const std::string& hint,
    uint64_t retentionDays, const std::string& payloadID, const std::string& ingestionKey) {
  size_t offset = 0;
  // Hands out the bytes in order and then gives 0, the end mark UploadArtifact looks for. Ten
  // bytes read with a max of 4 come as 4, 4, 2, 0.
  ArtifactReader reader = [&](char* buf, size_t max) -> base::Expected<size_t> {
    const size_t n = std::min(max, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, buf);
    offset += n;
    return n;
  };
  return UploadArtifact(reader, bytes.size(), hint, source, retentionDays, payloadID, "",
                        ingestionKey);
}

// Takes payloadID before retentionDays, the reverse of CreateArtifactFromBytes.
base::Expected<void> Organization::CreateArtifactFromFile(
    const std::string& source, const std::string& path, const std::string& hint,
    const std::string& payloadID, uint64_t retentionDays, const std::string& ingestionKey) {
  std::error_code ec;
  // The size is read before the upload starts, so a file that grows or shrinks meanwhile fails the
  // size check in UploadArtifact.
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return base::Errorf("stat {}: {}", path, ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: cannot read the file", path);
  ArtifactReader reader = [&](char* buf, size_t max) -> base::Expected<size_t> {
    in.read(buf, static_cast<std::streamsize>(max));
    // The last read usually sets the stream's fail and eof bits because it got less than max. That
    // is not an error, so only bad() is tested, and gcount gives the bytes that did arrive, 0 once
    // the end is passed.
    if (in.bad()) return base::Errorf("read {}: failed", path);
    return static_cast<size_t>(in.gcount());
  };
  return UploadArtifact(reader, size, hint, source, retentionDays, payloadID, path, ingestionKey);
}

base::Expected<std::map<std::string, ArtifactRule>> Organization::ArtifactsRules() {
  Dict req;
  req["action"] = "list_rules";
  std::map<std::string, ArtifactRule> rules;
  if (auto r = ServiceRequest(Into(rules), "logging", req, false); !r) {
    return std::move(r).error();
  }
  return rules;
}

base::Expected<void> Organization::ArtifactRuleAdd(const std::string& ruleName,
                                                   const ArtifactRule& rule) {
  // The rule's nested Filters are flattened: tags and platforms are sent beside the other members.
  Dict req;
  req["action"] = "add_rule";
  req["name"] = ruleName;
  req["patterns"] = base::ToValue(rule.Patterns);
  req["is_delete_after"] = rule.IsDeleteAfter;
  req["is_ignore_cert"] = rule.IsIgnoreCert;
  req["days_retention"] = rule.DaysRetention;
  req["tags"] = base::ToValue(rule.Filters.Tags);
  req["platforms"] = base::ToValue(rule.Filters.Platforms);
  // The reply needs somewhere to be decoded but is not used; only success or the error reaches the
  // caller.
  Dict answer;
  return ServiceRequest(Into(answer), "logging", req, false);
}

base::Expected<void> Organization::ArtifactRuleDelete(const std::string& ruleName) {
  Dict req;
  req["action"] = "remove_rule";
  req["name"] = ruleName;
  Dict answer;
  return ServiceRequest(Into(answer), "logging", req, false);
}

namespace {

// A context that ends at a wall-clock deadline.
base::Context untilDeadline(const base::Context& ctx, base::SysTime deadline) {
  // Moves the wall-clock time onto the steady clock: with 30 seconds left and a steady reading of
  // 1000 s, the context ends at 1030 s, and later changes to the wall clock do not shift it. A
  // deadline already past gives a context that has ended. SatAdd stops at the limit instead of
  // wrapping for a far-off deadline.
  base::Clock& clock = ctx.GetClock();
  return ctx.WithDeadline(base::SatAdd(clock.Steady(), deadline - clock.Now()));
}

base::Expected<std::string> decodePayload(const std::string& payload) {
  TRY_ASSIGN(const std::string gz, base::Base64Decode(payload));
  // An export is a whole artifact; no limit beyond what memory allows.
  return base::GzipDecompress(gz, std::numeric_limits<size_t>::max());
}

}  // namespace

// Asks for the export. The answer holds either the data itself in Payload or, when that is empty,
// an address in Export to fetch it from; callers test Payload first. Without a form the request is
// sent with no URL values.
base::Expected<artifactExportResp> Organization::requestExport(const std::string& artifactID,
                                                               std::optional<URLValues> form) {
  TRY_ASSIGN(const std::string path,
             net::JoinSegments({"insight", GetOID(), "artifacts", "originals", artifactID}));
  artifactExportResp resp;
  restRequest req = makeDefaultRequest(Into(resp));
  if (form) req = req.withURLValues(std::move(*form));
  TRY(call("POST", path, std::move(req)));
  return resp;
}

base::Expected<std::string> Organization::ExportArtifact(const std::string& artifactID,
                                                         base::SysTime deadline) {
  TRY_ASSIGN(const artifactExportResp resp, requestExport(artifactID, std::nullopt));
  // Embedded data is returned even if the deadline has passed, as no waiting is needed.
  if (!resp.Payload.empty()) return decodePayload(resp.Payload);

  TRY_ASSIGN(std::unique_ptr<HttpTransport> http,
             HttpTransport::New(HttpTransport::Settings{.ProxyFromEnvironment = true}));
  const base::Context ctx = untilDeadline(base::Context(), deadline);
  while (!ctx.Done()) {
    // Each try gets at most 30 seconds, so one stalled request cannot use up a longer deadline. A
    // transport error, that timeout included, ends the export without another try.
    TRY_ASSIGN(const HttpAnswer answer, http->Do(ctx.WithTimeout(std::chrono::seconds(30)), "GET",
                                                 resp.Export, {}, nullptr));
    if (answer.Status == 200) return answer.Body;
    // 404 means the export is not there yet and is asked for again after 5 seconds; any other
    // status is final.
    if (answer.Status != 404) {
      return base::Errorf("unexpected status getting data ({}): {}", answer.Status, answer.Body)
          .WithStatus(answer.Status);
    }
    // Returns the context's error if the deadline falls within the pause.
    TRY(ctx.Sleep(std::chrono::seconds(5)));
  }
  return *ctx.Err();
}

namespace {

// The object an export address names: its path after the bucket's segment.
base::Expected<std::string> exportObjectName(const std::string& address) {
  auto url = net::Url::Parse(address);
  if (!url) return base::Errorf("failed to parse export URL: {}", url.error());
  std::string_view path = url->Path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const size_t slash = path.find('/');
  // "/bucket/dir/file" gives "dir/file", since only the first slash splits. "/bucket" and
  // "/bucket/" name no object and are refused; npos is tested first because adding 1 to it would
  // wrap to 0.
  if (slash == std::string_view::npos || slash + 1 == path.size()) {
    return base::Errorf("export URL names no object: {}", url->Redacted());
  }
  return std::string(path.substr(slash + 1));
}

// Reads the exported object once it exists; the deadline ends the wait with an error.
base::Expected<std::string> awaitObject(const base::Context& parent, base::SysTime deadline,
                                        ArtifactStorage& storage, const std::string& bucket,
                                        const std::string& object) {
  const base::Context ctx = untilDeadline(parent, deadline);
  while (!ctx.Done()) {
    auto got = storage.ReadObject(ctx, bucket, object);
    if (got) return got;
    // Only a missing object is waited for. On other errors the context is looked at first, so a
    // read cut off by the deadline is reported as the deadline and not as a storage failure.
    if (!got.error().Is(ErrObjectNotExist)) {
      if (auto err = ctx.Err()) return *err;
      return base::Errorf("failed to get object reader: {}", got.error());
    }
    TRY(ctx.Sleep(std::chrono::seconds(5)));
  }
  return *ctx.Err();
}

}  // namespace

// Has the service write the export to the caller's bucket, then waits for the object and returns
// its content. Small or not, an export embedded in the answer is decoded directly and the bucket
// is not read.
base::Expected<std::string> Organization::ExportArtifactThroughGCS(
    const base::Context& ctx, const std::string& artifactID, base::SysTime deadline,
    ArtifactStorage& storage, const std::string& bucket, const std::string& serviceCredentials) {
  TRY_ASSIGN(const artifactExportResp resp,
             requestExport(artifactID, URLValues{{"dest_bucket", {bucket}},
                                                 {"svc_creds", {serviceCredentials}}}));
  if (!resp.Payload.empty()) return decodePayload(resp.Payload);
  TRY_ASSIGN(const std::string object, exportObjectName(resp.Export));
  return awaitObject(ctx, deadline, storage, bucket, object);
}

base::Expected<std::string> Organization::ExportArtifactToGCS(
    const base::Context& ctx, const std::string& artifactID, base::SysTime deadline,
    ArtifactStorage& storage, const std::string& bucket, const std::string& serviceCredentials) {
  TRY_ASSIGN(const artifactExportResp resp,
             requestExport(artifactID, URLValues{{"dest_bucket", {bucket}},
                                                 {"svc_creds", {serviceCredentials}}}));
  // The caller expects an object name, and embedded data has none, so this case is an error here
  // and not in ExportArtifactThroughGCS.
  if (!resp.Payload.empty()) return base::Error("payload is embedded in the response, not in GCS");
  TRY_ASSIGN(const std::string object, exportObjectName(resp.Export));
  // Waits by reading the whole object and dropping the content; the name is returned only once
  // that read has succeeded.
  TRY(awaitObject(ctx, deadline, storage, bucket, object));
  return object;
}

}  // namespace halvora
