// The batch lease and the renewal switch: how SQS's refusals and batch replies are read, when
// a lease renews, and when it gives the batch up. Leases renew on the fake clock's timer.
#include "support/sqsbatch/lease.h"
#include "support/sqsbatch/sqs_source.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "lib/aws/errors.h"

namespace {

using namespace std::chrono_literals;
using sqstest::FakeQueue;

// Builds the failed result of a rejected call. The status sits both on the outer error and in the
// attached ServiceError, while the code is a field of the ServiceError alone, so a classifier has
// to look into the detail to read it.
base::Expected<aws::BatchOutput> refusal(int status, const std::string& code,
                                         const std::string& message = "") {
  auto se = std::make_shared<aws::ServiceError>();
  se->Status = status;
  se->Code = code;
  se->Message = message;
  return base::Error(code + ": " + message).WithStatus(status).WithDetail(se);
}

// A reply with the given successful Ids and failures (Id, code, message).
base::Expected<aws::BatchOutput> reply(
    std::vector<std::string> ok,
    std::vector<std::tuple<std::string, std::string, std::string>> failed = {}) {
  aws::BatchOutput out;
  for (auto& id : ok) out.Successful.push_back({id});
  for (auto& [id, code, msg] : failed) out.Failed.push_back({id, code, msg, true});
  return out;
}

// The range is half open: ids(0, 9) gives "0" to "8", which leaves "9" free for a failure entry in
// a batch of ten.
std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

// The second argument is the number of entries sent. A batch reply counts as a denial only if it
// answers every Id from 0 to n-1 exactly once and a failure among them carries a permission code.
// Eight successes plus a failure for "8" make nine answers to ten entries, so that reply proves
// nothing and must not switch renewal off.
TEST(RenewalPermissionDenied, ReadsRefusalsAndBatchReplies) {
  struct Case {
    const char* name;
    base::Expected<aws::BatchOutput> reply;
    size_t n;
    bool denied;
  };
  // For a whole-call refusal the status is weighed with the code. 403 is a denial whatever its
  // code says, and AccessDenied counts with 400 but not with 429 or 503, statuses that stand for
  // throttling and unavailability.
  const std::vector<Case> cases = {
      {"403 with any code", refusal(403, "Throttled"), 10, true},
      {"503 with AccessDenied", refusal(503, "AccessDenied"), 10, false},
      {"429 with AccessDenied", refusal(429, "AccessDenied"), 10, false},
      {"400 with AccessDenied", refusal(400, "AccessDenied"), 10, true},
      {"400 with another code", refusal(400, "InvalidParameterValue"), 10, false},
      {"no answer", base::Error("connection refused"), 10, false},
      {"all renewed", reply(ids(0, 10)), 10, false},
      {"nine renewed, one refused for permission",
       reply(ids(0, 9), {{"9", "AccessDeniedException", ""}}), 10, true},
      {"nine renewed, one refused otherwise",
       reply(ids(0, 9), {{"9", "ReceiptHandleIsInvalid", ""}}), 10, false},
      {"an entry unaccounted for", reply(ids(0, 8), {{"8", "AccessDenied", ""}}), 10, false},
      {"a refusal with a foreign Id", reply(ids(0, 9), {{"10", "AccessDenied", ""}}), 10, false},
      {"an Id answered twice", reply(ids(0, 9), {{"8", "AccessDenied", ""}}), 10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqsbatch::RenewalPermissionDenied(c.reply, c.n), c.denied) << c.name;
  }
}

// InvalidParameterValue is ambiguous, so its message decides: it must name the receipt handle,
// spelled as one word or two and in either case, and also call it expired or invalid. "Too long"
// fails the second half and VisibilityTimeout the first. The last row shows that the message
// cannot make an unrelated code stale.
TEST(StaleReceiptCode, NamesExpiredOrInvalidHandlesOnly) {
  struct Case {
    const char* code;
    const char* message;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"ReceiptHandleIsInvalid", "", true},
      {"InvalidIdFormat", "", true},
      {"InvalidParameterValue", "The receipt handle has expired.", true},
      {"InvalidParameterValue", "Value for parameter ReceiptHandle is INVALID", true},
      {"InvalidParameterValue", "Value for parameter VisibilityTimeout is invalid", false},
      {"InvalidParameterValue", "The receipt handle is too long", false},
      {"AccessDenied", "receipt handle expired", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqsbatch::StaleReceiptCode(c.code, c.message), c.stale) << c.code << c.message;
  }
}

