/*
 * Messages enter through Add or AddAvailable, which run tryAdmit under mu_ to check the window and
 * byte limits, assign the next sequence number and push a slot onto the ring. TakeForDelivery
 * moves a cursor over those slots without removing them, so ResetDelivery can replay them by
 * setting the cursor to zero. Ack and retirement remove slots from the front, give their bytes
 * back and wake waiting producers, drains and receipt waits. A slot's sequence number is not
 * stored in it but follows from firstSeq_ plus its index, so slots may leave only from the front.
 * User callbacks, apart from the stop predicate, run outside the lock.
 */
#include "lib/vrxclient/ack_buffer.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "lib/vrxclient/errors.h"

namespace vrxclient {
namespace {

// Nesting beyond this depth is charged a flat kDeepEstimate instead of being walked, which bounds
// the recursion for deeply nested payloads.
constexpr int kMaxEstimateDepth = 32;
constexpr uint64_t kDeepEstimate = 4096;
constexpr uint64_t kMemberOverhead = 64;
constexpr uint64_t kScalarEstimate = 16;
constexpr uint64_t kMessageOverhead = 256;
constexpr size_t kMinSlots = 16;

uint64_t estimateValue(const boost::json::value& v, int depth);

// Objects and arrays call back into estimateValue with depth + 1. An object holding one number
// under a one-letter key counts 1 + 16 + 64 = 81 bytes.
uint64_t estimateObject(const boost::json::object& o, int depth) {
  if (depth >= kMaxEstimateDepth) return kDeepEstimate;
  uint64_t n = 0;
  for (const auto& kv : o)
    n += kv.key().size() + estimateValue(kv.value(), depth + 1) + kMemberOverhead;
  return n;
}

uint64_t estimateValue(const boost::json::value& v, int depth) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return v.get_string().size();
    case boost::json::kind::object:
      return estimateObject(v.get_object(), depth);
    case boost::json::kind::array: {
      if (depth >= kMaxEstimateDepth) return kDeepEstimate;
      uint64_t n = 0;
      for (const auto& e : v.get_array()) n += estimateValue(e, depth + 1) + kMemberOverhead;
      return n;
    }
    default:  // null, booleans and numbers
      return kScalarEstimate;
  }
}

}  // namespace

uint64_t EstimateMessageSize(const protocol::DataMessage& m) {
  uint64_t n = m.TextPayload.size() + m.BinaryPayload.size() + m.BundlePayload.size() +
               m.CompressedBundlePayload.size() + m.EventType.size() + m.ThisAtom.size() +
               m.ParentAtom.size() + m.TargetAtom.size() + m.InvestigationID.size();
  if (!m.JsonPayload.empty()) n += estimateObject(m.JsonPayload, 0);
  return n + kMessageOverhead;
}

base::Expected<std::unique_ptr<AckBuffer>> AckBuffer::New(const AckBufferOptions& opts,
                                                          base::Clock& clock) {
  auto b = std::make_unique<AckBuffer>(opts, clock);
  if (b->shared_) {
    // A failed registration returns here with registered_ still false, so the destructor's Close
    // does not unregister a group that was never obtained.
    TRY_ASSIGN(b->group_, b->shared_->Register(opts.BudgetGroup));
    b->registered_ = true;
  }
  return b;
}

// The ring starts with a single slot, because at() masks with size - 1 and so needs a power of two
// from the start. The second message makes push grow it to kMinSlots.
AckBuffer::AckBuffer(const AckBufferOptions& opts, base::Clock& clock)
    : clock_(clock),
      slots_(1),
      onBackPressure_(opts.OnBackPressure),
      onAck_(opts.OnAck),
      accounting_(opts.MaxBytes != 0 || opts.SharedBudget != nullptr),
      maxBytes_(opts.MaxBytes),
      shared_(opts.SharedBudget) {}

AckBuffer::~AckBuffer() { Close(); }

