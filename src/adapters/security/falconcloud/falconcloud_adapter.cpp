// The falconcloud adapter: it finds the tenant's cloud, lists the event streams open to a fresh
// application id and reads every stream until one of them ends, which ends them all and the
// adapter with them. It keeps no position: every start opens the streams again at the
// configured offset, or at their beginning with a start-time filter.
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/security/falconcloud/api.h"
#include "adapters/security/falconcloud/falconcloud.h"
#include "adapters/security/falconcloud/stream.h"
#include "base/hash.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "net/url.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/utils/ship_rule.h"

namespace vrx_falconcloud {
namespace {

using namespace std::chrono_literals;

// The partition a stream's session refresh names: the last element of its refresh URL.
base::Expected<int64_t> PartitionOf(const falconstream::Descriptor& d) {
  if (!d.RefreshURL) return base::Error("missing stream refresh URL");
  base::Expected<net::Url> u = net::Url::Parse(*d.RefreshURL);
  if (!u) return base::Error("invalid stream refresh URL");
  std::string path(u->Path());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A refresh URL ending in /v1/0 or /v1/0/ gives partition 0, since trailing slashes are cut
  // first.
  const std::string last = path.empty() ? "." : path.substr(path.rfind('/') + 1);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  // from_chars stops at the first character it can't use and still succeeds, so 12a would pass as
  // 12 without the test of end.
  if (ec != std::errc() || end != last.data() + last.size() || n < 0) {
    return base::Error("invalid stream refresh partition");
  }
  return n;
}

// The session refresh of one stream, on its own partition.
class PartitionStreams final : public falconstream::SessionRefresher {
 public:
  // Keeps only a reference, so the API object must outlive it.
  PartitionStreams(EventStreams& api, int64_t partition) : api_(api), partition_(partition) {}
  base::Expected<void> RefreshActiveStreamSession(const base::Context& ctx,
                                                  const std::string& appId) override {
    return api_.Refresh(ctx, appId, partition_);
  }

