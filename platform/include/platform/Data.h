#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// The standard allocator, except that an element made without a value is left uninitialised
// instead of zeroed: a receive buffer sized for the largest read is then not filled first only
// to be overwritten by the read.
template <class T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  using std::allocator<T>::allocator;

  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Raw bytes as the frameworks hand them over (audit tokens, flow payloads, messages).
// Data(n) and resize(n) leave the new bytes unset; give a value to fill them: Data(n, 0).
using Data = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

inline Data dataFromString(std::string_view text) { return Data(text.begin(), text.end()); }
inline std::string stringFromData(std::span<const std::uint8_t> data) {
  return std::string(data.begin(), data.end());
}

}  // namespace platform
