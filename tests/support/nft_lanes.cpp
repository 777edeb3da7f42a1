// Replaces the library's count of nft commands run at once with one the test
// sets.
#include "nft_lanes.hpp"

#include <atomic>

namespace {
std::atomic<std::size_t> lanes{4};
}

namespace vornik {
namespace internal {
std::size_t nft_lanes() { return lanes.load(); }
}  // namespace internal
}  // namespace vornik

void test_nft_lanes::set(std::size_t n) { lanes.store(n); }
