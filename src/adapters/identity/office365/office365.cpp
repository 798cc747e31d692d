// The adapter's configuration, its construction with the subscription starts, and Close.
#include "adapters/identity/office365/office365_adapter.h"
#include "base/strings.h"
#include "support/mscloud/clouds.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_o365 {
namespace {

constexpr std::string_view kDefaultContentTypes =
    "Audit.AzureActiveDirectory,Audit.Exchange,Audit.SharePoint,Audit.General,DLP.All";

bool isURLEndpoint(std::string_view e) {
  return e.starts_with("https://") || e.starts_with("http://");
}

// The endpoint table as its key:value pairs in key order.
std::string endpointTable() {
  std::string out = "map[";
  for (size_t i = 0; i < mscloud::kClouds.size(); ++i) {
    out += (i ? " " : "") + std::string(mscloud::kClouds[i].Key) + ":" +
           std::string(mscloud::kClouds[i].ManagementRoot);
  }
  return out + "]";
}

// Zero and negative both count as unset, so a caller cannot switch a limit off by passing 0.
void defaultTo(base::Duration& d, base::Duration value) {
  if (d <= base::Duration(0)) d = value;
}

}  // namespace

// Stops at the first problem: client options, then the required texts in table order, then the
// endpoint, which must be an http(s) URL or a known cloud key.
base::Expected<void> Office365Config::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  const std::pair<const std::string*, const char*> required[] = {
      {&Domain, "missing domain"},
      {&TenantID, "missing tenant_id"},
      {&PublisherID, "missing publisher_id"},
      {&ClientID, "missing client_id"},
      {&ClientSecret, "missing client_secret"},
      {&Endpoint, "missing endpoint"}};
  for (const auto& [value, text] : required) {
    if (value->empty()) return base::Error(text, base::ErrorKind::kInvalid);
  }
  if (!isURLEndpoint(Endpoint) && !mscloud::FindCloud(Endpoint)) {
    return base::Errorf("invalid endpoint, not https or in {}", endpointTable());
  }
  return {};
}

// Members are initialised in declaration order: conf_ is filled before clock_ reads it, and clock_
// is bound before doStop_ and stopCtx_ take it. The adapter keeps only a reference, so the clock
// must outlive it.
Office365Adapter::Office365Adapter(Office365Config conf)
    : conf_(std::move(conf)),
      clock_(conf_.Clock ? *conf_.Clock : base::Clock::Real()),
      doStop_(clock_),
      stopCtx_(base::Context(clock_)) {}

// The feeds use this object's members, so they must end before those are destroyed; destroying a
// joinable std::thread would also terminate the program. After Close the joins find nothing to do.
Office365Adapter::~Office365Adapter() {
  doStop_.Set();
  stopCtx_.Cancel();
  for (std::thread& t : feeds_) {
    if (t.joinable()) t.join();
  }
}

void Office365Adapter::debug(const std::string& text) const {
  utils::Logger(conf_.ClientOptions).Debug(text);
}
void Office365Adapter::warn(const std::string& text) const {
  utils::Logger(conf_.ClientOptions).Warn(text);
}
void Office365Adapter::error(const base::Error& err) const {
  utils::Logger(conf_.ClientOptions).Error(err);
}

// The token request: version 2 with a scope in the US government clouds, version 1 with a
// resource elsewhere (and for a URL endpoint).
void Office365Adapter::updateBearerToken() {
  const mscloud::Cloud& commercial = *mscloud::FindCloud("enterprise");
  // Null for a "custom" endpoint. It is dereferenced only under the government keys, which New
  // copies from a cloud it found.
  const mscloud::Cloud* cloud = mscloud::FindCloud(endpointType_);
  net::ClientCredentials creds;
  creds.ClientID = conf_.ClientID;
  creds.ClientSecret = conf_.ClientSecret;
  const bool v2 = endpointType_ == "gcc-high-gov" || endpointType_ == "dod-gov";
  if (v2) {
    creds.TokenURL = std::string(cloud->LoginEndpoint) + conf_.TenantID + "/oauth2/v2.0/token";
    creds.Scopes = {std::string(cloud->ManagementAudience) + "/.default"};
  } else {
    // Only "gcc-gov" uses its own version 1 entry; "enterprise" and "custom" both take the
    // commercial one. This form puts the domain in the path where version 2 puts the tenant id.
    const mscloud::Cloud& v1 = endpointType_ == "gcc-gov" ? *cloud : commercial;
    creds.TokenURL = std::string(v1.LoginEndpoint) + conf_.Domain + "/oauth2/token?api-version=1.0";
    creds.Params = {{"resource", std::string(v1.ManagementAudience)}};
  }
  // Replaces the URL only; the scope or resource chosen above still applies.
  if (!conf_.TokenURL.empty()) creds.TokenURL = conf_.TokenURL;
  transport_ = std::make_unique<mscloud::ClientCredentialsTransport>(
      std::move(creds), std::string(commercial.ManagementAudience),
      std::string(mscloud::FindCloud("gcc-gov")->ManagementHost), endpointType_ == "gcc-gov",
      conf_.MaxRetryAfter, [this] {
        warn(
            "office365 GCC authentication failed before the first successful feed request; "
            "retrying with the commercial audience");
      });
}

