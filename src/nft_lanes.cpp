// How many nft commands of one batch run at once.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "nftables_path.hpp"

namespace vornik {
namespace internal {

std::size_t nft_lanes() {
  static const std::size_t lanes = [] {
    // The processors this process may run on, which a service manager or a
    // container may hold to fewer than the machine has.
    cpu_set_t cpus;
    const int allowed = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    const unsigned n =
        allowed > 0 ? static_cast<unsigned>(allowed) : std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n, 1, 8);
  }();
  return lanes;
}

}  // namespace internal
}  // namespace vornik
