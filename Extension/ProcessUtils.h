#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace forkgate::ProcessUtils {

// Word 5 of a 32-byte audit token; none for any other length or an id with the top bit set.
std::optional<std::int32_t> pidFromAuditToken(std::span<const std::uint8_t> auditToken);

// The parent's process id; a value below 2 means no parent.
std::int32_t getParentPid(std::int32_t pid);

// The identifier of the bundle (.app, then .xpc, then .appex) that holds the executable.
std::optional<std::string> getBundleIdForPid(std::int32_t pid);

}  // namespace forkgate::ProcessUtils
