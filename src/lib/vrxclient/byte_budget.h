// ByteBudget: a limit on the estimated bytes that several acknowledgement buffers hold
// unacknowledged together. The simple form is one shared counter; the fair form serves the
// waiting producers of named groups in turn, 64 KiB at a time, and keeps a reserve of the total
// for groups that stay within their share.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "lib/vrxclient/wake.h"

namespace vrxclient {

class ByteBudget {
 public:
  struct Group;
  struct Waiter;

  struct Reservation {
    bool Admitted = false;
    bool Escaped = false;  // charged beyond the budget
    uint64_t Used = 0;     // the budget's use after the call
  };

  // A shared counter of `total` bytes (0: unlimited).
  static std::shared_ptr<ByteBudget> NewSimple(uint64_t total);
  // A fair budget; every buffer taking part must name its group.
  static std::shared_ptr<ByteBudget> NewFair(uint64_t total, uint64_t reserve, uint64_t minGroup);

  uint64_t Total() const;
  uint64_t Used() const;

  // The buffers' side. The buffers call these while holding their own lock, never the reverse.
  base::Expected<Group*> Register(const std::string& name);
  void Unregister(Group* g);
  // Asks for n bytes for group g. `waiter` is this producer's claim from an earlier refusal (or
  // empty) and is replaced by the claim to wait on when refused; `wake` is fired when waiting
  // may end.
  Reservation ReserveFor(uint64_t n, bool mayEscape, Group* g, std::shared_ptr<Waiter>& waiter,
                         const std::shared_ptr<Wake>& wake);
  // Gives up a claim, returning any bytes granted to it so far.
  void Cancel(const std::shared_ptr<Waiter>& waiter);
  void ReleaseFor(uint64_t n, uint64_t escapeBytes, Group* g);

  ByteBudget(uint64_t total, bool fair, uint64_t reserve, uint64_t minGroup);
  ~ByteBudget();

 private:
  using WaiterList = std::list<std::shared_ptr<Waiter>>;
  using GroupList = std::list<Group*>;

  Reservation reserveSimple(uint64_t n, bool mayEscape, const std::shared_ptr<Wake>& wake);
  bool fits(uint64_t n, const Group& g) const;
  uint64_t share(const Group& g) const;
  uint64_t need(const Group& g) const;
  void updateActive(Group& g);
  void refresh(Group& g);
  void schedule();
  Group* nextForReserve();
  void withdraw(const std::shared_ptr<Waiter>& w);
  void dropRef(Group& g);
  void charge(Group& g, uint64_t n);
  void removeFrom(GroupList& list, Group& g, bool Group::*in, GroupList::iterator Group::*at);
  void appendTo(GroupList& list, Group& g, bool Group::*in, GroupList::iterator Group::*at);
  void unblock(Group& g);

  mutable std::mutex mu_;
  const uint64_t total_;
  uint64_t used_ = 0;
  uint64_t escape_ = 0;
  const bool fair_;
  const uint64_t reserve_;
  const uint64_t minGroup_;
  std::map<std::string, std::unique_ptr<Group>> groups_;
  uint64_t active_ = 0;
  std::unique_ptr<Group> legacy_;
  std::vector<std::shared_ptr<Wake>> legacyWakes_;
  GroupList waiting_;
  GroupList reserveReady_;
  std::set<std::pair<uint64_t, Group*>> blocked_;  // smallest need first
};

}  // namespace vrxclient
