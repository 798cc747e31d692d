// A mailbox's settings snapshots: each capability that is switched on is read and every object
// in it whose content the mailbox has not shipped before is shipped, so a setting reaches the
// platform when it is first seen and whenever it changes. Only the de-duplicator remembers
// earlier contents.
#include <fmt/format.h>

#include "adapters/saas/gmail/adapter.h"
#include "base/timefmt.h"
#include "support/polling/records.h"

namespace vrx_gmail {

void MailboxCollector::pollSettings() {
  const GmailConfig& c = a_.Conf();
  struct Capability {
    bool on;
    std::function<void()> poll;
  };
  const Capability capabilities[] = {
      {c.CollectFilters,
       [&] {
         pollListCapability("filters", "gmail_filter", "filter", "filter",
                            [&](const base::Context& ctx) { return client_.ListFilters(ctx); });
       }},
      {c.CollectForwarding,
       [&] {
         pollListCapability(
             "forwardingAddresses", "gmail_forwarding_address", "forwardingAddresses", "forwarding",
             [&](const base::Context& ctx) { return client_.ListForwardingAddresses(ctx); });
       }},
      {c.CollectForwarding,
       [&] {
         pollSingletonCapability(
             "autoForwarding", "gmail_auto_forwarding", "autoforwarding",
             [&](const base::Context& ctx) { return client_.GetAutoForwarding(ctx); });
       }},
      {c.CollectSendAs,
       [&] {
         pollListCapability("sendAs", "gmail_send_as", "sendAs", "sendas",
                            [&](const base::Context& ctx) { return client_.ListSendAs(ctx); });
       }},
      {c.CollectDelegates,
       [&] {
         pollListCapability("delegates", "gmail_delegate", "delegates", "delegate",
                            [&](const base::Context& ctx) { return client_.ListDelegates(ctx); });
       }},
      {c.CollectImapPop,
       [&] {
         pollSingletonCapability("imap", "gmail_imap", "imap",
                                 [&](const base::Context& ctx) { return client_.GetImap(ctx); });
       }},
      {c.CollectImapPop,
       [&] {
         pollSingletonCapability("pop", "gmail_pop", "pop",
                                 [&](const base::Context& ctx) { return client_.GetPop(ctx); });
       }},
      {c.CollectVacation,
       [&] {
         pollSingletonCapability(
             "vacation", "gmail_vacation", "vacation",
             [&](const base::Context& ctx) { return client_.GetVacation(ctx); });
       }},
  };
  bool first = true;
  for (const Capability& cap : capabilities) {
    if (!cap.on) continue;
    // A refused credential or a failed shipment in an earlier capability ends the pass.
    if (!first && rt_.Stop().IsSet()) return;
    first = false;
    cap.poll();
  }
}

void MailboxCollector::pollListCapability(std::string_view op, std::string_view eventType,
                                          std::string_view listKey, std::string_view kind,
                                          const Call& call) {
  std::optional<utils::Dict> answer = fetchCapability(op, call);
  if (!answer) return;
  base::Value* list = answer->if_contains(listKey);
  if (!list || list->is_null()) return;
  if (!list->is_array()) {
    return rt_.Log().Error(base::Errorf("{}: {} parse error: {} is {}, not a list", tag_, op,
                                        listKey, base::KindName(*list)));
  }
  for (base::Value& item : list->get_array()) {
    if (rt_.Stop().IsSet()) return;
    if (!item.is_object()) {
      return rt_.Log().Error(base::Errorf("{}: {} parse error: a member of {} is {}, not an object",
                                          tag_, op, listKey, base::KindName(item)));
    }
    if (!shipState(eventType, kind, std::move(item.get_object()))) return;
  }
}

void MailboxCollector::pollSingletonCapability(std::string_view op, std::string_view eventType,
                                               std::string_view kind, const Call& call) {
  std::optional<utils::Dict> answer = fetchCapability(op, call);
  if (answer) shipState(eventType, kind, std::move(*answer));
}

bool MailboxCollector::shipState(std::string_view eventType, std::string_view kind,
                                 base::Object item) {
  base::Value v(std::move(item));
  if (seen(kind, polling::ContentHash(v))) return true;
  return shipEvent(eventType, std::move(v.get_object()), base::UnixMillis(a_.Clock().Now()));
}

}  // namespace vrx_gmail
