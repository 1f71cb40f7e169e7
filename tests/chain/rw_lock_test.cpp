/*
 * Checks two things: that RwLock keeps new readers out once a writer is waiting behind an existing
 * reader, and that Locked<long> write guards serialise increments from four threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support_io/rw_lock.hpp"

namespace {

using corvane::support_io::Locked;
using corvane::support_io::RwLock;

TEST(RwLock, WaitingWriterKeepsNewReadersOut) {
  RwLock lock;
  lock.lock_shared();  // the reader already inside
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // Blocks until the reader taken above unlocks further down, so written stays false until then.
    std::unique_lock w(lock);
    written = true;
  });
  // Once the writer waits, no new reader gets in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool reader_kept_out = false;
  // Polls because the writer thread may not have begun waiting yet; each try_lock_shared that
  // succeeds is undone at once, so only the original reader stays inside.
  while (!reader_kept_out && std::chrono::steady_clock::now() < deadline) {
    reader_kept_out = !lock.try_lock_shared();
    if (!reader_kept_out) lock.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_TRUE(reader_kept_out);
  EXPECT_FALSE(written);
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  // With nobody waiting, readers share the lock and keep writers out.
  std::shared_lock a(lock);
  // With no writer waiting, a second reader gets in beside the shared_lock while a writer is still
  // refused.
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
}

TEST(RwLock, LockedValueSeesWritesAndCountsUnderContention) {
  Locked<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ++*counter.write();
        const long seen = *counter.read();
        ASSERT_GT(seen, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times 2000 increments gives 8000, and any lost update would show as a smaller
  // count.
  EXPECT_EQ(*counter.read(), 8000);
}

}  // namespace
