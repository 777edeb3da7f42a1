// How many nft commands of one batch run at once.
#include <algorithm>
#include <thread>

#include "nftables_path.hpp"

namespace vornik {
namespace internal {

std::size_t nft_lanes() {
  static const std::size_t lanes =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return lanes;
}

}  // namespace internal
}  // namespace vornik
