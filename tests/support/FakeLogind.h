#pragma once

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace forkgate_test {

// systemd-logind as a sleep-watching client meets it, on the test's system bus: it owns
// org.freedesktop.login1 (or, as an impostor, leaves the name to others), answers
// org.freedesktop.login1.Manager.Inhibit with the write end of a pipe whose read end it keeps,
// as logind hands out a FIFO, and sends PrepareForSleep when the test says so. Its connection is
// served on a thread of its own; what the test asks runs there.
class FakeLogind {
 public:
  struct InhibitCall {
    std::string caller;
    std::vector<std::string> arguments;
  };

  FakeLogind(const std::string& address, bool ownsName) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
        sd_bus_add_object(bus_, nullptr, kPath, &FakeLogind::onCall, this) < 0 ||
        (ownsName && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)) {
      return;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_, &unique) < 0) return;
    uniqueName_ = unique;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeLogind() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
    for (const int fd : lockEnds_) ::close(fd);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const { return ready_; }
  const std::string& uniqueName() const { return uniqueName_; }

  // Sends PrepareForSleep(sleeping) to every listener, or to `destination` alone, and returns once
  // the bus has read it (a round trip to the bus after it): true when it was sent.
  bool sendPrepareForSleep(bool sleeping, const std::string& destination = "") {
    return run([this, sleeping, &destination] {
      sd_bus_message* signal = nullptr;
      int result = sd_bus_message_new_signal(bus_, &signal, kPath, kInterface, "PrepareForSleep");
      if (result >= 0 && !destination.empty()) {
        result = sd_bus_message_set_destination(signal, destination.c_str());
      }
      const int value = sleeping ? 1 : 0;
      if (result >= 0) result = sd_bus_message_append_basic(signal, 'b', &value);
      if (result >= 0) result = sd_bus_send(bus_, signal, nullptr);
      sd_bus_message_unref(signal);
      // GetId: a call to the bus that the system bus's policy allows everyone.
      return result >= 0 &&
             sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetId", nullptr, nullptr, nullptr) >= 0;
    });
  }

  std::vector<InhibitCall> inhibitCalls() {
    std::lock_guard lock(mutex_);
    return inhibitCalls_;
  }

  // The locks handed out that their holder has not closed yet.
  int locksHeld() {
    std::lock_guard lock(mutex_);
    int held = 0;
    for (const int fd : lockEnds_) {
      pollfd entry{fd, 0, 0};
      if (::poll(&entry, 1, 0) == 0) ++held;  // a closed write end shows as a hang-up
    }
    return held;
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/login1";
  static constexpr const char* kInterface = "org.freedesktop.login1.Manager";

  static int onCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeLogind*>(userdata);
    if (!sd_bus_message_is_method_call(call, kInterface, "Inhibit")) return 0;
    InhibitCall seen{sd_bus_message_get_sender(call) ? sd_bus_message_get_sender(call) : "", {}};
    for (int i = 0; i < 4; ++i) {
      const char* argument = nullptr;
      if (sd_bus_message_read_basic(call, 's', &argument) <= 0) break;
      seen.arguments.emplace_back(argument);
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
      // Counted before the holder can have it.
      std::lock_guard lock(self.mutex_);
      self.inhibitCalls_.push_back(std::move(seen));
      self.lockEnds_.push_back(ends[0]);
    }
    const int result = sd_bus_reply_method_return(call, "h", ends[1]);  // the reply takes a copy
    ::close(ends[1]);
    return result < 0 ? result : 1;
  }

  // Runs `task` on the serving thread and waits for its answer.
  bool run(std::function<bool()> task) {
    if (!ready_) return false;
    std::packaged_task<bool()> packaged(std::move(task));
    std::future<bool> answer = packaged.get_future();
    {
      std::lock_guard lock(mutex_);
      if (servingEnded_) return false;
      tasks_.push_back(std::move(packaged));
    }
    return answer.get();
  }

  void serve() {
    while (!stopping_) {
      std::vector<std::packaged_task<bool()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      for (std::packaged_task<bool()>& task : tasks) task();
      const int processed = sd_bus_process(bus_, nullptr);
      if (processed < 0) break;
      if (processed == 0) (void)sd_bus_wait(bus_, 10'000);  // the tasks are looked at again then
    }
    // What the test still waits for gets its answer (a failure, on a bus that is gone).
    std::lock_guard lock(mutex_);
    servingEnded_ = true;
    for (std::packaged_task<bool()>& task : tasks_) task();
  }

  sd_bus* bus_ = nullptr;
  std::string uniqueName_;
  bool ready_ = false;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::packaged_task<bool()>> tasks_;
  bool servingEnded_ = false;
  std::vector<InhibitCall> inhibitCalls_;
  std::vector<int> lockEnds_;
  std::thread thread_;
};

}  // namespace forkgate_test
