// A leaky bucket that limits how many lines a follower delivers: each line pours one unit in,
// and one unit leaks out every LeakInterval.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace tail {

struct LeakyBucketSer;

struct LeakyBucket {
  uint16_t Size = 0;  // capacity in lines
  double Fill = 0;
  base::Duration LeakInterval{0};
  base::SysTime Lastupdate;
  base::Clock* Now = &base::Clock::Real();

  static LeakyBucket New(uint16_t size, base::Duration leakInterval,
                         base::Clock& clock = base::Clock::Real());

  // Accepts the amount when it fits; a refused amount leaves the bucket as it was.
  bool Pour(uint16_t amount);
  base::SysTime DrainedAt() const;
  base::Duration TimeToDrain() const;
  base::Duration TimeSinceLastUpdate() const;
  LeakyBucketSer Serialise() const;

 private:
  void update();
};

// A bucket as stored: the same without its clock.
struct LeakyBucketSer {
  uint16_t Size = 0;
  double Fill = 0;
  base::Duration LeakInterval{0};
  base::SysTime Lastupdate;

  // The stored bucket on the system clock.
  LeakyBucket DeSerialise() const;
};

}  // namespace tail