void AckBuffer::SetDeliveryNotifier(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onReady_ = std::move(fn);
}

std::shared_ptr<Wake> AckBuffer::takeWake() {
  if (!wake_) wake_ = std::make_shared<Wake>();
  return wake_;
}

std::shared_ptr<Wake> AckBuffer::takeRoomWake() {
  if (!roomWake_) roomWake_ = std::make_shared<Wake>();
  return roomWake_;
}

void AckBuffer::wakeAll() {
  FireWake(wake_);
  FireWake(roomWake_);
}

// Producers that found the window full are woken only once a quarter of it is free (or when
// bytes are counted, at every release): woken at every acknowledgement, several of them met
// on the lock for a few records each, and the sleeps and wake-ups cost more than the records.
// The platform acknowledges at least every half window, so the quarter always comes.
void AckBuffer::wakeProducers() {
  if (!roomWake_) return;
  // A window lowered below held_ counts as no room instead of wrapping around. With a window of
  // 100 the wake comes at 75 held, not at 76; the minimum of 1 covers windows under 4.
  const uint64_t room = window_ > held_ ? window_ - held_ : 0;
  if (accounting_ || held_ == 0 || room >= std::max<uint64_t>(1, window_ / 4)) {
    FireWake(roomWake_);
  }
}

// Tells whether a held message has already asked for an acknowledgement. Sequence numbers start at
// 1, so 0 stands for none.
bool AckBuffer::flaggedOutstanding() const {
  return lastFlaggedSeq_ != 0 && lastFlaggedSeq_ >= firstSeq_;
}

void AckBuffer::cancelClaim(std::shared_ptr<ByteBudget::Waiter>& claim) {
  if (claim) {
    shared_->Cancel(claim);
    claim.reset();
  }
}

base::Expected<void> AckBuffer::Add(MessagePtr msg, base::Duration timeout,
                                    std::shared_ptr<ReceiptState> receipt, uint32_t maxSends) {
  if (!msg) return ErrBufferFull;
  // Measured once, outside the lock, and reused on every retry: a claim queued in the shared
  // budget was made for exactly this size.
  const uint64_t size = accounting_ ? EstimateMessageSize(*msg) : 0;
  const bool timed = timeout != base::Duration::zero();
  // The clock is read only once the message has to wait: most find room at once.
  std::optional<base::Instant> deadline;
  std::shared_ptr<ByteBudget::Waiter> claim;
  std::vector<MessagePtr> dead;  // freed once the lock is released
  for (;;) {
    std::unique_lock lk(mu_);
    collect(dead);
    if (!running_) {
      cancelClaim(claim);
      return ErrClientClosed;
    }
    if (tryAdmit(msg, size, receipt, maxSends, claim)) {
      // The idle flag is cleared under the lock, so one producer alone makes the call. The call
      // itself comes after unlocking, because the notifier may want to take messages and mu_ is
      // not recursive.
      const bool notify = deliveryIdle_ && onReady_;
      deliveryIdle_ = deliveryIdle_ && !notify;
      lk.unlock();
      if (notify) onReady_();
      return {};
    }
    // Taken while the lock is still held. A release that happens between the unlock and the wait
    // then fires this same wake and is not missed.
    auto wake = takeRoomWake();
    lk.unlock();
    if (!deadline) deadline = timed ? base::SatAdd(clock_.Steady(), timeout) : base::kForever;
    if (timed) {
      // A negative timeout puts the deadline in the past and ends here after one attempt, before
      // the back-pressure callback is called. The claim must be withdrawn on this path, or its
      // credited bytes would stay charged.
      if (*deadline - clock_.Steady() < base::Duration(1)) {
        std::lock_guard relk(mu_);
        cancelClaim(claim);
        return running_ ? base::Expected<void>(ErrBufferFull) : ErrClientClosed;
      }
      if (onBackPressure_) onBackPressure_();
    }
    if (!wake->WaitUntil(clock_, *deadline)) {
      // Room below the quarter wakes no one, so the deadline takes whatever there is.
      std::unique_lock relk(mu_);
      if (running_ && tryAdmit(msg, size, receipt, maxSends, claim)) {
        const bool notify = deliveryIdle_ && onReady_;
        deliveryIdle_ = deliveryIdle_ && !notify;
        relk.unlock();
        if (notify) onReady_();
        return {};
      }
      cancelClaim(claim);
      return running_ ? base::Expected<void>(ErrBufferFull) : ErrClientClosed;
    }
  }
}