 private:
  EventStreams& api_;
  int64_t partition_;
};

// One background task runs collect, which opens the streams and then just waits; events are
// shipped on each stream's own reader thread, so ship can run on several threads at once.
class FalconCloudAdapter final : public utils::VRXClient {
 public:
  // conf_ is declared before writeTimeout_ and rt_, so it is filled first and both read from it;
  // the parameter is already moved from by then.
  FalconCloudAdapter(FalconCloudConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        writeTimeout_(utils::WriteTimeout(conf_.WriteTimeoutSec)),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    rt_.Start({[this] { collect(); }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // The task sets api_ on its own thread and may fail before it does, hence the lock and the
    // null test.
    return rt_.Close({.JoinAll = true, .AfterClose = [this] {
                        std::lock_guard<std::mutex> lock(mu_);
                        if (api_) api_->CloseIdleConnections();
                      }});
  }

 private:
  // Destroyed in reverse order: Handle goes first and joins its reader, which still uses the
  // Refresher. The callbacks refer to the Stream, so it lives on the heap, where its address holds
  // while the vector grows.
  struct Stream {
    falconstream::Descriptor Desc;
    std::unique_ptr<PartitionStreams> Refresher;
    std::unique_ptr<falconstream::StreamingHandle> Handle;
    bool Consuming = true;  // the reader's own
  };

  void collect() {
    const Endpoints& endpoints = conf_.APIEndpoints ? *conf_.APIEndpoints : VendorEndpoints();
    // The streams' context: the end of any one of them cancels it, and Close cancels its parent.
    base::CancelSource streams(rt_.Ctx());
    const base::Context& ctx = streams.GetContext();
    // A failure after the context is done is taken as an effect of the shutdown and stays
    // unlogged.
    auto fail = [&](const base::Error& e, std::string text) {
      if (!ctx.Done()) rt_.Log().Error(base::Wrap(e, std::move(text)));
    };
    base::Expected<std::unique_ptr<EventStreams>> made =
        EventStreams::New(ctx, {conf_.ClientID, conf_.ClientSecret}, endpoints);
    if (!made) return fail(made.error(), "newFalconEventStreams(): " + made.error().Text());
    {
      std::lock_guard<std::mutex> lock(mu_);
      api_ = std::move(*made);
    }
    base::Expected<std::string> uuid = base::NewUUID();
    if (!uuid) return fail(uuid.error(), "application id: " + uuid.error().Text());
    // A UUID starting 3f2a91c0 gives hvadapter3f2a91c0. The listing and the refreshes of every
    // stream must use the same id.
    const std::string appID = "hvadapter" + uuid->substr(0, 8);
    base::Expected<EventStreams::Listing> listed = api_->ListStreams(ctx, appID);
    if (!listed) {
      return fail(listed.error(),
                  "falcon.EventStreams.ListAvailableStreamsOAuth2(): " + listed.error().Text());
    }
    if (listed->APIErr) return fail(*listed->APIErr, "falconAPIError(): " + listed->APIErr->Text());
    if (listed->Resources.empty()) {
      return fail(base::Error("no stream"),
                  "No available stream was found for AppID=" + appID +
                      ". Ensure no other instance is running or check API permissions.\n");
    }
    // Without an offset the filter starts as the present time, so older events are skipped. A
    // not_before replaces it, unless it equals the zero SysTime, which counts as unset. With an
    // offset there is no filter and not_before isn't even parsed.
    std::optional<base::SysTime> notBefore;
    if (!conf_.IsUsingOffset) {
      notBefore = rt_.GetClock().Now();
      if (!conf_.NotBefore.empty()) {
        base::Expected<base::SysTime> t = base::ParseRFC3339(conf_.NotBefore);
        if (!t) return fail(t.error(), "not_before: " + t.error().Text());
        if (*t != base::SysTime{}) notBefore = *t;
      }
    }
    std::vector<std::unique_ptr<Stream>> open;
    for (base::Object& d : listed->Resources) {
      auto s = std::make_unique<Stream>();
      s->Desc = falconstream::Descriptor::FromJSON(d);
      base::Expected<void> opened = openStream(*s, ctx, streams, appID, notBefore);
      if (!opened) {
        // Logged before the cancel, because fail is silent once the context is done. The cancel
        // stops the streams opened earlier, which are then waited for below.
        fail(opened.error(), "falcon.NewStream(): " + opened.error().Text());
        streams.Cancel();
        break;
      }
      open.push_back(std::move(s));
    }
    // Waiting in order is enough: whichever stream ends first cancels the others, so no wait
    // outlasts them.
    for (auto& s : open) s->Handle->Wait();
  }

  base::Expected<void> openStream(Stream& s, const base::Context& ctx, base::CancelSource& streams,
                                  const std::string& appID,
                                  std::optional<base::SysTime> notBefore) {
    TRY_ASSIGN(const int64_t partition, PartitionOf(s.Desc));
    s.Refresher = std::make_unique<PartitionStreams>(*api_, partition);
    falconstream::Consumer consumer;
    // Runs on the reader thread; returning false ends the stream. The creation time counts
    // milliseconds since 1970, and the min keeps a value above INT64_MAX from turning negative in
    // the cast. A time of 0 lies before any later filter, so such an event is skipped.
    consumer.OnItem = [this, &s, &ctx, notBefore](falconstream::EventItem&& item) {
      // An event created exactly at the filter is kept.
      if (notBefore && base::FromUnixMillis(static_cast<int64_t>(
                           std::min<uint64_t>(item.EventCreationTime, INT64_MAX))) < *notBefore) {
        return true;
      }
      if (!ship(item)) {
        // Marks the end as the reader's own doing: the fatal OnError that follows logs nothing but
        // still cancels the other streams.
        s.Consuming = false;
        return false;
      }
      return !ctx.Done();
    };
    consumer.OnError = [this, &s, &ctx, &streams](const falconstream::StreamingError& e) {
      const bool report = s.Consuming && !ctx.Done();
      if (!e.Fatal) {
        if (report) rt_.Log().Warn("stream error: " + e.Err.Text());
        return;
      }
      if (report) rt_.Log().Error(base::Wrap(e.Err, "stream error: " + e.Err.Text()));
      // The end of one stream is the end of all.
      streams.Cancel();
    };
    // Returns once the feed has answered, so events may already have been shipped by then.
    TRY_ASSIGN(s.Handle, falconstream::StreamingHandle::New(ctx, s.Refresher.get(), appID, &s.Desc,
                                                            conf_.IsUsingOffset ? conf_.Offset : 0,
                                                            std::move(consumer)));
    return {};
  }

  // The record waits without limit once the window has stayed full for the write timeout.
  bool ship(const falconstream::EventItem& item) {
    // Built anew for each record, so the reader threads share no shipper.
    polling::Shipper shipper = rt_.MakeShipper({.First = writeTimeout_, .Then = base::Duration(0)});
    return static_cast<bool>(shipper.ShipJSON(item.Payload()));
  }

  FalconCloudConfig conf_;
  base::Duration writeTimeout_;
  std::mutex mu_;
  std::unique_ptr<EventStreams> api_;
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> FalconCloudConfig::Validate() const {
  // Reports the first fault only: client options, then id, then secret.
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (ClientID.empty()) return base::Error("missing client id");
  if (ClientSecret.empty()) return base::Error("missing client secret");
  return {};
}

base::Expected<utils::Started> NewFalconCloudAdapterWithSink(const base::Context& ctx,
                                                             std::unique_ptr<utils::Sink> sink,
                                                             FalconCloudConfig conf) {
  return polling::Launch<FalconCloudAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewFalconCloudAdapter(const base::Context& ctx,
                                                     FalconCloudConfig conf) {
  // The null sink asks for a client made from client_options.
  return NewFalconCloudAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_falconcloud
