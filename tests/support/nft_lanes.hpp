// How many nft commands of one batch run at once in the test binaries that
// link nft_lanes.cpp, which replaces the library's count (one per processor,
// 8 at most): 4, whatever the machine, unless a test sets another.
#ifndef FENLOCK_TESTS_NFT_LANES_HPP
#define FENLOCK_TESTS_NFT_LANES_HPP

#include <cstddef>

namespace test_nft_lanes {

// Sets the count for the batches carried out from now on.
void set(std::size_t lanes);

// Sets the count for the life of the object, then puts back 4.
struct scoped {
  explicit scoped(std::size_t lanes) { set(lanes); }
  ~scoped() { set(4); }
  scoped(const scoped&) = delete;
  scoped& operator=(const scoped&) = delete;
};

}  // namespace test_nft_lanes

#endif
