#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"

namespace forkgatectl {

// A point in time as a person reads it: local time, "2026-12-19 04:05:06".
std::string localTimeText(platform::Date date);

// The start of `--since`: a duration back from `now` ("90s", "15m", "2h", "7d"), a local time
// ("2026-12-19 04:05", seconds optional, "T" instead of the space allowed), or the same with a
// trailing "Z" for UTC. None for anything else.
std::optional<platform::Date> parseSince(std::string_view text, platform::Date now);

// An ISO 8601 time in UTC as the failure file writes it ("2026-12-19T04:05:06Z").
std::optional<platform::Date> parseUtcTimestamp(std::string_view text);

}  // namespace forkgatectl