base::Expected<size_t> AckBuffer::AddAvailable(std::span<MessagePtr> msgs) {
  std::vector<MessagePtr> dead;  // freed once the lock is released
  std::unique_lock lk(mu_);
  collect(dead);
  if (!running_) return ErrClientClosed;
  size_t n = 0;
  std::shared_ptr<ByteBudget::Waiter> claim;
  std::shared_ptr<ReceiptState> noReceipt;
  // Stops at the first null pointer or refusal, so the admitted messages are always a prefix of
  // msgs and keep their order.
  for (; n < msgs.size() && msgs[n]; ++n) {
    const uint64_t size = accounting_ ? EstimateMessageSize(*msgs[n]) : 0;
    if (!tryAdmit(msgs[n], size, noReceipt, 0, claim)) break;
  }
  // A refusal may have left a claim queued in the shared budget. Nobody waits for it here, so it
  // is withdrawn and its credit goes back.
  cancelClaim(claim);
  const bool notify = n != 0 && deliveryIdle_ && onReady_;
  deliveryIdle_ = deliveryIdle_ && !notify;
  lk.unlock();
  if (notify) onReady_();
  return n;
}

// Called with mu_ held. On refusal msg and receipt are untouched and the caller can retry with
// them; on success both are moved into the slot. The window and the local byte limit are checked
// before the shared budget, so that nothing is charged there for a message refused here.
bool AckBuffer::tryAdmit(MessagePtr& msg, uint64_t size, std::shared_ptr<ReceiptState>& receipt,
                         uint32_t maxSends, std::shared_ptr<ByteBudget::Waiter>& claim) {
  if (held_ >= window_) {
    cancelClaim(claim);
    return false;
  }
  bool over = false;
  uint64_t threshold = 0;
  if (accounting_) {
    const bool outstanding = flaggedOutstanding();
    if (maxBytes_ != 0) {
      over = bytes_ + size > maxBytes_;
      // Going over the limit is refused only while an acknowledgement is on its way. With none
      // requested, nothing would ever free bytes, so the message is let in and flagged through
      // `over`; this also lets a message larger than maxBytes_ pass.
      if (over && outstanding) {
        cancelClaim(claim);
        return false;
      }
      // From half full on, acknowledgements are also requested by volume. With maxBytes_ at 1600,
      // once 800 bytes are reached a message is flagged whenever 100 bytes have gathered since the
      // last flag.
      if (2 * (bytes_ + size) >= maxBytes_) threshold = maxBytes_ / 16;
    }
    if (shared_) {
      // When this refuses, claim may hold a place in the budget's queue, and the room wake passed
      // here tells the producer to try again.
      const auto r = shared_->ReserveFor(size, !outstanding, group_, claim, takeRoomWake());
      if (!r.Admitted) return false;
      claim.reset();
      if (r.Escaped) {
        over = true;
        if (group_ != nullptr) {
          // Remembered so that the release of this message also lowers the budget's escape count.
          escapeSeq_ = nextSeq_;
          escapeBytes_ = size;
        }
      }
      const uint64_t total = shared_->Total();
      if (total != 0 && r.Used >= total - r.Used) {
        if (threshold == 0 || threshold > total / 16) threshold = total / 16;
      }
    }
  }
  msg->SeqNum = nextSeq_++;
  // ackEvery_ is half the window and at least 1. With a window of 10, numbers 5, 10, 15 and so on
  // ask for an acknowledgement.
  if (msg->SeqNum % ackEvery_ == 0 || over ||
      (threshold != 0 && bytesSinceFlag_ + size >= threshold)) {
    msg->AckRequested = true;
  }
  if (msg->AckRequested) {
    lastFlaggedSeq_ = msg->SeqNum;
    bytesSinceFlag_ = 0;
  } else if (accounting_) {
    bytesSinceFlag_ += size;
  }
  // Must come before the push, which moves the receipt away.
  if (receipt) receipt->State.store(kReceiptFrameAdmitted);
  push(Slot{std::move(msg), size, std::move(receipt), maxSends, 0, false});
  bytes_ += size;
  return true;
}

