// Replaces fsync, fdatasync and rename: each call is noted, then made
// through the system library's own function.
#include "sync_log.hpp"

#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

// Guards the vector that log() returns, since tests may sync and rename from several threads at
// once.
std::mutex& mtx() {
  static std::mutex* m = new std::mutex;  // never destroyed: calls may come at exit
  return *m;
}
// Takes no lock itself: a caller holds mtx() for as long as it uses the reference.
std::vector<std::string>& log() {
  static auto* l = new std::vector<std::string>;
  return *l;
}

void note(const std::string& entry) {
  std::lock_guard<std::mutex> lock(mtx());
  log().push_back(entry);
}

// Describes the descriptor as it stands just before the sync; whatever is not a folder is noted as
// a file with its size.
std::string what(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "unknown";
  if (S_ISDIR(st.st_mode)) return "folder";
  return "file " + std::to_string(st.st_size);
}

template <class F>
F next(const char* name) {
  // RTLD_NEXT searches past the object holding this code; a plain lookup could find the
  // replacement again, which would then call itself without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  note("fsync " + what(fd));
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  note("fdatasync " + what(fd));
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  note(std::string("rename ") + to);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

void sync_log::start() {
  std::lock_guard<std::mutex> lock(mtx());
  log().clear();
}

std::vector<std::string> sync_log::entries() {
  // The copy is made under the lock, so later calls do not change what the test holds.
  std::lock_guard<std::mutex> lock(mtx());
  return log();
}
