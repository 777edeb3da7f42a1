// The reserve: descriptors of /dev/null, closed to make room and opened
// again after.
#include "spare_descriptors.hpp"

#include "locks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace vornik {
namespace internal {
namespace {

mutex reserve_mtx;
std::vector<int> reserve GUARDED_BY(reserve_mtx);
int keepers GUARDED_BY(reserve_mtx) = 0;

void take_again() {
  mutex_lock lock(reserve_mtx);
  while (keepers > 0 && reserve.size() < static_cast<std::size_t>(spare_descriptors::held_most)) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // no room now: the next end tries again
    reserve.push_back(fd);
  }
}

}  // namespace

spare_descriptors::keeper::keeper() {
  {
    mutex_lock lock(reserve_mtx);
    ++keepers;
  }
  take_again();
}

spare_descriptors::keeper::~keeper() {
  mutex_lock lock(reserve_mtx);
  if (--keepers > 0) return;
  for (const int fd : reserve) ::close(fd);
  reserve.clear();
}

spare_descriptors::spare_descriptors(int n) {
  mutex_lock lock(reserve_mtx);
  for (; n > 0 && !reserve.empty(); --n) {
    ::close(reserve.back());
    reserve.pop_back();
  }
}

spare_descriptors::~spare_descriptors() { take_again(); }

}  // namespace internal
}  // namespace vornik