void AckBuffer::push(Slot slot) {
  if (held_ == slots_.size()) resize(std::max(kMinSlots, slots_.size() * 2));
  at(held_) = std::move(slot);
  ++held_;
}

// Copies the ring out in order so that the oldest slot lands at index 0. The capacity must be a
// power of two and no less than held_; head_ may be reset only after the last at(), which still
// reads through the old head.
void AckBuffer::resize(size_t capacity) {
  std::vector<Slot> next(capacity);
  for (uint64_t i = 0; i < held_; ++i) next[i] = std::move(at(i));
  slots_.swap(next);
  head_ = 0;
}

void AckBuffer::releaseBytes(uint64_t n, bool withEscape) {
  uint64_t escape = 0;
  if (withEscape) {
    escape = escapeBytes_;
    escapeBytes_ = 0;
  }
  // Close sets bytes_ to zero while slots keep their sizes, so later removals would wrap around
  // without this clamp.
  bytes_ = bytes_ > n ? bytes_ - n : 0;
  // After Close the shared budget has already received everything back, and group_ may no longer
  // exist.
  if (shared_ && !closed_) shared_->ReleaseFor(n, escape, group_);
}

void AckBuffer::collect(std::vector<MessagePtr>& dead) {
  // In the usual case only the vectors are exchanged, which keeps the time under the lock short.
  if (dead.empty()) {
    dead.swap(graveyard_);
    return;
  }
  std::move(graveyard_.begin(), graveyard_.end(), std::back_inserter(dead));
  graveyard_.clear();
}

// Drops the k oldest slots; k must not exceed held_. The loop runs before head_ and firstSeq_
// move, since both at(i) and the sequence numbers are computed from the old values.
void AckBuffer::removeOldest(uint64_t k, bool acknowledged) {
  graveyard_.reserve(graveyard_.size() + k);
  uint64_t released = 0;
  bool escapeLeft = false;
  for (uint64_t i = 0; i < k; ++i) {
    Slot& s = at(i);
    const uint64_t seq = firstSeq_ + i;
    released += s.Size;
    if (seq == escapeSeq_ && escapeBytes_ != 0) escapeLeft = true;
    if (s.Retired) --retiredCount_;
    if (acknowledged && s.Receipt) {
      // Only an admitted receipt becomes acknowledged. One already marked retired keeps that
      // state, even when a cumulative acknowledgement covers its slot.
      uint32_t expected = kReceiptFrameAdmitted;
      s.Receipt->State.compare_exchange_strong(expected, kReceiptFrameAcknowledged);
    }
    if (s.Msg) graveyard_.push_back(std::move(s.Msg));
    s = Slot{};
  }
  head_ = (head_ + k) & (slots_.size() - 1);
  held_ -= k;
  firstSeq_ += k;
  if (accounting_) releaseBytes(released, escapeLeft);
  // Memory follows the messages held, not the window. Shrinking only at an eighth keeps a
  // buffer that fills and empties around one size from reallocating each time.
  if (slots_.size() > kMinSlots && held_ * 8 <= slots_.size()) {
    // With 128 slots and 16 messages left, 16 * 8 reaches 128 and the ring shrinks to 32, which
    // leaves room to double before it grows again.
    resize(std::max(kMinSlots, std::bit_ceil(std::max<uint64_t>(held_ * 2, 1))));
  }
  // The cursor is an index from the oldest slot, so it moves back with the removal: at 5, with 3
  // removed, it becomes 2 and names the same message.
  nextIndexToDeliver_ = nextIndexToDeliver_ <= k ? 0 : nextIndexToDeliver_ - k;
  FireWake(wake_);
  wakeProducers();
}

