#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class DispatchQoS { userInteractive, userInitiated, defaultQoS, utility, background };

// A queue of work items. Global queues run items concurrently on worker threads; the main queue
// and serial queues run one item at a time, in order.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(std::function<void()> work) = 0;
  // Runs the work no earlier than delaySeconds from now.
  virtual void asyncAfter(double delaySeconds, std::function<void()> work) = 0;

  static DispatchQueue& global(DispatchQoS qos = DispatchQoS::defaultQoS);
  static DispatchQueue& main();
  static std::shared_ptr<DispatchQueue> makeSerial(std::string label,
                                                   DispatchQoS qos = DispatchQoS::defaultQoS);
};

// What a platform provides behind the static accessors of DispatchQueue.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual DispatchQueue& globalQueue(DispatchQoS qos) = 0;
  virtual DispatchQueue& mainQueue() = 0;
  virtual std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label, DispatchQoS qos) = 0;
  // Serves the main queue on the calling thread until stopMainLoop() is called.
  virtual void runMainLoop() = 0;
  virtual void stopMainLoop() = 0;
};

// dispatch_main(): hands the calling thread to the main queue for good.
[[noreturn]] void dispatchMain();

}  // namespace platform
