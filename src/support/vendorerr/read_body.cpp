#include "support/vendorerr/read_body.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/vendorerr/errors.h"

namespace vendorerr {
namespace {

using std::chrono_literals::operator""ms;

// Ends the read on our own account; never seen by callers.
inline constexpr base::ErrorId errEnough{"vendor error body read far enough"};

bool isSuccess(int status) { return status >= 200 && status <= 299; }

base::Duration timeLimit(int status) {
  return status == 429 || status >= 500 ? base::Duration(200ms) : base::Duration(500ms);
}

// What the callbacks share with the timer: the timer may fire on the clock's thread while the
// transfer runs, and must find the source alive even after ReadBody returned.
struct Reading {
  explicit Reading(const base::Context& parent) : source(parent) {}
  base::CancelSource source;
  std::atomic<bool> timedOut{false};
};

}  // namespace

base::Expected<net::HTTPResponse> ReadBody(const base::Context& ctx, net::HTTPClient& client,
                                           const net::HTTPRequest& request, size_t okLimit,
                                           int* headStatus) {
  auto reading = std::make_shared<Reading>(ctx);
  base::Clock& clock = ctx.GetClock();
  std::optional<base::TimerId> timer;
  std::optional<net::HTTPResponse> head;
  int status = 0;
  std::string body;
  bool cut = false;

  net::BodyOptions options;
  options.OnResponse = [&](const net::HTTPResponse& h) -> base::Expected<void> {
    head = h;
    status = h.Status;
    if (!isSuccess(status)) {
      timer = clock.Schedule(clock.Steady() + timeLimit(status), [reading] {
        reading->timedOut = true;
        reading->source.Cancel();
      });
    }
    return {};
  };
  options.OnData = [&](std::string_view piece) -> base::Expected<void> {
    const size_t limit = isSuccess(status) ? okLimit : kMaxBody;
    const size_t room = limit - std::min(limit, body.size());
    body.append(piece.substr(0, room));
    // A refused answer stops at its limit, whether more follows or not: its end is unseen.
    if (piece.size() > room || (!isSuccess(status) && body.size() >= limit)) {
      cut = true;
      return base::Error(errEnough);
    }
    return {};
  };

  auto answer = client.Do(reading->source.GetContext(), request, options);
  if (timer) clock.Cancel(*timer);
  if (headStatus) *headStatus = status;
  if (!answer) {
    const bool ours = answer.error().Is(errEnough) || (reading->timedOut && !ctx.Done());
    if (!ours || !head) return answer.error();
    net::HTTPResponse partial = std::move(*head);
    partial.Body = std::move(body);
    partial.Truncated = true;
    return partial;
  }
  answer->Body = std::move(body);
  answer->Truncated = cut;
  return answer;
}

}  // namespace vendorerr