TEST(RenewalCompatibility, RetainsStaleDeletesOnlyOnceRenewalIsOff) {
  std::vector<std::string> warnings;
  sqsbatch::RenewalCompatibility compat([&](const std::string& w) { warnings.push_back(w); });
  // Seven successes and three stale failures account for all ten entries, which is why the warning
  // further down reports a count of 3.
  auto threeStale = reply(ids(0, 7), {{"7", "ReceiptHandleIsInvalid", ""},
                                      {"8", "ReceiptHandleIsInvalid", ""},
                                      {"9", "ReceiptHandleIsInvalid", ""}});
  // While renewal is still on, a stale handle in a delete is not retained and nothing is reported.
  EXPECT_FALSE(sqsbatch::RetainStaleDelete(compat, threeStale, 10));
  EXPECT_TRUE(warnings.empty());

  compat.Disable();
  // The second call must add no warning: only the change from on to off is reported.
  compat.Disable();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "renewal_disabled_count=1 reason=permission_denied; native no-renew work continues "
            "until delivery receipts; expired handles may replay");

  EXPECT_TRUE(sqsbatch::RetainStaleDelete(compat, threeStale, 10));
  EXPECT_EQ(warnings.back(),
            "delete_retained_count=3 reason=expired_or_invalid_receipt_handle; delivered records "
            "retained for source replay");
  // A stale code on the whole call covers each entry sent, so the count is the batch size, 10, and
  // not a number of failures.
  EXPECT_TRUE(sqsbatch::RetainStaleDelete(compat, refusal(400, "ReceiptHandleIsInvalid"), 10));
  EXPECT_EQ(warnings.back().substr(0, 24), "delete_retained_count=10");
  // None of the remaining cases is retained: a stale code under status 500, a failure with another
  // code, an error without service detail, and a reply with ten answers to a batch of zero.
  EXPECT_FALSE(sqsbatch::RetainStaleDelete(compat, refusal(500, "ReceiptHandleIsInvalid"), 10));
  EXPECT_FALSE(
      sqsbatch::RetainStaleDelete(compat, reply(ids(0, 9), {{"9", "InternalError", ""}}), 10));
  EXPECT_FALSE(sqsbatch::RetainStaleDelete(compat, base::Error("connection reset"), 10));
  EXPECT_FALSE(sqsbatch::RetainStaleDelete(compat, threeStale, 0));
}

// A nullopt handle stays distinct from an empty one, so tests can pass both forms to the lease.
sqsbatch::Batch batchOf(std::vector<std::optional<std::string>> handles) {
  sqsbatch::Batch out;
  for (auto& h : handles) out.push_back({h, "x"});
  return out;
}

