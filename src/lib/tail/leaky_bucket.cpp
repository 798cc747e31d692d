/*
 * Holds a fractional level that leaks lazily: Pour has update subtract what leaked since
 * Lastupdate before it tests for room, while the const queries work from the stored level.
 */
#include "lib/tail/leaky_bucket.h"

#include <algorithm>

namespace tail {

LeakyBucket LeakyBucket::New(uint16_t size, base::Duration leakInterval, base::Clock& clock) {
  LeakyBucket b;
  b.Size = size;
  b.LeakInterval = leakInterval;
  b.Now = &clock;
  b.Lastupdate = clock.Now();
  return b;
}

void LeakyBucket::update() {
  const base::SysTime now = Now->Now();
  // An interval of zero means no leak, and no division by it. At 100 ms, a level of 4 becomes 1.5
  // after 250 ms.
  if (Fill > 0 && LeakInterval.count() > 0) {
    const double leaked =
        static_cast<double>((now - Lastupdate).count()) / static_cast<double>(LeakInterval.count());
    Fill = std::max(0.0, Fill - leaked);
  }
  Lastupdate = now;
}

bool LeakyBucket::Pour(uint16_t amount) {
  update();
  if (Fill + amount > Size) return false;
  Fill += amount;
  return true;
}

// An empty bucket gives Lastupdate, and TimeToDrain turns negative once the drain time has passed.
base::SysTime LeakyBucket::DrainedAt() const {
  const double ns = static_cast<double>(LeakInterval.count()) * Fill;
  return Lastupdate + base::Duration(static_cast<int64_t>(ns));
}

base::Duration LeakyBucket::TimeToDrain() const { return DrainedAt() - Now->Now(); }

base::Duration LeakyBucket::TimeSinceLastUpdate() const { return Now->Now() - Lastupdate; }

LeakyBucketSer LeakyBucket::Serialise() const { return {Size, Fill, LeakInterval, Lastupdate}; }

LeakyBucket LeakyBucketSer::DeSerialise() const {
  LeakyBucket b;
  b.Size = Size;
  b.Fill = Fill;
  b.LeakInterval = LeakInterval;
  b.Lastupdate = Lastupdate;
  return b;
}

}  // namespace tail
