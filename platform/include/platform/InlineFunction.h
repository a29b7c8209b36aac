#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <class Signature>
class InlineFunction;

// A copyable callable wrapper like std::function, for the completions of the per-chunk platform
// calls: a callable of up to four pointers (a weak reference and the step that follows, say) is
// kept inside the wrapper instead of on the heap, so handing one to the platform allocates
// nothing. Larger callables go to the heap as with std::function. Calling an empty one throws
// std::bad_function_call.
template <class R, class... Args>
class InlineFunction<R(Args...)> {
 public:
  static constexpr std::size_t inlineCapacity = 4 * sizeof(void*);
  // Whether a callable of type D is kept inside the wrapper.
  template <class D>
  static constexpr bool keepsInline =
      sizeof(D) <= inlineCapacity &&
      alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;

  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}  // NOLINT: converts like std::function

  template <class F, class D = std::decay_t<F>>
  requires(!std::is_same_v<D, InlineFunction> && std::is_invocable_r_v<R, D&, Args...> &&
           std::is_copy_constructible_v<D>)
      InlineFunction(F&& callable) {  // NOLINT: converts like std::function
    if (isEmptyCallable(callable)) return;
    if constexpr (keepsInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(callable));
      operations_ = &inlineOperations<D>;
    } else {
      ::new (static_cast<void*>(storage_)) D*(new D(std::forward<F>(callable)));
      operations_ = &heapOperations<D>;
    }
  }

  InlineFunction(const InlineFunction& other) : operations_(other.operations_) {
    if (operations_) operations_->copy(other.storage_, storage_);
  }
  InlineFunction(InlineFunction&& other) noexcept : operations_(other.operations_) {
    if (operations_) operations_->move(other.storage_, storage_);
    other.operations_ = nullptr;
  }
  InlineFunction& operator=(const InlineFunction& other) {
    if (this != &other) *this = InlineFunction(other);
    return *this;
  }
  InlineFunction& operator=(InlineFunction&& other) noexcept {
    if (this == &other) return *this;
    reset();
    operations_ = other.operations_;
    if (operations_) operations_->move(other.storage_, storage_);
    other.operations_ = nullptr;
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~InlineFunction() { reset(); }

  explicit operator bool() const noexcept { return operations_ != nullptr; }

  R operator()(Args... args) const {
    if (!operations_) throw std::bad_function_call();
    return operations_->invoke(storage_, std::forward<Args>(args)...);
  }

 private:
  struct Operations {
    R (*invoke)(void* storage, Args&&... args);
    void (*copy)(const void* from, void* to);
    // Constructs at `to` from `from` and leaves `from` destroyed.
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  // Empty function pointers and empty std::functions make an empty wrapper, as they do for
  // std::function.
  template <class D>
  static bool isEmptyCallable(const D& callable) {
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      return callable == nullptr;
    } else if constexpr (std::is_same_v<D, std::function<R(Args...)>>) {
      return !callable;
    } else {
      return false;
    }
  }

  template <class D>
  static D& inlineTarget(void* storage) {
    return *std::launder(static_cast<D*>(storage));
  }
  template <class D>
  static D*& heapTarget(void* storage) {
    return *std::launder(static_cast<D**>(storage));
  }

  template <class D>
  static constexpr Operations inlineOperations{
      [](void* storage, Args&&... args) -> R {
        return std::invoke(inlineTarget<D>(storage), std::forward<Args>(args)...);
      },
      [](const void* from, void* to) { ::new (to) D(inlineTarget<D>(const_cast<void*>(from))); },
      [](void* from, void* to) noexcept {
        D& source = inlineTarget<D>(from);
        ::new (to) D(std::move(source));
        source.~D();
      },
      [](void* storage) noexcept { inlineTarget<D>(storage).~D(); }};

  template <class D>
  static constexpr Operations heapOperations{
      [](void* storage, Args&&... args) -> R {
        return std::invoke(*heapTarget<D>(storage), std::forward<Args>(args)...);
      },
      [](const void* from, void* to) {
        ::new (to) D*(new D(*heapTarget<D>(const_cast<void*>(from))));
      },
      [](void* from, void* to) noexcept { ::new (to) D*(heapTarget<D>(from)); },
      [](void* storage) noexcept { delete heapTarget<D>(storage); }};

  void reset() noexcept {
    if (operations_) operations_->destroy(storage_);
    operations_ = nullptr;
  }

  alignas(std::max_align_t) mutable unsigned char storage_[inlineCapacity];
  const Operations* operations_ = nullptr;
};

}  // namespace platform
