#include "net/http_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/strings.h"
#include "net/curl_library.h"
#include "net/proxy.h"
#include "net/tls_detail.h"

namespace net {
namespace {

constexpr int kMaxRedirects = 10;
// A redirect's own body is only kept in case the redirect is returned after all.
constexpr size_t kRedirectBodyLimit = 64 * 1024;

// The loaded library; Do() returns the loading error before any of its calls is made.
const detail::CurlLibrary& curl() { return **detail::Curl(); }

std::string durationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// Connections, DNS answers and TLS sessions shared by every request of one client.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = curl().ShareInit();
    curl().ShareSetopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl().ShareSetopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl().ShareSetopt(handle, CURLSHOPT_USERDATA, this);
    curl().ShareSetopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl().ShareSetopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().ShareSetopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl().ShareCleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[data].unlock();
  }
};

// Wakes a transfer's poll from a context callback; the callback may outlive the transfer.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi != nullptr) curl().MultiWakeup(multi);
  }
  void Detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The fields a hop to another origin may carry: they describe what the client accepts and
// nothing of who it is. Everything else may be a credential (Authorization, Cookie, vendors'
// key headers under any name) and stays with the origin it was meant for.
bool travelsAcrossOrigins(std::string_view name) {
  static constexpr std::string_view kSafe[] = {
      "Accept",        "Accept-Encoding", "Accept-Language",   "User-Agent",
      "Cache-Control", "If-None-Match",   "If-Modified-Since", "Range"};
  return std::any_of(std::begin(kSafe), std::end(kSafe),
                     [&](std::string_view safe) { return base::EqualFold(name, safe); });
}

std::string originText(const Url& u) { return u.Scheme() + "://" + u.HostPort(); }

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request/response exchange (one hop).
struct Transfer {
  const BodyOptions* body = nullptr;
  bool mayFollow = false;  // a 3xx with Location is held back instead of streamed
  HTTPResponse resp;
  bool headDelivered = false;
  bool held = false;  // this response is a redirect held back
  size_t limit = 0;
  std::optional<base::Error> callbackError;
  bool stoppedAtLimit = false;

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {  // a new response (after a 1xx, say) starts afresh
      t->resp.Headers = HeaderList();
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        status = status * 10 + (rest[i] - '0');
      }
      std::string_view reason = rest.substr(std::min(rest.size(), i));
      while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
      t->resp.Status = status;
      t->resp.StatusLine =
          fmt::format("{} {}", status, reason.empty() ? StatusText(status) : reason);
      while (!t->resp.StatusLine.empty() && t->resp.StatusLine.back() == ' ') {
        t->resp.StatusLine.pop_back();
      }
      return size * n;
    }
    // The head goes to the caller as soon as it is complete, so that a caller can time the
    // body from there even when no byte of it ever arrives.
    if (line.empty() && t->resp.Status >= 200) return t->deliverHead() ? size * n : 0;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      t->resp.Headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  // Decides, once, whether this response is a held redirect and hands the head over.
  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    held = holdsBack();
    limit = held ? std::min(body->Limit, kRedirectBodyLimit) : body->Limit;
    if (!held && body->OnResponse) {
      if (auto ok = body->OnResponse(resp); !ok) {
        callbackError = ok.error();
        return false;
      }
    }
    return true;
  }

  bool holdsBack() const {
    return mayFollow && isRedirectStatus(resp.Status) && resp.Headers.Has("Location");
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view piece(data, size * n);
    if (!t->deliverHead()) return 0;
    size_t room = t->limit - std::min(t->limit, t->resp.Body.size());
    if (t->streaming()) room = t->limit;  // streamed bytes are counted in `limit` itself
    bool cut = piece.size() > room;
    if (cut) piece = piece.substr(0, room);
    if (t->streaming()) {
      t->limit -= piece.size();
      if (!piece.empty()) {
        if (auto ok = t->body->OnData(piece); !ok) {
          t->callbackError = ok.error();
          return 0;
        }
      }
    } else {
      t->resp.Body.append(piece);
    }
    if (cut) {
      t->resp.Truncated = true;
      t->stoppedAtLimit = true;
      return 0;  // ends the transfer; reported as success below
    }
    return size * n;
  }

  bool streaming() const { return body->OnData && !held; }

  const BodyReader* reader = nullptr;
  static size_t onRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    auto got = (*t->reader)(buf, size * n);
    if (!got) {
      t->callbackError = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  }
};

