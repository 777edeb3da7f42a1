// The lifts a fleet link knows of lately. Not installed.
#ifndef FENLOCK_SRC_FLEET_LIFTS_HPP
#define FENLOCK_SRC_FLEET_LIFTS_HPP

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "locks.hpp"

namespace vornik {
namespace internal {

// The lifts of the last clock skew, the fleet's and this host's own (kept
// until sent, then for the skew), by address: a ban that began at or before
// one is not taken again, from its message sent again or from its key read
// before the lift went out. Any thread; its one lock is never held while
// anything else is called.
class fleet_lifts {
 public:
  // A lift of `address` at `when` that came from the fleet...
  void note(const std::string& address, std::int64_t when);
  // ...one made here, kept until sent() and then for the skew.
  void note_own(const std::string& address, std::int64_t when);
  void sent(const std::string& address);

  // Whether a ban of `address` that began at `start` was lifted so (a ban
  // in the lift's own second is taken as lifted).
  bool lifted_since(const std::string& address, std::int64_t start) const;

 private:
  void remember(const std::string& address, std::int64_t when, std::int64_t keep_until);

  struct seen {
    std::int64_t when, keep_until;
  };
  mutable mutex mtx;
  std::map<std::string, seen> recent GUARDED_BY(mtx);  // most_waiting at most
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_LIFTS_HPP
