// A few descriptors the library holds in reserve for the moments it must
// open some while the process has none left (a connection flood takes them
// all, accept() failing with EMFILE): freed just before a firewall command
// starts or a file is replaced, taken again once its own are closed, so
// that a ban is carried out and written then too. Not installed. Any
// thread; one process-wide lock guards the reserve, held only to free or
// take descriptors, never across a command.
#ifndef FENLOCK_SRC_SPARE_DESCRIPTORS_HPP
#define FENLOCK_SRC_SPARE_DESCRIPTORS_HPP

namespace vornik {
namespace internal {

// While one lives, `n` of the reserve are free for this thread's opens;
// its end takes the reserve again, whole, as far as the process has room.
// There is none while no keeper lives.
class spare_descriptors {
 public:
  // How many are held: a command's pipes and wait take five, a file's
  // replacement with its folder two.
  static constexpr int held_most = 8;

  // While one lives (a manager holds one), the reserve is kept: taken at
  // once, while there is room for it, and closed when the last one ends.
  class keeper {
   public:
    keeper();
    ~keeper();
    keeper(const keeper&) = delete;
    keeper& operator=(const keeper&) = delete;
  };

  explicit spare_descriptors(int n);
  ~spare_descriptors();
  spare_descriptors(const spare_descriptors&) = delete;
  spare_descriptors& operator=(const spare_descriptors&) = delete;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_SPARE_DESCRIPTORS_HPP