// Gives up on a message that has used its sends. Its bytes are released at once, but the slot
// stays as a placeholder until it reaches the front, because the numbers of later slots depend on
// their position.
void AckBuffer::retire(uint64_t i) {
  Slot& s = at(i);
  if (s.Receipt) s.Receipt->State.store(kReceiptFrameRetired);
  const uint64_t seq = firstSeq_ + i;
  s.Msg.reset();
  s.Retired = true;
  ++retiredCount_;
  if (accounting_) releaseBytes(s.Size, seq == escapeSeq_);
  // Keeps removeOldest from releasing the same bytes a second time.
  s.Size = 0;
  // A retired message no longer counts as an outstanding request, so tryAdmit may again let a
  // message exceed the byte limits.
  if (seq == lastFlaggedSeq_) lastFlaggedSeq_ = 0;
  wakeAll();
}

// Removes the run of retired slots at the front and records their numbers in a ring of the last
// 64, so that Ack can accept a late acknowledgement for one of them instead of reporting an error.
void AckBuffer::releaseLeadingRetired() {
  if (retiredCount_ == 0) return;
  uint64_t k = 0;
  while (k < held_ && at(k).Retired) ++k;
  if (k == 0) return;
  if (!releasedRetired_) releasedRetired_ = std::make_unique<std::array<uint64_t, 64>>();
  for (uint64_t i = 0; i < k; ++i) {
    (*releasedRetired_)[releasedNext_] = firstSeq_ + i;
    releasedNext_ = (releasedNext_ + 1) % releasedRetired_->size();
    releasedCount_ = std::min(releasedCount_ + 1, releasedRetired_->size());
  }
  removeOldest(k, false);
}

base::Expected<void> AckBuffer::Ack(uint64_t x) {
  if (onAck_) onAck_();
  std::vector<MessagePtr> dead;  // freed once the lock is released
  std::lock_guard lk(mu_);
  // For x below firstSeq_ the subtraction wraps to a huge value, so the single test i < held_
  // rejects numbers on both sides of the held range.
  const uint64_t i = x - firstSeq_;
  if (releasedRetired_ && i >= held_ &&
      std::find(releasedRetired_->begin(), releasedRetired_->begin() + releasedCount_, x) !=
          releasedRetired_->begin() + releasedCount_) {
    return {};
  }
  if (x >= nextSeq_ && x != std::numeric_limits<uint64_t>::max()) {
    return base::Errorf("unexpected acked sequence number: {}", x);
  }
  if (i < held_) {
    // With firstSeq_ 10 and a cursor of 2, acknowledging 11 gives index 1 and frees 10 and 11,
    // while 12 is refused as undelivered. Index 0 is also accepted with the cursor at 0, where
    // ResetDelivery leaves it: the oldest message may be acknowledged before it is sent again.
    if (i < nextIndexToDeliver_ || (nextIndexToDeliver_ == 0 && i == 0)) {
      // What no producer took since the last acknowledgement is freed here, and so is all of
      // it once nothing is held: producers that pause must not keep acknowledged records.
      collect(dead);
      removeOldest(i + 1, true);
      releaseLeadingRetired();
      if (held_ == 0) collect(dead);
      return {};
    }
    const uint64_t nextSeq = nextIndexToDeliver_ < held_ ? firstSeq_ + nextIndexToDeliver_ : 0;
    return base::Errorf(
        "acked message (seq: {}, index: {}) has not yet been delivered (next_seq: {}, "
        "next_index: {})",
        x, i, nextSeq, nextIndexToDeliver_);
  }
  return base::Errorf("acked message (seq: {}) is not in buffer", x);
}

