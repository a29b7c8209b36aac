/*
 * Turns text into points in time and back for the log and failure listings. Both parsers end in
 * parseCalendarTime, which tries a list of formats and takes the first that uses up the whole
 * text; a trailing "Z" is cut off beforehand and selects UTC. Durations take a path of their own
 * and are subtracted from the `now` that the caller passes. Text that does not fit gives nullopt,
 * and the caller words the error.
 */
#include "ActivityTime.h"

#include <time.h>

#include <charconv>
#include <cmath>

namespace forkgatectl {

namespace {

// Parses `text` whole with one of the formats, as local time or UTC.
std::optional<platform::Date> parseCalendarTime(const std::string& text, bool utc) {
  static const char* const formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                                        "%Y-%m-%dT%H:%M", "%Y-%m-%d"};
  for (const char* format : formats) {
    // Cleared for each format, because a failed strptime may leave some fields filled. Seconds and
    // hours that a format lacks therefore stay 0: a bare date means midnight.
    tm fields{};
    // Lets mktime find out whether daylight saving time applies on that date.
    fields.tm_isdst = -1;
    const char* end = ::strptime(text.c_str(), format, &fields);
    // "2026-12-19 04:05:06" also fits the format without seconds up to ":06"; the test for the end
    // of the text rejects such partial matches.
    if (end == nullptr || *end != '\0') continue;
    const time_t seconds = utc ? ::timegm(&fields) : ::mktime(&fields);
    if (seconds == static_cast<time_t>(-1)) return std::nullopt;
    return platform::Date::fromUnixTime(static_cast<double>(seconds));
  }
  return std::nullopt;
}

}  // namespace

std::string localTimeText(platform::Date date) {
  // Rounds down before the epoch too: -0.5 becomes -1, where a plain cast would give 0.
  const auto seconds = static_cast<time_t>(std::floor(date.timeIntervalSince1970()));
  tm fields{};
  if (::localtime_r(&seconds, &fields) == nullptr) return "?";
  char text[32];
  const std::size_t length = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return std::string(text, length);
}

std::optional<platform::Date> parseSince(std::string_view text, platform::Date now) {
  if (text.empty()) return std::nullopt;
  const char unit = text.back();
  const double unitSeconds = unit == 's'   ? 1
                             : unit == 'm' ? 60
                             : unit == 'h' ? 3600
                             : unit == 'd' ? 86400
                                           : 0;
  // A text that ends in a unit letter is a duration or nothing. "15m" gives 15 * 60 = 900 seconds
  // before `now`; "m", "-5m", "1.5h" and a count too large for long give nullopt.
  if (unitSeconds > 0) {
    long count = 0;
    const std::string_view digits = text.substr(0, text.size() - 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        count >= 0) {
      return platform::Date{now.timeIntervalSinceReferenceDate -
                            static_cast<double>(count) * unitSeconds};
    }
    return std::nullopt;
  }
  if (unit == 'Z') return parseCalendarTime(std::string(text.substr(0, text.size() - 1)), true);
  return parseCalendarTime(std::string(text), false);
}

std::optional<platform::Date> parseUtcTimestamp(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  return parseCalendarTime(std::string(text.substr(0, text.size() - 1)), true);
}

}  // namespace forkgatectl
