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

// A 128-bit UUID; its text form is upper-case 8-4-4-4-12, and parsing accepts either case.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  std::string uuidString() const;
  static std::optional<UUID> fromString(std::string_view text);

  friend bool operator==(const UUID&, const UUID&) = default;
};

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  virtual UUID randomUUID() = 0;
};

}  // namespace platform
