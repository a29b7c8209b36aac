#pragma once

#include <condition_variable>
#include <mutex>

// Clang's thread-safety analysis checks, at compile time, that every field marked GUARDED_BY is
// touched only with its lock held and that functions marked REQUIRES / EXCLUDES are called in the
// lock state they state. Other compilers see nothing.
#if defined(__clang__)
#define FORKGATE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FORKGATE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FORKGATE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FORKGATE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FORKGATE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FORKGATE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FORKGATE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FORKGATE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FORKGATE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FORKGATE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FORKGATE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FORKGATE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FORKGATE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// The one lock of the system: not recursive, annotated for the analysis.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits on a Mutex the caller holds; the wait releases and re-takes it, which the analysis
// treats as held throughout.
class ConditionVariable {
 public:
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
  }
  template <class Predicate>
  void wait(Mutex& mutex, Predicate done) REQUIRES(mutex) {
    while (!done()) wait(mutex);
  }
  template <class Clock, class Duration>
  std::cv_status waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_until(lock, deadline);
    lock.release();
    return status;
  }
  void notifyOne() { condition_.notify_one(); }
  void notifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace platform
