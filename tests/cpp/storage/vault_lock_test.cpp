// The vault lock grants in arrival order: overlapping readers cannot keep a
// writer out, a writer cannot keep readers out, and readers share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tulvo/storage.hpp"

namespace tulvo {
namespace {

using namespace std::chrono_literals;

TEST(VaultLock, ReadersShareAndAWriterExcludes) {
  detail::FairSharedMutex m;
  std::shared_lock<detail::FairSharedMutex> r1(m);
  std::atomic<bool> second_reader{false};
  std::thread t([&] {
    std::shared_lock<detail::FairSharedMutex> r2(m);
    second_reader = true;
  });
  t.join();  // would hang if readers did not share
  EXPECT_TRUE(second_reader);
  std::atomic<bool> wrote{false};
  std::thread w([&] {
    std::unique_lock<detail::FairSharedMutex> x(m);
    wrote = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote);
  r1.unlock();
  w.join();
  EXPECT_TRUE(wrote);
}

TEST(VaultLock, OverlappingReadersDoNotStarveAWriter) {
  detail::FairSharedMutex m;
  std::atomic<bool> stop{false};
  // Two readers whose holds overlap, so the lock is never free of readers
  // unless arrivals queue behind a waiting writer.
  auto reader = [&] {
    while (!stop) {
      std::shared_lock<detail::FairSharedMutex> r(m);
      std::this_thread::sleep_for(2ms);
    }
  };
  std::thread a(reader);
  std::this_thread::sleep_for(1ms);
  std::thread b(reader);
  std::this_thread::sleep_for(10ms);
  std::atomic<int> writes{0};
  std::thread w([&] {
    for (int i = 0; i < 20; ++i) {
      std::unique_lock<detail::FairSharedMutex> x(m);
      ++writes;
    }
  });
  w.join();  // would wait forever under a reader-preferring lock
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(writes, 20);
}

TEST(VaultLock, SteadyWriterDoesNotStarveReaders) {
  detail::FairSharedMutex m;
  std::atomic<bool> stop{false};
  std::thread w([&] {
    while (!stop) {
      std::unique_lock<detail::FairSharedMutex> x(m);
      std::this_thread::sleep_for(1ms);
    }
  });
  int reads = 0;
  for (int i = 0; i < 20; ++i) {
    std::shared_lock<detail::FairSharedMutex> r(m);
    ++reads;
  }
  stop = true;
  w.join();
  EXPECT_EQ(reads, 20);
}

}  // namespace
}  // namespace tulvo