CURLcode onSSLContext(CURL*, void* sslctx, void* trust) {
  X509_STORE* store = static_cast<X509_STORE*>(trust);
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

}  // namespace

struct HTTPClient::Shared {
  std::mutex mu;
  // Made by the first request, so that a client that is made but never used (the platform's
  // REST client of a syslog adapter, say) loads no library.
  std::shared_ptr<Share> share;
  std::shared_ptr<Share> Current() {
    std::lock_guard lk(mu);
    if (share == nullptr) share = std::make_shared<Share>();
    return share;
  }
};

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

HTTPClient::~HTTPClient() = default;

void HTTPClient::CloseIdleConnections() {
  std::shared_ptr<Share> old;
  std::lock_guard lk(shared_->mu);
  old = std::move(shared_->share);  // the old cache closes when its last request ends
}

base::Expected<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request) {
  return Do(ctx, request, BodyOptions{});
}

namespace {

struct HopRequest {
  const std::string* method;
  const Url* url;
  const HeaderList* headers;
  const std::string* body;
  bool sendBody;
  const BodyReader* stream;  // null when none
};

struct EasyGuard {
  CURL* easy = curl().EasyInit();
  curl_slist* headers = nullptr;
  ~EasyGuard() {
    curl().EasyCleanup(easy);
    curl().SlistFreeAll(headers);
  }
};

}  // namespace