// Searches from the newest slot back, so it usually ends at the first step when live messages
// follow.
bool AckBuffer::isLastLive(uint64_t i) const {
  for (uint64_t j = held_; j-- > i + 1;) {
    if (!at(j).Retired) return false;
  }
  return true;
}

std::optional<Delivery> AckBuffer::nextToDeliver() {
  while (nextIndexToDeliver_ < held_) {
    const uint64_t i = nextIndexToDeliver_;
    Slot& s = at(i);
    if (s.Retired) {
      ++nextIndexToDeliver_;
      continue;
    }
    if (s.Receipt && s.MaxSends > 0) {
      if (s.Sends >= s.MaxSends) {
        retire(i);
        // The cursor must advance before the release. If index 0 is retired, it goes to 1 and
        // removeOldest(1) brings it back to 0, the next message; the other order would skip that
        // message. The reference s must not be used afterwards, since the ring may have been
        // reallocated.
        ++nextIndexToDeliver_;
        releaseLeadingRetired();
        continue;
      }
      ++s.Sends;
    }
    // During a drain no further message will come to trigger a request, so the last live one has
    // to ask for the acknowledgement.
    Delivery d{s.Msg, !running_ && isLastLive(i)};
    ++nextIndexToDeliver_;
    return d;
  }
  return std::nullopt;
}

size_t AckBuffer::TakeForDelivery(std::vector<Delivery>& out, size_t max) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  while (n < max) {
    auto d = nextToDeliver();
    if (!d) break;
    out.push_back(std::move(*d));
    ++n;
  }
  // Only an empty result arms the notifier. A caller that stops after a partial batch will not be
  // notified and must call again until it gets 0. Setting the flag under the same lock means no
  // admission can slip in between.
  if (n == 0) deliveryIdle_ = true;
  return n;
}

void AckBuffer::ResetDelivery() {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    nextIndexToDeliver_ = 0;
    for (uint64_t i = 0; i < held_; ++i) {
      Slot& s = at(i);
      // Messages without sends left are retired now instead of being offered again. The slots are
      // removed only after the loop, as a removal inside it would shift the indexes.
      if (!s.Retired && s.Receipt && s.MaxSends > 0 && s.Sends >= s.MaxSends) retire(i);
    }
    releaseLeadingRetired();
    if (deliveryIdle_ && held_ > 0 && onReady_) {
      deliveryIdle_ = false;
      notify = onReady_;
    }
  }
  if (notify) notify();
}

void AckBuffer::UpdateCapacity(uint64_t w) {
  std::lock_guard lk(mu_);
  if (w == window_) return;
  window_ = w;
  // Rounds down, so a window of 1 gives 0 and is raised to 1 below; tryAdmit divides by this
  // value.
  ackEvery_ = static_cast<uint64_t>(static_cast<double>(w) * 0.5);
  if (ackEvery_ == 0) ackEvery_ = 1;
  wakeAll();
}

uint64_t AckBuffer::GetCurrentCapacity() const {
  std::lock_guard lk(mu_);
  return window_;
}

std::vector<SharedMessage> AckBuffer::GetUnAcked() const {
  std::lock_guard lk(mu_);
  std::vector<SharedMessage> out;
  out.reserve(held_ - retiredCount_);
  for (uint64_t i = 0; i < held_; ++i) {
    if (!at(i).Retired) out.push_back(at(i).Msg);
  }
  return out;
}

size_t AckBuffer::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

uint64_t AckBuffer::BufferedBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

void AckBuffer::BeginDrain() {
  std::lock_guard lk(mu_);
  running_ = false;
  wakeAll();
}

