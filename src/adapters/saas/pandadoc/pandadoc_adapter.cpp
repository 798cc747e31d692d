// The PandaDoc adapter: a windowed poll over the account's API log. The endpoint serves at most
// ten pages of 1000 records for one query, so a window that fills all ten is halved and each
// half read again from its first page, down to windows of a single millisecond.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/pandadoc/pandadoc.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/log_request.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/polling/windowed.h"
#include "support/utils/dict.h"
#include "support/vendorerr/redact.h"

namespace vrx_pandadoc {
namespace {

constexpr std::string_view kDefaultURL = "https://api.pandadoc.com/public/v1/logs";
constexpr int kPageSize = 1000;
constexpr int kMaxPages = 10;

using Millis = std::chrono::milliseconds;
using Instant = std::chrono::time_point<std::chrono::system_clock, Millis>;

struct LogWindow {
  Instant Start, End;
};

// "2024-03-05T14:07:09.123": UTC, three fraction digits, no zone.
std::string LogTime(Instant t) {
  base::CivilTime c = base::ToCivil(base::SysTime(t));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", c.Year, c.Month, c.Day,
                     c.Hour, c.Minute, c.Second, c.Nanos / 1'000'000);
}

base::Expected<base::SysTime> ParseLogTime(std::string_view text) {
  // The vendor's own form has no zone: it is UTC.
  if (text.size() == 23 && text[19] == '.') {
    base::Expected<base::SysTime> t = base::ParseRFC3339(std::string(text) + "Z");
    if (t) return t;
  }
  return base::ParseRFC3339(text);
}

base::Expected<std::vector<utils::Dict>> Decode(std::string_view body, base::Value& doc) {
  TRY_ASSIGN(doc, base::ParseJSON(body));
  if (!doc.is_object())
    return base::Errorf("answer is a JSON {}, not an object", base::KindName(doc));
  base::CleanNumbers(doc);
  std::vector<utils::Dict> out;
  const base::Value* results = doc.get_object().if_contains("results");
  if (!results || results->is_null()) return out;
  if (!results->is_array()) return base::Error("results is not a list");
  for (const base::Value& v : results->get_array()) {
    if (v.is_null()) continue;
    if (!v.is_object()) return base::Error("results holds an element that is not an object");
    out.emplace_back(v.get_object());
  }
  return out;
}

class PandaDocAdapter final : public utils::VRXClient {
 public:
  PandaDocAdapter(PandaDocConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        logsURL_(conf_.URL.empty() ? std::string(kDefaultURL) : conf_.URL),
        secrets_{conf_.APIKey},
        http_(polling::VendorHTTP()),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    polling::StartFetching(rt_, {conf_.PollInterval, logsURL_},
                           [this](const base::Context& ctx, base::SysTime start,
                                  base::SysTime end) { return requestWindow(ctx, start, end); });
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  polling::WindowResult requestWindow(const base::Context& ctx, base::SysTime start,
                                      base::SysTime end) {
    dedupe_.Prune(start);
    polling::WindowResult out;
    std::optional<base::Error> pending;
    std::vector<LogWindow> work{
        {std::chrono::floor<Millis>(start), std::chrono::floor<Millis>(end)}};
    while (!work.empty()) {
      const LogWindow w = work.back();
      work.pop_back();
      const std::string since = LogTime(w.Start), to = LogTime(w.End);
      for (int page = 1; page <= kMaxPages; ++page) {
        if ((out.Err = polling::BeforePage(rt_.Stop(), ctx))) return out;
        const std::string url =
            fmt::format("{}?since={}&to={}&page={}&count={}", logsURL_, since, to, page, kPageSize);
        rt_.Log().Debug("requesting from " + url);
        base::Expected<size_t> got = readPage(ctx, url, out.Records);
        if (!got) {
          out.Err = std::move(got).error();
          return out;
        }
        if (*got < kPageSize) break;
        if (page < kMaxPages) continue;
        // Ten full pages: the window holds more than one query can return.
        if (w.Start == w.End) {
          pending = base::Errorf(
              "pandadoc pagination limit reached at {}: cannot subdivide below one millisecond",
              since);
          break;
        }
        Instant mid = w.Start + (w.End - w.Start) / 2;
        if (mid == w.Start) {
          work.push_back({w.End, w.End});
          work.push_back({w.Start, w.Start});
        } else {
          work.push_back({mid, w.End});
          work.push_back({w.Start, mid});
        }
      }
    }
    out.Err = std::move(pending);
    return out;
  }

  // Reads one page into out; the number of records the page held, duplicates counted.
  base::Expected<size_t> readPage(const base::Context& ctx, const std::string& url,
                                  std::vector<utils::Dict>& out) {
    polling::LogRequest req{
        url,
        {{"Content-Type", "application/json"}, {"Authorization", "Api-Key " + conf_.APIKey}},
        "pandadoc api",
        secrets_};
    TRY_ASSIGN(const std::string body, polling::GetLogPage(ctx, http_, req));
    base::Value doc;
    base::Expected<std::vector<utils::Dict>> records = Decode(body, doc);
    if (!records) {
      return polling::MarkRetry(
          base::Wrapf(std::move(records).error(), "pandadoc api invalid json: {}"));
    }
    rt_.Log().Debug("results: " + vendorerr::Redact(base::WriteJSON(doc), false, secrets_));
    const size_t n = records->size();
    for (utils::Dict& rec : *records) {
      std::string id = rec.GetString("id").first;  // a record without a text id has none
      polling::KeepNew(rt_, dedupe_, std::move(id), std::move(rec), "request_time", ParseLogTime,
                       out);
    }
    return n;
  }

  PandaDocConfig conf_;
  std::string logsURL_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  polling::IdMap dedupe_;  // the collection task's own
  polling::Runtime rt_;    // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> PandaDocConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (APIKey.empty()) return base::Error("missing api key");
  return {};
}

base::Expected<utils::Started> NewPandaDocAdapterWithSink(const base::Context& ctx,
                                                          std::unique_ptr<utils::Sink> sink,
                                                          PandaDocConfig conf) {
  return polling::Launch<PandaDocAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewPandaDocAdapter(const base::Context& ctx, PandaDocConfig conf) {
  return NewPandaDocAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_pandadoc
