/*
 * Gives tests the raw format strings of log messages, with placeholders left unexpanded, so that a
 * test can compare a record's format and its arguments separately. A match is exact to the
 * character, privacy markers such as %{public} included. The order of the placeholders is also the
 * order in which a test lists the expected arguments.
 */
#pragma once

// Log formats that several test files assert, spelled once. They are written out here rather
// than taken from the code, so that a changed format in the code fails the tests.

namespace forkgate {

inline constexpr const char* kActiveCount = "activeSessions.count: %ld";
inline constexpr const char* kAddingSentinel = "Flushing declined flows: adding sentinel rule";
inline constexpr const char* kBecameDirect = "CHANGE vpn->direct: %{public}s";
// The two literals join into one string with nothing between them. The last placeholder is %s, so
// the value after the colon is expected as text, not as an integer.
inline constexpr const char* kBlockLine =
    "BLOCK (filter-enforced): %{public}s TCP -> %{public}s:%s";
inline constexpr const char* kBlockedAppsUpdated = "Blocked apps updated: +%ld -%ld total=%ld";
inline constexpr const char* kChangedCount = "changedBundleIds count (direct->vpn): %ld";
inline constexpr const char* kChildRegistered =
    "Registered child mapping: %{public}s -> %{public}s";
inline constexpr const char* kComparing = "Comparing %{public}s: old=%{public}s new=%{public}s";
inline constexpr const char* kFallback =
    "Fallback settings: vpn=%{public}s, direct=%{public}s, vpnConnected=%{bool}d";
inline constexpr const char* kFlushSkipped = "Flush already in progress, skipping";
inline constexpr const char* kGracefullyKilled =
    "Gracefully killed %ld proxy sessions for %ld changed rules";
inline constexpr const char* kLeftDirect = "CHANGE direct->vpn: %{public}s";
// Takes one count, and its texts carry no public marker. The shared file format below takes two
// counts around an arrow and marks some values public, so the two can't be swapped.
inline constexpr const char* kLoadedFromConfig =
    "Loaded %ld routing rules from config, default: %s, blocked: %ld";
inline constexpr const char* kLoadedFromFile =
    "Loaded rules from shared file: %{public}ld -> %{public}ld, default: %{public}s, blocked: %ld";
inline constexpr const char* kMonitoringUpdated = "Monitoring updated: +%ld -%ld total=%ld";
inline constexpr const char* kNoChanges =
    "No direct->vpn rule changes detected, skipping session kill";
inline constexpr const char* kNoFile = "No rules file found at %{public}s";
inline constexpr const char* kNotificationReceived = "Received rules-changed Darwin notification";
inline constexpr const char* kRawContents = "Raw file contents (%ld bytes): %{public}s";
inline constexpr const char* kReading = "Reading rules from: %{public}s";
inline constexpr const char* kRegistered = "Registered for Darwin rules-changed notification";
inline constexpr const char* kRule = "Rule: %{public}s -> %{public}s";
// %{bool}d takes an integer argument and shows it as true or false.
inline constexpr const char* kVpnStateUpdated =
    "VPN state updated: connected=%{bool}d fallback=%s firstInit=%{bool}d";

}  // namespace forkgate