// One exchange, without following redirects.
static base::Expected<HTTPResponse> exchange(const base::Context& ctx,
                                             const HTTPClientOptions& opts, Share& share,
                                             const HopRequest& req, const BodyOptions& body,
                                             bool mayFollow, base::Instant deadline,
                                             bool clientDeadline, bool& held) {
  for (const auto& [name, value] : *req.headers) {
    if (name.empty() || !validHeaderText(name) || !validHeaderText(value) ||
        name.find(':') != std::string::npos) {
      return base::Error(fmt::format("invalid header field {:?}", name), base::ErrorKind::kInvalid);
    }
  }
  if (!validHeaderText(*req.method) || req.method->empty() ||
      req.method->find(' ') != std::string::npos) {
    return base::Error(fmt::format("invalid method {:?}", *req.method), base::ErrorKind::kInvalid);
  }
  EasyGuard g;
  CURL* e = g.easy;
  Transfer t;
  t.body = &body;
  t.mayFollow = mayFollow;
  t.reader = req.stream;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl().EasySetopt(e, CURLOPT_URL, req.url->String().c_str());
  curl().EasySetopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl().EasySetopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().EasySetopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().EasySetopt(e, CURLOPT_SHARE, share.handle);
  curl().EasySetopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl().EasySetopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().EasySetopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl().EasySetopt(e, CURLOPT_HEADERDATA, &t);
  curl().EasySetopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  curl().EasySetopt(e, CURLOPT_WRITEDATA, &t);
  if (opts.DialTimeout > base::Duration(0)) {
    curl().EasySetopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(opts.DialTimeout).count())));
  }
  std::string proxy;
  if (opts.Proxy == ProxyMode::kEnvironment) {
    TRY_ASSIGN(std::optional<Url> p, ProxyFromEnvironment(*req.url));
    if (p) proxy = p->String();
  }
  curl().EasySetopt(e, CURLOPT_PROXY, proxy.c_str());  // "" turns curl's own lookup off
  curl().EasySetopt(e, CURLOPT_HTTP_VERSION,
                    opts.HTTP11Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // Trust comes from our configuration only; curl's own bundle is not loaded.
  curl().EasySetopt(e, CURLOPT_CAINFO, nullptr);
  curl().EasySetopt(e, CURLOPT_CAPATH, nullptr);
  curl().EasySetopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
  curl().EasySetopt(e, CURLOPT_SSL_CTX_DATA, detail::TrustStore(opts.TLS));
  curl().EasySetopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().EasySetopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

  const std::string& method = *req.method;
  if (method == "HEAD") {
    curl().EasySetopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.stream != nullptr) {
    curl().EasySetopt(e, CURLOPT_UPLOAD, 1L);
    curl().EasySetopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl().EasySetopt(e, CURLOPT_READDATA, &t);
    curl().EasySetopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    if (method != "PUT") curl().EasySetopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.sendBody) {
    curl().EasySetopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl().EasySetopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (method != "POST") curl().EasySetopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl().EasySetopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool ownEncoding = req.headers->Has("Accept-Encoding");
  if (ownEncoding) {
    curl().EasySetopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    curl().EasySetopt(e, CURLOPT_ACCEPT_ENCODING, "");
  }
  for (const auto& [name, value] : *req.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    g.headers = curl().SlistAppend(g.headers, line.c_str());
  }
  // curl adds these by itself; a header list entry without a value removes one.
  if (!req.headers->Has("Expect")) g.headers = curl().SlistAppend(g.headers, "Expect:");
  if (!req.headers->Has("Content-Type")) g.headers = curl().SlistAppend(g.headers, "Content-Type:");
  curl().EasySetopt(e, CURLOPT_HTTPHEADER, g.headers);

  CURLM* multi = curl().MultiInit();
  curl().MultiAddHandle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  base::Subscription sub = ctx.OnDone([waker] { waker->Wake(); });

  CURLcode result = CURLE_OK;
  bool timedOut = false, ended = false;
  for (;;) {
    int running = 0;
    curl().MultiPerform(multi, &running);
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl().MultiInfoRead(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx.Done()) {
      ended = true;
      break;
    }
    base::Instant now = ctx.GetClock().Steady();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    curl().MultiPoll(multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait, 1, 1000)),
                     nullptr);
  }
  waker->Detach();
  sub.Reset();
  curl().MultiRemoveHandle(multi, e);
  curl().MultiCleanup(multi);

  std::string where = fmt::format("{} {}", method, req.url->Redacted());
  if (!timedOut && !ended && result == CURLE_OK) {
    // fall through to success
  } else if (timedOut && clientDeadline) {
    return base::Error(
        fmt::format("{}: request timed out after {}", where, durationText(opts.Timeout)),
        base::ErrorKind::kTimeout);
  } else if (ended || timedOut) {
    base::Error cause = ctx.Err().value_or(base::Error(base::ErrDeadlineExceeded));
    return base::Wrap(cause, fmt::format("{}: {}", where, cause.Text()));
  } else if (t.callbackError) {
    return *t.callbackError;
  } else if (!(result == CURLE_WRITE_ERROR && t.stoppedAtLimit)) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl().EasyStrerror(result);
    base::ErrorKind kind = base::ErrorKind::kOther;
    if (result == CURLE_PEER_FAILED_VERIFICATION) kind = base::ErrorKind::kCertificate;
    if (result == CURLE_OPERATION_TIMEDOUT) kind = base::ErrorKind::kTimeout;
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
      kind = base::ErrorKind::kInvalid;
    }
    TransportStep step = TransportStep::kOther;
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        step = TransportStep::kLookup;
        break;
      case CURLE_COULDNT_CONNECT:
        step = TransportStep::kConnect;
        break;
      case CURLE_SSL_CONNECT_ERROR:
        step = TransportStep::kTLSHandshake;
        break;
      case CURLE_SEND_ERROR:
        step = TransportStep::kSend;
        break;
      case CURLE_RECV_ERROR:
        step = TransportStep::kReceive;
        break;
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        step = TransportStep::kClosedEarly;
        break;
      default:
        break;
    }
    return base::Error(fmt::format("{}: {}", where, text), kind)
        .WithDetail(std::make_shared<TransportFailure>(step));
  }
  if (!t.headDelivered) {  // no body at all: decide here what onData would have
    t.headDelivered = true;
    t.held = t.holdsBack();
    if (!t.held && body.OnResponse) TRY(body.OnResponse(t.resp));
  }
  if (!ownEncoding && t.resp.Headers.Has("Content-Encoding")) {
    // The body was decoded, so these describe bytes the caller never sees.
    t.resp.Headers.Del("Content-Encoding");
    t.resp.Headers.Del("Content-Length");
  }
  held = t.held;
  t.resp.URL = req.url->String();
  return std::move(t.resp);
}