base::Expected<std::pair<std::unique_ptr<Office365Adapter>, std::shared_ptr<base::Signal>>>
Office365Adapter::New(const base::Context& ctx, std::unique_ptr<utils::ReceiptSink> sink,
                      Office365Config conf) {
  // Applies only when New would have to make the client itself; a caller that passes a sink may
  // use the mode.
  if (!sink && conf.ClientOptions.TestSinkMode) {
    return base::Error(
        "office365: TestSinkMode is unsupported because delivery confirmation requires VRX "
        "receipts");
  }
  // A blob must be looked up before fetching and added only after shipping, which needs a check
  // that does not add.
  if (conf.Deduper && !std::dynamic_pointer_cast<utils::CheckingDeduper>(conf.Deduper)) {
    return base::Error(
        "office365: Deduper must implement utils.CheckingDeduper (utils.BatchDeduper is also "
        "supported)");
  }
  defaultTo(conf.PollInterval, std::chrono::seconds(300));
  defaultTo(conf.RetryBaseDelay, std::chrono::seconds(1));
  defaultTo(conf.RetryMaxDelay, std::chrono::seconds(300));
  defaultTo(conf.MaxRetryAfter, std::chrono::seconds(900));
  defaultTo(conf.FailureEscalation, std::chrono::minutes(30));
  defaultTo(conf.ContentRetryLimit, std::chrono::minutes(10));
  // Polls, back-off and confirmation waits all run on the clock of the context it starts in.
  if (!conf.Clock) conf.Clock = &ctx.GetClock();
  // The clock is settled before the local de-duplicator is made, so that both run on the same
  // time.
  base::Clock& clock = *conf.Clock;
  if (!conf.Deduper) {
    TRY_ASSIGN(conf.Deduper,
               utils::NewLocalDeduper(std::chrono::hours(1), std::chrono::hours(24), clock));
  }
  std::unique_ptr<Office365Adapter> a(new Office365Adapter(std::move(conf)));
  Office365Config& c = a->conf_;
  // Both pointers share one object. batcher_ stays null for a plain CheckingDeduper, and
  // processPage then checks blob by blob.
  a->batcher_ = std::dynamic_pointer_cast<utils::BatchDeduper>(c.Deduper);
  a->checker_ = std::dynamic_pointer_cast<utils::CheckingDeduper>(c.Deduper);
  if (isURLEndpoint(c.Endpoint)) {
    // Used as given: the tenant id is appended directly, so the URL must end in a slash.
    a->endpoint_ = c.Endpoint;
    a->endpointType_ = "custom";
  } else if (const mscloud::Cloud* cloud = mscloud::FindCloud(c.Endpoint)) {
    a->endpoint_ = std::string(cloud->ManagementRoot);
    a->endpointType_ = cloud->Key;
  } else {
    return base::Errorf("not a valid api endpoint: {}", c.Endpoint);
  }
  if (sink) {
    a->vrxClient_ = std::move(sink);
  } else {
    TRY_ASSIGN(a->vrxClient_, utils::NewClient(ctx, c.ClientOptions));
  }
  net::HTTPClientOptions http;
  http.Timeout = std::chrono::seconds(120);
  http.DialTimeout = std::chrono::seconds(10);
  // A blob's redirect off the origin asked is refused as a listed contentUri on another origin
  // is: what it pointed to is not the tenant's audit data.
  http.Redirects = net::RedirectMode::kVet;
  a->httpClient_ = std::make_unique<net::HTTPClient>(http);

  // Must come after endpointType_ is set, which picks the token request, and before the
  // subscription starts below, which need the transport.
  a->updateBearerToken();
  a->chStopped_ = base::Signal::Make();

  if (c.ContentTypes.empty()) c.ContentTypes = kDefaultContentTypes;
  std::vector<std::string> feeds;
  for (std::string_view entry : base::Split(c.ContentTypes, ",")) {
    entry = base::TrimSpace(entry);
    // Blank entries are skipped: "Audit.Exchange, ,DLP.All" gives two feeds.
    if (entry.empty()) continue;
    const std::string type(entry);
    a->debug("starting to fetch " + type + " events");
    const std::string start = a->endpoint_ + c.TenantID +
                              "/activity/feed/subscriptions/start?contentType=" + type +
                              "&PublisherIdentifier=" + c.PublisherID;
    // All subscriptions are started before any feed thread runs, so one failure can close the
    // adapter and return with no feed to stop.
    if (base::Expected<void> ok = a->makeOneRegistrationRequest(start); !ok) {
      base::Error cause = std::move(ok).error();
      const std::string text =
          fmt::format("failed to register subscription to {}: {}", start, cause.Text());
      base::Error err = base::Wrap(std::move(cause), text);
      a->error(err);
      (void)a->Close();
      return err;
    }
    feeds.push_back(a->endpoint_ + c.TenantID +
                    "/activity/feed/subscriptions/content?contentType=" + type +
                    "&PublisherIdentifier=" + c.PublisherID);
  }
  // Reached when the list holds only commas and blanks; an empty one took the defaults above.
  if (feeds.empty()) {
    (void)a->Close();
    return base::Error("no content types specified");
  }
  // Set to the full count before the first thread starts. Counting up in the loop could let a
  // quick feed reach zero and raise the stopped signal while others were still to start.
  a->running_.store(feeds.size());
  for (std::string& url : feeds) {
    // The threads keep the raw pointer because a is moved out on return; the move leaves the
    // object where it is.
    Office365Adapter* self = a.get();
    a->feeds_.emplace_back([self, url = std::move(url)] {
      self->fetchEvents(url);
      // The last feed to end raises the stopped signal.
      if (self->running_.fetch_sub(1) == 1) self->chStopped_->Close();
    });
  }
  std::shared_ptr<base::Signal> stopped = a->chStopped_;
  return std::make_pair(std::move(a), std::move(stopped));
}

