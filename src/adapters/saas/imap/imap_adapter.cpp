// The IMAP adapter: one logged-in connection with the mailbox selected. It first finds the UID
// to start above (the newest message of the most recent day that has mail, or 0 from the
// start), then every 10 seconds fetches the messages above the last UID shipped. A message
// whose structure cannot be read is reported and shipped raw, so no sender can halt the
// mailbox; a renumbered mailbox (a new UIDVALIDITY) starts the search for the last UID again.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/imap/attachments.h"
#include "adapters/saas/imap/imap.h"
#include "adapters/saas/imap/uploads.h"
#include "base/hash.h"
#include "base/timefmt.h"
#include "lib/halvora/logger.h"
#include "lib/halvora/organization.h"
#include "lib/imap/client.h"
#include "lib/vrxclient/errors.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/utils/logger.h"

namespace vrx_imap {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPollInterval = 10s;
constexpr base::Duration kFetchLimit = 10min;
constexpr base::Duration kDiscoveryFetchLimit = 10s;
// SELECT, SEARCH and LOGOUT answer at once on any live server; the limit only keeps a server
// that stopped answering from holding the adapter for ever.
constexpr base::Duration kCommandLimit = 2min;
constexpr int kDiscoveryDays = 365;

// The items of every poll's fetch; neither body item is a peek, so the server marks each message
// seen.
const std::vector<std::string> kFetchItems = {
    "BODYSTRUCTURE", "UID",         "FLAGS",    "RFC822.SIZE", "RFC822.TEXT", "FLAGS",
    "INTERNALDATE",  "RFC822.SIZE", "ENVELOPE", "BODY",        "BODY[]"};

// A command cut by its own time limit fails with "timeout"; other failures keep their text.
base::Error limited(base::Error err, const base::Context& ctx) {
  if (ctx.Done() && err.Is(base::ErrorKind::kTimeout)) {
    return base::Wrap(std::move(err), "timeout");
  }
  return err;
}

class ImapAdapter final : public utils::VRXClient {
 public:
  ImapAdapter(ImapConfig conf, std::unique_ptr<imap::Client> imap, imap::MailboxStatus selected,
              std::shared_ptr<halvora::Organization> uploader, std::unique_ptr<utils::Sink> sink,
              base::Clock& clock)
      : conf_(std::move(conf)),
        imap_(std::move(imap)),
        uploader_(std::move(uploader)),
        uidValidity_(selected.UidValidity),
        exists_(selected.Exists),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    rt_.Start({[this] { run(); }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A fetch in flight runs to its end; the server is told goodbye once the loop is out, and
    // uploads finish after the client is closed.
    return rt_.Close({.CancelRequests = false,
                      .AfterTasks = [this] { return logout(); },
                      .LogSteps = true,
                      .JoinAll = true,
                      .AfterClose = [this] { uploads_.Wait(); }});
  }

 private:
  base::Context limit(base::Duration d) const { return rt_.Ctx().WithTimeout(d); }

  std::optional<base::Error> logout() {
    base::Expected<void> out = imap_->Logout(limit(kCommandLimit));
    rt_.Log().Debug("logged out");
    rt_.Log().Debug("closed");
    if (!out) return std::move(out).error();
    return std::nullopt;
  }

  // The fetch loop, the adapter's one task.
  void run() {
    rt_.Log().Debug("starting");
    base::Expected<uint32_t> found = lastUID();
    if (!found) {
      rt_.Log().Error(base::Wrapf(std::move(found).error(), "getLastUID(): {}"));
    } else {
      last_ = *found;
      rt_.Log().Debug(fmt::format("fetching last UID: {}", last_));
      rt_.RunPolls({base::Duration(0), ""}, [this]() -> std::optional<base::Duration> {
        if (!poll()) return std::nullopt;
        return kPollInterval;
      });
    }
    rt_.Log().Debug("stopped");
  }

  // The UID to start above: 0 from the start, else the newest message of the most recent day
  // within a year that has mail, else the newest message of all.
  base::Expected<uint32_t> lastUID() {
    if (conf_.FromZero) return 0u;
    std::vector<uint32_t> uids;
    const base::SysTime now = rt_.GetClock().Now();
    for (int i = 1; i <= kDiscoveryDays && uids.empty(); ++i) {
      base::CivilTime day = base::ToCivil(now - std::chrono::hours(24) * i);
      auto got = imap_->UidSearchSince(limit(kCommandLimit), static_cast<int>(day.Year), day.Month,
                                       day.Day);
      if (!got) return base::Wrapf(std::move(got).error(), "initial.Search(): {}");
      uids = std::move(*got);
      if (uids.empty()) rt_.Log().Debug(fmt::format("no messages found for {} days ago", i));
    }
    imap::SeqSet set;
    if (uids.empty()) {
      // Nothing within the year: start above the newest message, not at the oldest.
      if (exists_ == 0) return 0u;
      set.AddRange(0, 0);
    }
    for (uint32_t uid : uids) set.AddNum(uid);
    uint32_t last = 0;
    base::Context ctx = limit(kDiscoveryFetchLimit);
    auto fetched = imap_->UidFetch(ctx, set, {"UID"},
                                   [&](imap::Message&& m) { last = std::max(last, m.Uid); });
    if (!fetched) {
      return base::Wrapf(limited(std::move(fetched).error(), ctx), "initial.UidFetch(): {}");
    }
    return last;
  }

  // One poll; false ends the loop.
  bool poll() {
    auto st = imap_->Select(limit(kCommandLimit), conf_.InboxName);
    if (!st) {
      rt_.Log().Error(base::Wrapf(std::move(st).error(), "Select(): {}"));
      return false;
    }
    exists_ = st->Exists;
    if (st->UidValidity != uidValidity_) {
      rt_.Log().Warn(
          fmt::format("the UIDVALIDITY of {} changed from {} to {}: its messages were "
                      "renumbered, looking for the last UID again",
                      conf_.InboxName, uidValidity_, st->UidValidity));
      uidValidity_ = st->UidValidity;
      base::Expected<uint32_t> found = lastUID();
      if (!found) {
        rt_.Log().Error(base::Wrapf(std::move(found).error(), "getLastUID(): {}"));
        return false;
      }
      last_ = *found;
      rt_.Log().Debug(fmt::format("fetching last UID: {}", last_));
    }
    auto set = imap::SeqSet::Parse(fmt::format("{}:*", uint64_t{last_} + 1));
    if (!set) {
      rt_.Log().Error(base::Wrapf(std::move(set).error(), "ParseSeqSet(): {}"));
      return false;
    }
    rt_.Log().Debug("fetching messages: " + set->String());
    bool failed = false;
    base::Context ctx = limit(kFetchLimit);
    auto fetched = imap_->UidFetch(ctx, *set, kFetchItems, [&](imap::Message&& m) {
      // "N:*" names the mailbox's newest message even when its UID lies below N.
      if (failed || rt_.Stop().IsSet() || m.Uid <= last_) return;
      base::Expected<void> shipped = processEvent(m);
      if (shipped) {
        last_ = m.Uid;
      } else if (!shipped.error().Is(vrxclient::ErrClientClosed)) {
        // The rest of this poll is passed over; the next one starts again at this message.
        rt_.Log().Error(base::Wrapf(std::move(shipped).error(), "processEvent(): {}"));
        failed = true;
      }
    });
    if (!fetched) {
      // Any failure ends the loop, its time limit or not: a server that refuses the fetch
      // would refuse it again every poll, and the stopped adapter is what the host can see.
      rt_.Log().Error(base::Wrapf(limited(std::move(fetched).error(), ctx), "next.UidFetch(): {}"));
      return false;
    }
    return true;
  }

  base::Expected<void> processEvent(imap::Message& m) {
    polling::Shipper shipper =
        rt_.MakeShipper({.First = std::chrono::seconds(10), .WarnAsDebug = true, .Report = false});
    auto msg = messageToJSON(m, shipper.NowMs());
    base::Expected<void> shipped = shipper.Ship(std::move(msg));
    if (!shipped) return base::Wrapf(std::move(shipped).error(), "Ship(): {}");
    return {};
  }

  vrxclient::MessagePtr messageToJSON(imap::Message& m, uint64_t nowMs) {
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->TimestampMs = nowMs;
    auto whole = m.Sections.find("");
    const uint64_t size = m.Size != 0 || whole == m.Sections.end() ? m.Size : whole->second.size();
    if (conf_.MaxBodySize > 0 && size > static_cast<uint64_t>(conf_.MaxBodySize)) return msg;
    if (whole == m.Sections.end()) return msg;
    if (uploader_) {
      auto extracted = ForEachAttachment(whole->second, [this](std::string name, std::string b) {
        uploads_.Add([this, name = std::move(name), b = std::move(b)] { upload(name, b); });
      });
      // A message whose structure cannot be read still goes out whole.
      if (!extracted) {
        base::Error err = std::move(extracted).error();
        std::string text = fmt::format("messageToJSON(): message {}: {}", m.Uid, err.Text());
        rt_.Log().Error(base::Wrap(std::move(err), std::move(text)));
      }
    }
    msg->TextPayload = std::move(whole->second);
    return msg;
  }

  // Runs on an upload thread, which may outlive the runtime when the adapter goes without a
  // Close: it logs through the configuration's callbacks, not through the runtime.
  void upload(const std::string& name, const std::string& bytes) {
    const vrxclient::ClientOptions& log = conf_.ClientOptions;
    utils::Logger(log).Debug("Uploading attachment: " + name);
    size_t pos = 0;
    halvora::ArtifactReader reader = [&](char* buf, size_t max) -> base::Expected<size_t> {
      size_t n = std::min(max, bytes.size() - pos);
      std::copy_n(bytes.data() + pos, n, buf);
      pos += n;
      return n;
    };
    const uint64_t retention = conf_.AttachmentRetentionDays > 0
                                   ? static_cast<uint64_t>(conf_.AttachmentRetentionDays)
                                   : 0;
    auto up = uploader_->UploadArtifact(reader, bytes.size(), "attachment",
                                        conf_.ClientOptions.Hostname, retention,
                                        base::Sha256Hex(bytes), name, conf_.AttachmentIngestKey);
    if (!up) {
      utils::Logger(log).Error(base::Wrapf(std::move(up).error(), "CreateArtifactFromBytes(): {}"));
      return;
    }
    utils::Logger(log).Debug("Uploaded attachment: " + name);
  }

  ImapConfig conf_;
  std::unique_ptr<imap::Client> imap_;
  std::shared_ptr<halvora::Organization> uploader_;
  uint32_t uidValidity_ = 0;
  uint32_t exists_ = 0;
  uint32_t last_ = 0;  // written only by the fetch loop
  Uploads uploads_;
  polling::Runtime rt_;  // last: its tasks end before the rest goes
};

void debug(const ImapConfig& c, const std::string& text) {
  utils::Logger(c.ClientOptions).Debug(text);
}

base::Expected<utils::Started> start(const base::Context& ctx, ImapConfig conf,
                                     std::unique_ptr<utils::Sink> sink, base::Clock& clock) {
  debug(conf, "connecting");
  imap::DialOptions dial;
  dial.UseTLS = !conf.IsInsecure;
  auto client = imap::Client::Dial(ctx, conf.Server, dial);
  if (!client) {
    debug(conf, "failed to connect");
    return std::move(client).error();
  }
  std::unique_ptr<imap::Client> imap = std::move(*client);
  // After a failure the server is told goodbye before the connection goes.
  auto fail = [&](base::Error err) -> base::Expected<utils::Started> {
    (void)imap->Logout(ctx.WithTimeout(kCommandLimit));
    return err;
  };
  debug(conf, "connected");
  if (auto in = imap->Login(ctx, conf.Username, conf.Password); !in) return fail(in.error());
  debug(conf, "logged in");
  if (conf.InboxName.empty()) conf.InboxName = "INBOX";
  auto selected = imap->Select(ctx, conf.InboxName);
  if (!selected) return fail(selected.error());
  debug(conf, "selected inbox");
  std::shared_ptr<halvora::Organization> uploader;
  if (conf.IncludeAttachments && !conf.AttachmentIngestKey.empty()) {
    halvora::ClientOptions org;
    org.OID = conf.ClientOptions.Identity.Oid;
    auto made =
        halvora::NewOrganizationFromClientOptions(org, std::make_shared<halvora::HVLoggerGCP>());
    if (!made) return fail(base::Wrapf(std::move(made).error(), "artifactUploader: {}"));
    uploader = std::move(*made);
  }
  if (!sink) {
    auto made = utils::NewClient(ctx, conf.ClientOptions);
    if (!made) return fail(std::move(made).error());
    sink = std::move(*made);
  }
  return polling::Launch(std::make_unique<ImapAdapter>(
      std::move(conf), std::move(imap), *selected, std::move(uploader), std::move(sink), clock));
}

}  // namespace

base::Expected<void> ImapConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Server.empty()) return base::Error("missing server");
  if (Username.empty()) return base::Error("missing username");
  if (Password.empty()) return base::Error("missing password");
  return {};
}

base::Expected<utils::Started> NewImapAdapter(const base::Context& ctx, ImapConfig conf) {
  return start(ctx, std::move(conf), nullptr, ctx.GetClock());
}

base::Expected<utils::Started> NewImapAdapterWithSink(std::unique_ptr<utils::Sink> sink,
                                                      base::Clock& clock, ImapConfig conf) {
  return start(base::Context(clock), std::move(conf), std::move(sink), clock);
}

}  // namespace vrx_imap
