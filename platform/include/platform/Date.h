#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A point in wall-clock time as Foundation counts it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double timeIntervalSinceReferenceDate = 0;

  // Seconds from the Unix epoch to the reference date.
  static constexpr double timeIntervalBetween1970AndReferenceDate = 978307200.0;

  static constexpr Date fromUnixTime(double secondsSince1970) {
    return Date{secondsSince1970 - timeIntervalBetween1970AndReferenceDate};
  }
  constexpr double timeIntervalSince1970() const {
    return timeIntervalSinceReferenceDate + timeIntervalBetween1970AndReferenceDate;
  }
  // 0001-01-01 00:00:00 UTC, earlier than any time a clock reports.
  static constexpr Date distantPast() { return Date{-63114076800.0}; }
  constexpr double timeIntervalSince(Date other) const {
    return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate;
  }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Date now() = 0;
};

// A point on the monotonic clock, in seconds from an origin of the clock's own choosing. That
// clock is never set back or forward, so a spacing or a cooldown measured on it holds when the
// wall clock is changed.
struct MonotonicTime {
  double seconds = 0;

  constexpr double secondsSince(MonotonicTime earlier) const { return seconds - earlier.seconds; }

  friend constexpr auto operator<=>(const MonotonicTime&, const MonotonicTime&) = default;
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicTime now() = 0;
};

// The ISO 8601 internet date and time of a date in UTC, with whole seconds (the fraction is cut
// off) and the zone designator Z, e.g. 2025-01-31T12:00:00Z.
std::string iso8601UtcString(Date date);

// A 128-bit UUID; its text form is upper-case 8-4-4-4-12, and parsing accepts either case.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  std::string uuidString() const;
  [[nodiscard]] static std::optional<UUID> fromString(std::string_view text);

  friend bool operator==(const UUID&, const UUID&) = default;
};

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  virtual UUID randomUUID() = 0;
};

}  // namespace platform
