// The entities source: for one query in one SaaS, a scrolled search at every poll, either over
// a sliding look-back window or, with a cursor field, for entities whose field is past the
// newest one shipped. Searches overlap, so entities are known by id and update time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/saas/harmony/gateway.h"
#include "adapters/saas/harmony/sources.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/polling/shipper.h"
#include "support/utils/dict.h"

namespace vrx_harmony {
namespace {

constexpr std::string_view kSearchPath = "/app/hec-api/v1.0/search/query";
constexpr int kMaxPages = 1000;

// A field named "entityInfo.<key>" or "entityPayload.<key>": the rest after the first dot is
// one key, dots included. Found only when it holds a text.
std::optional<std::string> Field(const utils::Dict& info, const utils::Dict& payload,
                                 std::string_view path) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view where = path.substr(0, dot);
  const utils::Dict* in = where == "entityInfo"      ? &info
                          : where == "entityPayload" ? &payload
                                                     : nullptr;
  if (!in) return std::nullopt;
  auto [value, ok] = in->GetString(path.substr(dot + 1));
  if (!ok) return std::nullopt;
  return value;
}

class EntitySearch {
 public:
  EntitySearch(polling::Runtime& rt, Gateway& gw, const EntityQuery& q, std::string saas)
      : rt_(rt), gw_(gw), q_(q), saas_(std::move(saas)) {}

  // One search from `cursor`; the cursor as the entities shipped advanced it.
  base::Expected<base::SysTime> Run(base::SysTime cursor) {
    const std::string_view type = EntityType(saas_);
    if (type.empty()) return base::Errorf("unsupported saas {}", base::Quote(saas_));
    const base::SysTime now = rt_.GetClock().Now();
    base::Object filter;
    filter["saas"] = saas_;
    filter["startDate"] = base::FormatRFC3339(now - q_.ParsedLookback);
    if (q_.CursorField.empty()) {
      filter["endDate"] = base::FormatRFC3339(now);
      filter["saasEntity"] = type;
    }
    base::Array extended;
    for (const EntityPredicate& p : q_.Filter) {
      extended.push_back(
          base::Object{{"saasAttrName", p.Attr}, {"saasAttrOp", p.Op}, {"saasAttrValue", p.Value}});
    }
    if (!q_.CursorField.empty()) {
      extended.push_back(base::Object{{"saasAttrName", q_.CursorField},
                                      {"saasAttrOp", "greaterThan"},
                                      {"saasAttrValue", base::FormatRFC3339Nano(cursor)}});
    }
    polling::Shipper shipper = rt_.MakeShipper();
    std::string scroll;
    for (int page = 0; page < kMaxPages; ++page) {
      if (rt_.Stop().IsSet()) return cursor;
      const base::Value body(
          base::Object{{"requestData", base::Object{{"entityFilter", filter},
                                                    {"entityExtendedFilter", extended},
                                                    {"scrollId", scroll}}}});
      TRY_ASSIGN(const utils::Dict answer,
                 gw_.AuthRequest("POST", std::string(kSearchPath), &body,
                                 {{"x-av-req-id", NewRequestID(rt_.GetClock().Now())}}));
      scroll = answer.GetDict("responseEnvelope").first.GetString("scrollId").first;
      std::vector<utils::Dict> entities = answer.GetListOfDict("responseData").first;
      if (entities.empty()) return cursor;
      for (utils::Dict& entity : entities) {
        const utils::Dict info = entity.GetDict("entityInfo").first;
        const utils::Dict payload = entity.GetDict("entityPayload").first;
        if (!q_.IncludeSplits && payload.GetString("emailSplit").first == "split") continue;
        const std::optional<std::string> mark =
            q_.CursorField.empty() ? std::nullopt : Field(info, payload, q_.CursorField);
        const std::string key = dedupKey(info, mark);
        if (key.empty() || q_.Deduper->CheckAndAdd(key)) continue;
        entity["_hv_harmony_source"] = "entities";
        entity["_hv_harmony_query"] = q_.Name;
        entity["_hv_harmony_saas"] = saas_;
        TRY(shipper.ShipJSON(std::move(entity)));
        if (mark) {
          base::Expected<base::SysTime> at = base::ParseRFC3339(*mark);
          if (at && *at > cursor) cursor = *at;
        }
      }
      if (scroll.empty()) return cursor;
    }
    return base::Errorf(
        "entities query {} exceeded {} pages (saas={}): gateway did not signal end of scroll",
        base::Quote(q_.Name), kMaxPages, base::Quote(saas_));
  }

 private:
  // "<query>:<entityId>|<updated or created>[|<cursor field>]"; none without a text id, so
  // that such entities are not shipped.
  std::string dedupKey(const utils::Dict& info, const std::optional<std::string>& mark) const {
    auto [id, ok] = info.GetString("entityId");
    if (!ok || id.empty()) return {};
    std::string when = info.GetString("entityUpdated").first;
    if (when.empty()) when = info.GetString("entityCreated").first;
    std::string key = q_.Name + ":" + id + "|" + when;
    if (mark) key += "|" + *mark;
    return key;
  }

  polling::Runtime& rt_;
  Gateway& gw_;
  const EntityQuery& q_;
  std::string saas_;
};

}  // namespace

void RunEntities(polling::Runtime& rt, Gateway& gw, const EntityQuery& query,
                 const std::string& saas) {
  EntitySearch search(rt, gw, query, saas);
  base::SysTime cursor = rt.GetClock().Now() - query.ParsedInitialLookback;
  while (!rt.Stop().IsSet()) {
    base::Expected<base::SysTime> got = search.Run(cursor);
    if (!got) {
      // A failed shipment has been reported and has stopped the adapter.
      if (!rt.Stop().IsSet()) {
        base::Error cause = std::move(got).error();
        std::string text = "harmony[entities:" + query.Name + ":" + saas + "]: " + cause.Text();
        rt.Log().Error(base::Wrap(std::move(cause), std::move(text)));
      }
    } else if (!query.CursorField.empty() && *got > cursor) {
      cursor = *got;
    }
    if (rt.Stop().WaitFor(query.ParsedPollInterval)) break;
  }
  rt.Log().Debug("harmony entities worker exiting (query=" + base::Quote(query.Name) +
                 " saas=" + base::Quote(saas) + ")");
}

}  // namespace vrx_harmony
