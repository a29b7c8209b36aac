/*
 * Formats a date as UTC text in whole seconds, or gives an empty string when gmtime_r fails.
 */
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/Date.h"

namespace platform {

std::string iso8601UtcString(Date date) {
  // Floor, not truncation, puts -0.5 at 23:59:59 on 31 December 1969.
  const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return {};
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

}  // namespace platform