base::Expected<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request,
                                            const BodyOptions& body) {
  if (const auto& lib = detail::Curl(); !lib) return lib.error();
  TRY_ASSIGN(const Url first, Url::Parse(request.URL));
  if (first.Scheme() != "http" && first.Scheme() != "https") {
    return base::Error(fmt::format("unsupported URL scheme {:?}", first.Scheme()),
                       base::ErrorKind::kInvalid);
  }
  base::Instant deadline = base::kForever;
  if (auto d = ctx.Deadline()) deadline = *d;
  bool clientDeadline = false;
  if (options_.Timeout > base::Duration(0)) {
    base::Instant own = base::SatAdd(ctx.GetClock().Steady(), options_.Timeout);
    if (own < deadline) {
      deadline = own;
      clientDeadline = true;
    }
  }
  std::shared_ptr<Share> share = shared_->Current();
  bool mayFollow = options_.Redirects != RedirectMode::kReturn;

  std::string method = request.Method;
  Url url = first;
  HeaderList headers = request.Headers;
  bool streamBody = static_cast<bool>(request.BodyStream);
  bool sendBody = !streamBody && (!request.Body.empty() || request.SendEmptyBody);
  bool bodyDropped = false;
  static const std::string kNoBody;

  for (int hops = 0;; ++hops) {
    HopRequest hop{&method,  &url,
                   &headers, bodyDropped ? &kNoBody : &request.Body,
                   sendBody, streamBody ? &request.BodyStream : nullptr};
    bool held = false;
    TRY_ASSIGN(HTTPResponse resp, exchange(ctx, options_, *share, hop, body, mayFollow, deadline,
                                           clientDeadline, held));
    auto deliver = [&](HTTPResponse r) -> base::Expected<HTTPResponse> {
      if (held && body.OnResponse) TRY(body.OnResponse(r));
      if (held && body.OnData) {
        if (!r.Body.empty()) TRY(body.OnData(r.Body));
        r.Body.clear();
      }
      return r;
    };
    if (!held) return resp;
    auto next = url.Resolve(*resp.Headers.Get("Location"));
    if (!next)
      return base::Wrapf(next.error(), "{} {}: bad redirect location: {}", method, url.Redacted());
    if (next->Scheme() != "http" && next->Scheme() != "https") {
      return base::Error(fmt::format("{} {}: redirect to unsupported scheme {:?}", method,
                                     url.Redacted(), next->Scheme()),
                         base::ErrorKind::kInvalid);
    }
    if (hops + 1 > kMaxRedirects) {
      return base::Errorf("{} {}: stopped after {} redirects", method, first.Redacted(),
                          kMaxRedirects);
    }
    const bool leaves = !SameOrigin(first, *next);
    if (leaves && options_.Redirects == RedirectMode::kVet) {
      return base::Wrap(base::Error(ErrCrossOriginRedirect),
                        fmt::format("{} {}: redirect to another origin ({}) refused", method,
                                    url.Redacted(), originText(*next)));
    }
    if (!leaves && options_.Redirects == RedirectMode::kVet && options_.VetRedirect) {
      TRY_ASSIGN(bool follow, options_.VetRedirect(url, *next, hops + 1));
      if (!follow) return deliver(std::move(resp));
    }
    int s = resp.Status;
    if ((s == 301 || s == 302 || s == 303) && method != "GET" && method != "HEAD") {
      if (!options_.RedirectsBecomeGet) return deliver(std::move(resp));
      method = "GET";
      sendBody = false;
      streamBody = false;
      bodyDropped = true;
      headers.Del("Content-Type");
      headers.Del("Content-Length");
    }
    if (streamBody) {  // what the reader gave has gone with the first request
      return base::Error(fmt::format("{} {}: redirect would send the streamed body again; not "
                                     "followed",
                                     method, url.Redacted()),
                         base::ErrorKind::kInvalid);
    }
    if (leaves) {
      // A form or JSON body is where token requests carry their secrets.
      if (sendBody && !request.Body.empty()) {
        return base::Wrap(base::Error(ErrCrossOriginRedirect),
                          fmt::format("{} {}: redirect to another origin ({}) would resend the "
                                      "request body; not followed",
                                      method, url.Redacted(), originText(*next)));
      }
      HeaderList kept;
      for (const auto& [name, value] : headers) {
        if (travelsAcrossOrigins(name)) kept.Add(name, value);
      }
      headers = std::move(kept);
    }
    url = std::move(*next);
  }
}

}  // namespace net
