// The reader-writer lock: a writer alone, readers together, a writer never
// held back by a stream of readers, sleepers woken.
#include "locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

using vornik::internal::reader_lock;
using vornik::internal::shared_mutex;
using vornik::internal::writer_lock;

// Waits for `done` at most `seconds`; a lock that never lets a thread
// through ends the test program instead of hanging it.
void finishes(std::future<void>& done, int seconds, const char* what) {
  if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not finish within " << seconds << " s";
  std::abort();
}

TEST(locks_test, writers_are_alone_and_readers_never_see_half_a_write) {
  shared_mutex m;
  std::uint64_t first = 0, second = 0;  // equal whenever no writer holds m
  std::atomic<bool> torn{false};
  std::atomic<int> readers_in{0}, most_readers_in{0};
  constexpr int writers = 4, writes = 20000, readers = 4, reads = 50000;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < writes; ++i) {
        writer_lock lock(m);
        ++first;
        std::this_thread::yield();  // a reader let in now would see them differ
        ++second;
      }
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < reads; ++i) {
        reader_lock lock(m);
        const int in = readers_in.fetch_add(1) + 1;
        int most = most_readers_in.load();
        while (in > most && !most_readers_in.compare_exchange_weak(most, in)) {
        }
        if (first != second) torn = true;
        readers_in.fetch_sub(1);
      }
    });
  }
  std::future<void> done = std::async(std::launch::async, [&] {
    for (std::thread& t : threads) t.join();
  });
  finishes(done, 120, "the writers and readers");
  EXPECT_FALSE(torn) << "a reader was let in while a writer held the lock";
  EXPECT_EQ(first, std::uint64_t{writers} * writes) << "a write was lost: two writers at once";
  EXPECT_EQ(second, first);
}

TEST(locks_test, a_stream_of_readers_holds_no_writer_back) {
  shared_mutex m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Each reader is back in before the one before it is out: without a
      // writer's turn, the lock would never be free of readers.
      while (!stop.load()) {
        reader_lock lock(m);
        std::this_thread::yield();
      }
    });
  }
  std::future<void> writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) writer_lock lock(m);
  });
  finishes(writes, 60, "a thousand writes among readers");
  stop = true;
  for (std::thread& t : readers) t.join();
}

TEST(locks_test, readers_asleep_behind_a_writer_and_a_writer_behind_readers_are_woken) {
  shared_mutex m;
  std::atomic<int> through{0};
  std::vector<std::thread> readers;
  std::future<void> all_through;
  {
    writer_lock lock(m);
    for (int r = 0; r < 8; ++r) {
      readers.emplace_back([&] {
        reader_lock l(m);
        ++through;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // they go to sleep
    EXPECT_EQ(through.load(), 0) << "a reader came in past the writer";
  }
  all_through = std::async(std::launch::async, [&] {
    for (std::thread& t : readers) t.join();
  });
  finishes(all_through, 30, "the readers behind a writer");
  EXPECT_EQ(through.load(), 8);

  // A writer waiting for a reader that holds the lock gets it when that
  // reader lets go.
  std::promise<void> reader_in;
  std::promise<void> let_go;
  std::thread reader([&] {
    reader_lock l(m);
    reader_in.set_value();
    let_go.get_future().wait();
  });
  reader_in.get_future().wait();
  std::atomic<bool> written{false};
  std::future<void> write = std::async(std::launch::async, [&] {
    writer_lock lock(m);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(written.load()) << "the writer came in past a reader";
  let_go.set_value();
  finishes(write, 30, "the writer behind a reader");
  EXPECT_TRUE(written.load());
  reader.join();
}

}  // namespace
