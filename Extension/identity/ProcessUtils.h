#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace forkgate::ProcessUtils {

// The 32-bit word at `index` (0...7) of a 32-byte audit token; none for any other length.
std::optional<std::uint32_t> auditTokenWord(std::span<const std::uint8_t> auditToken,
                                            std::size_t index);

// Word 5 of a 32-byte audit token; none for any other length or an id with the top bit set.
std::optional<std::int32_t> pidFromAuditToken(std::span<const std::uint8_t> auditToken);

// The parent's process id; a value below 2 means no parent.
std::int32_t getParentPid(std::int32_t pid);

// The path of the process's executable; none when it cannot be read.
std::optional<std::string> getExecutablePath(std::int32_t pid);

// The bundle identifier of the nearest of the process's ancestors, at most five levels up, for
// which `qualifies` holds; none when the walk reaches a process without a parent first.
std::optional<std::string> findAncestorBundleId(
    std::int32_t pid, const std::function<bool(const std::string&)>& qualifies);

// The identifier of the bundle (.app, then .xpc, then .appex) that holds the executable.
std::optional<std::string> getBundleIdForPid(std::int32_t pid);

}  // namespace forkgate::ProcessUtils