// The lock is held throughout, so a second caller waits for the first and gets the same stored
// result; the shutdown itself runs once.
base::Expected<void> Office365Adapter::Close() {
  std::lock_guard<std::mutex> lock(closeMu_);
  if (closeResult_) return *closeResult_;
  utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
  debug("closing");
  // The event ends the wait between polls and the loops that test it; the cancel reaches work
  // running under stopCtx_.
  doStop_.Set();
  stopCtx_.Cancel();
  for (std::thread& t : feeds_) {
    if (t.joinable()) t.join();
  }
  // Draining starts after the joins, when no feed can admit more records, and is given at most 60
  // seconds.
  base::Expected<void> drained =
      vrxClient_ ? vrxClient_->Drain(std::chrono::seconds(60)) : base::Expected<void>{};
  base::Expected<void> closed{};
  // The client is closed even if the drain failed. The de-duplicator is closed last, when no feed
  // uses it any more.
  if (vrxClient_) closed = std::move(utils::CloseVRX(*vrxClient_, conf_.ClientOptions).Err);
  if (httpClient_) httpClient_->CloseIdleConnections();
  if (transport_) transport_->CloseIdleConnections();
  if (conf_.Deduper) conf_.Deduper->Close();
  // A drain failure takes precedence; the result of closing is returned only after a successful
  // drain.
  closeResult_ = drained ? std::move(closed) : std::move(drained);
  return *closeResult_;
}

// The null sink makes New create the ingestion client from the configuration.
base::Expected<utils::Started> NewOffice365Adapter(const base::Context& ctx, Office365Config conf) {
  TRY_ASSIGN(auto made, Office365Adapter::New(ctx, nullptr, std::move(conf)));
  return utils::Started{std::move(made.first), std::move(made.second)};
}

}  // namespace vrx_o365
