#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "proxy/RoutingTable.h"

namespace forkgate {

// Where the host application writes rule changes. The directory is writable by every user, so
// the file's owner and mode decide whether it is trusted (see sharedRulesFileRefusal).
inline constexpr const char* sharedRulesFilePath = "/tmp/io.veltrow.Forkgate.rules.json";

// A JSON object whose "rules" member is an object of strings; none for anything else (invalid
// JSON, another top-level value, "rules" missing or holding a non-string). The changes always
// carry the rules; "defaultAction", "vpnFallback", "directFallback" (strings), "vpnConnected"
// (a JSON boolean: 0 and 1 are numbers and ignored) and "blockedApps" (an array of strings) are
// carried when present with their type and ignored otherwise. Never throws.
std::optional<RoutingTableChanges> parseSharedRulesFile(std::string_view bytes);

// How the start of a file is shown in the log: its first 500 bytes (all of them when shorter)
// when they are valid UTF-8, else "<non-utf8>".
std::string sharedRulesFilePreview(std::string_view bytes);

// Why an opened rules file must not be trusted, or none: it must be a regular file, writable by
// its owner alone, and owned by root or by the user the extension is installed for.
std::optional<std::string> sharedRulesFileRefusal(const platform::FileInfo& info,
                                                  std::uint32_t hostApplicationUserId);

}  // namespace forkgate
