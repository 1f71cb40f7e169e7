#pragma once
// A writer-preferring reader/writer lock and the two small wrappers that
// keep a value behind a lock.
//
// Writer preference: once a writer waits, new readers queue behind it, so a
// steady stream of short reads cannot keep a writer (block application) out
// for ever. The price is that a thread must never take a read lock it
// already holds: with a writer queued in between, the second read waits for
// the writer, which waits for the first read. Code that runs under a
// caller's lock therefore takes the locked value by plain reference and
// never locks again.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace corvane::support_io {

// Meets the SharedMutex requirements: usable with std::unique_lock and
// std::shared_lock.
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    std::unique_lock g(mu_);
    ++waiting_writers_;
    writers_cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard g(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard g(mu_);
    writer_ = false;
    if (waiting_writers_ != 0) {
      writers_cv_.notify_one();
    } else {
      readers_cv_.notify_all();
    }
  }

  void lock_shared() {
    std::unique_lock g(mu_);
    readers_cv_.wait(g, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard g(mu_);
    if (writer_ || waiting_writers_ != 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard g(mu_);
    --readers_;
    if (readers_ == 0 && waiting_writers_ != 0) writers_cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_ = false;
};

// Access to a locked value for as long as the guard lives.
template <class V, class Lock>
class LockedRef {
 public:
  LockedRef(Lock lock, V& value) : lock_(std::move(lock)), value_(&value) {}
  V& operator*() const { return *value_; }
  V* operator->() const { return value_; }

 private:
  Lock lock_;
  V* value_;
};

// A value behind a RwLock: many readers or one writer.
template <class T>
class Locked {
 public:
  using ReadGuard = LockedRef<const T, std::shared_lock<RwLock>>;
  using WriteGuard = LockedRef<T, std::unique_lock<RwLock>>;

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  ReadGuard read() const { return ReadGuard(std::shared_lock(lock_), value_); }
  // The read guard when readers may enter at once; none while a writer holds
  // or waits for the lock. For callers that must not block.
  std::optional<ReadGuard> try_read() const {
    std::shared_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return ReadGuard(std::move(lock), value_);
  }
  WriteGuard write() { return WriteGuard(std::unique_lock(lock_), value_); }

 private:
  mutable RwLock lock_;
  T value_;
};

// A value behind a plain mutex.
template <class T>
class Guarded {
 public:
  using Guard = LockedRef<T, std::unique_lock<std::mutex>>;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(std::unique_lock(mu_), value_); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace corvane::support_io