base::Expected<void> AckBuffer::Drain(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  running_ = false;
  wakeAll();
  for (;;) {
    // Checked before any failure cause, so a buffer that has emptied reports success even if the
    // context ended meanwhile.
    if (held_ == 0) return {};
    std::optional<base::Error> cause;
    if (closed_) {
      cause = base::Error(ErrClientClosed);
    } else if (ctx.Done()) {
      cause = ctx.Err();
    } else if (auto d = ctx.Deadline(); d && ctx.GetClock().Steady() >= *d) {
      // The deadline's timer runs on the clock's one timer thread and may not have run yet;
      // waiting again would return at once, and a thousand clients spinning here starve that
      // very thread.
      cause = base::Error(base::ErrDeadlineExceeded);
    }
    if (cause) {
      // Zero marks "none found yet", as numbers start at 1. With 10 to 13 held and 11 retired, the
      // error reports 3 messages from 10 to 13.
      uint64_t first = 0;
      uint64_t last = 0;
      for (uint64_t i = 0; i < held_; ++i) {
        if (at(i).Retired) continue;
        if (first == 0) first = firstSeq_ + i;
        last = firstSeq_ + i;
      }
      if (first == 0) first = last = firstSeq_;
      return MakeDrainError(static_cast<int64_t>(held_ - retiredCount_), first, last,
                            std::move(*cause));
    }
    auto wake = takeWake();
    lk.unlock();
    {
      auto sub = ctx.OnDone([wake] { wake->Fire(); });
      wake->WaitUntil(clock_, ctx.Deadline().value_or(base::kForever));
    }
    lk.lock();
  }
}

base::Expected<void> AckBuffer::WaitForStates(
    const base::Context& ctx, const std::vector<std::shared_ptr<ReceiptState>>& states,
    const std::function<bool()>& stop) {
  std::unique_lock lk(mu_);
  // stop runs with mu_ held, so it must not call back into this buffer. It is evaluated again only
  // after a wake, so whoever changes its answer must also cause one.
  while (!closed_ && !stop()) {
    if (ctx.Done()) return *ctx.Err();
    bool pending = false;
    for (const auto& s : states) {
      switch (s->State.load()) {
        case kReceiptFrameAdmitted:
          pending = true;
          break;
        case kReceiptFrameAcknowledged:
          break;
        case kReceiptFrameRetired:
          return ErrReceiptRetired;
        default:
          return ErrInvalidReceipt;
      }
    }
    if (!pending) return {};
    // Taken under the lock that covered the state checks, so a removal or retirement after them
    // still ends the wait.
    auto wake = takeWake();
    lk.unlock();
    {
      auto sub = ctx.OnDone([wake] { wake->Fire(); });
      wake->WaitUntil(clock_, ctx.Deadline().value_or(base::kForever));
    }
    lk.lock();
  }
  return ErrClientClosed;
}

void AckBuffer::Close() {
  std::vector<MessagePtr> dead;  // freed once the lock is released
  std::lock_guard lk(mu_);
  collect(dead);
  if (closed_) return;
  // Comes before Unregister, which may destroy the group. Held messages stay in the ring, so
  // GetUnAcked still returns them after closing.
  if (accounting_ && shared_) shared_->ReleaseFor(bytes_, escapeBytes_, group_);
  closed_ = true;
  running_ = false;
  bytes_ = 0;
  escapeBytes_ = 0;
  if (registered_) {
    shared_->Unregister(group_);
    registered_ = false;
  }
  wakeAll();
}

bool AckBuffer::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void AckBuffer::ReleaseReceiptTracking() {
  std::lock_guard lk(mu_);
  for (uint64_t i = 0; i < held_; ++i) {
    at(i).Receipt.reset();
    // Without a receipt and a limit, these messages are no longer retired and can be delivered
    // again any number of times.
    at(i).MaxSends = 0;
  }
}

}  // namespace vrxclient