// Polls in real time: the renewal call runs on the pool.
template <class F>
bool eventually(F f) {
  // 500 tries 10 ms apart allow about five seconds, and the check after the loop covers the last
  // sleep. The predicate may run many times, so it must not change what it tests.
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(BatchLease, RefusesMissingEmptyAndRepeatedHandles) {
  FakeQueue q;
  auto sqs = sqstest::SourceFor(q);
  base::WorkerPool pool(2);
  base::FakeClock clock;
  base::Context parent(clock);
  // Each batch holds a usable "a" beside the fault, which shows that one bad handle ends the lease
  // for the whole batch. This happens during construction, as the clock never moves.
  for (auto handles : std::vector<std::vector<std::optional<std::string>>>{
           {"a", "b", "a"}, {"a", std::nullopt}, {"a", ""}}) {
    const sqsbatch::Batch batch = batchOf(handles);
    sqsbatch::BatchLease lease(parent, *sqs, batch, clock.Steady(), nullptr, pool);
    ASSERT_TRUE(lease.Context().Done());
    EXPECT_EQ(lease.Context().Err()->Text(), "invalid or duplicate SQS receipt handle");
  }
  // A rejected batch must not send a renewal, not even for its good handles.
  EXPECT_TRUE(q.Calls("ChangeMessageVisibilityBatch").empty());
}

TEST(BatchLease, ALateLeaseExpiresAtOnceUnlessRenewalIsOff) {
  FakeQueue q;
  auto sqs = sqstest::SourceFor(q);
  base::WorkerPool pool(2);
  base::FakeClock clock;
  base::Context parent(clock);
  // A lease lasts 50 s from receipt, so this one reaches its deadline at the very moment it is
  // built.
  const base::Instant received = clock.Steady() - 50s;
  const sqsbatch::Batch batch = batchOf({"a"});
  {
    // The scope ends this lease before another is built on the same batch.
    sqsbatch::BatchLease lease(parent, *sqs, batch, received, nullptr, pool);
    ASSERT_TRUE(lease.Context().Done());
    EXPECT_TRUE(lease.Context().Err()->Is(base::ErrDeadlineExceeded));
  }
  sqsbatch::RenewalCompatibility off;
  off.Disable();
  sqsbatch::BatchLease lease(parent, *sqs, batch, received, &off, pool);
  EXPECT_FALSE(lease.Context().Done());
  // True means that the batch was still held when the lease stopped; after a lost lease the same
  // call returns false.
  EXPECT_TRUE(lease.StopAndJoin());
  auto cleanup = lease.CleanupContext();
  ASSERT_TRUE(cleanup);
  // Cleanup gets its own 5 s although the batch is already 50 s old. The fake clock stands still,
  // so the remaining time can be compared exactly.
  EXPECT_EQ(cleanup->Remaining(), 5s);
}

TEST(BatchLease, RenewsEverySixteenSecondsAndGivesUpOnAMalformedReply) {
  FakeQueue q;
  auto sqs = sqstest::SourceFor(q);
  base::WorkerPool pool(2);
  base::FakeClock clock;
  base::Context parent(clock);
  q.SetHook([](const FakeQueue::Call& c) -> std::optional<std::string> {
    if (c.Op != "ChangeMessageVisibilityBatch") return std::nullopt;
    // The Ids come back in reverse order, and the reply is still accepted: answers are matched by
    // Id, not by position.
    return FakeQueue::Reply(R"({"Successful":[{"Id":"1"},{"Id":"0"}],"Failed":[]})");
  });
  const sqsbatch::Batch batch = batchOf({"a", "b"});
  sqsbatch::BatchLease lease(parent, *sqs, batch, clock.Steady(), nullptr, pool);
  auto renewals = [&] { return q.Calls("ChangeMessageVisibilityBatch").size(); };

  clock.Advance(16s);
  // The renewal call runs on the pool, so a count of zero alone could just mean that it has not
  // arrived yet. The timer still pending shows that it was not started.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(renewals(), 0u);
  // The first renewal is due after 16 s but no later than 16.7 s.
  clock.Advance(700ms);
  ASSERT_TRUE(eventually([&] { return renewals() == 1; }));
  auto first = q.Calls("ChangeMessageVisibilityBatch")[0].Body;
  // An entry's Id is its position in the batch, written in decimal.
  EXPECT_EQ(first.at("Entries").at(1).at("Id").as_string(), "1");
  EXPECT_EQ(first.at("Entries").at(1).at("VisibilityTimeout").to_number<int>(), 60);

  // The renewal moved the deadline: well past the original 50 s, the lease still holds.
  ASSERT_TRUE(eventually([&] { return lease.KnownDeadline() > clock.Steady() + 40s; }));
  q.SetHook([](const FakeQueue::Call& c) -> std::optional<std::string> {
    if (c.Op != "ChangeMessageVisibilityBatch") return std::nullopt;
    // "00" has the value of zero but is not the Id that was sent, so entry "0" stays unanswered
    // and the reply is malformed.
    return FakeQueue::Reply(R"({"Successful":[{"Id":"00"},{"Id":"1"}],"Failed":[]})");
  });
  // This brings the clock to 33.7 s, past the next renewal yet still within the first 50 s, so the
  // lease ends because of the reply and not by running out.
  clock.Advance(17s);
  ASSERT_TRUE(eventually([&] { return lease.Context().Done(); }));
  EXPECT_EQ(lease.Context().Err()->Text(),
            "SQS visibility ownership uncertain: invalid SQS visibility renewal response");
  EXPECT_FALSE(lease.StopAndJoin());
}

TEST(BatchLease, APermissionRefusalSwitchesRenewalOffAndKeepsTheLease) {
  FakeQueue q;
  auto sqs = sqstest::SourceFor(q);
  base::WorkerPool pool(2);
  base::FakeClock clock;
  base::Context parent(clock);
  std::vector<std::string> warnings;
  // The warning is raised by a renewal running on the pool, so the list is shared between threads.
  std::mutex wmu;
  sqsbatch::RenewalCompatibility compat([&](const std::string& w) {
    std::lock_guard lock(wmu);
    warnings.push_back(w);
  });
  q.SetHook([](const FakeQueue::Call& c) -> std::optional<std::string> {
    if (c.Op != "ChangeMessageVisibilityBatch") return std::nullopt;
    return FakeQueue::Refusal(403, "AccessDenied", "not allowed");
  });
  const sqsbatch::Batch batch = batchOf({"a"});
  sqsbatch::BatchLease lease(parent, *sqs, batch, clock.Steady(), &compat, pool);
  clock.Advance(17s);
  // The switch must be off before the clock jumps. Otherwise ten minutes would carry the lease
  // past its deadline while renewal still counted.
  ASSERT_TRUE(eventually([&] { return compat.IsDisabled(); }));
  // No lease of the adapter expires any more, however long the batch takes.
  clock.Advance(10min);
  EXPECT_FALSE(lease.Context().Done());
  EXPECT_TRUE(lease.StopAndJoin());
  // The refused call stays the only one: ten more minutes on the clock start no further renewal.
  EXPECT_EQ(q.Calls("ChangeMessageVisibilityBatch").size(), 1u);
  std::lock_guard lock(wmu);
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
