#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// Errors cross every platform boundary as values, the way NSError does: a domain, a code within
// it, and the text a user would be shown. One returned must be looked at.
struct [[nodiscard]] Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  friend bool operator==(const Error&, const Error&) = default;
};

// A result or the error that prevented it; it must be looked at.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  Expected(Error error) : state_(std::move(error)) {}

  bool hasValue() const { return state_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

  // The value, or nullptr for an error: an accessor that never throws.
  T* valueIfPresent() { return std::get_if<0>(&state_); }
  const T* valueIfPresent() const { return std::get_if<0>(&state_); }
  // The error, or nullptr for a value.
  const Error* errorIfPresent() const { return std::get_if<1>(&state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)), failed_(true) {}

  bool hasValue() const { return !failed_; }
  explicit operator bool() const { return hasValue(); }
  const Error& error() const { return error_; }
  const Error* errorIfPresent() const { return failed_ ? &error_ : nullptr; }

 private:
  Error error_;
  bool failed_ = false;
};

// Domains of the errors the platform itself produces.
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NEAppProxyErrorDomain = "NEAppProxyErrorDomain";
inline constexpr const char* NEFilterErrorDomain = "NEFilterErrorDomain";
inline constexpr const char* NEVPNErrorDomain = "NEVPNErrorDomain";
inline constexpr const char* NWErrorDomain = "NWErrorDomain";

// Error codes of NEAppProxyErrorDomain; peerReset is what an application sees as a reset.
enum NEAppProxyFlowError : long {
  NEAppProxyFlowErrorNotConnected = 1,
  NEAppProxyFlowErrorPeerReset = 2,
  NEAppProxyFlowErrorHostUnreachable = 3,
  NEAppProxyFlowErrorInvalidArgument = 4,
  NEAppProxyFlowErrorAborted = 5,
  NEAppProxyFlowErrorRefused = 6,
  NEAppProxyFlowErrorTimedOut = 7,
  NEAppProxyFlowErrorInternal = 8,
};

// An error from an errno value, described the way strerror describes it.
[[nodiscard]] Error posixError(int errnoValue);

}  // namespace platform
