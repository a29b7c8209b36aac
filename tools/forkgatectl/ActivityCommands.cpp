// What the extension wrote: the activity log (once, or followed as the extension replaces it)
// and the connection-failure file.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ActivityTime.h"
#include "ApplicationNames.h"
#include "Command.h"
#include "ExitCodes.h"
#include "TextTable.h"
#include "control/ActivityLogEntryCoding.h"
#include "control/IpcMessages.h"
#include "direct/ConnectionFailuresFile.h"
#include "platform_core/PosixFiles.h"

namespace forkgatectl {

namespace {

namespace posix = platform::posix;

// The extension's log holds at most 500 entries; this leaves room for any that it writes.
constexpr std::size_t maximumActivityLogBytes = 64 * 1024 * 1024;

using EntryId = std::array<std::uint8_t, 16>;

// The values that --route accepts. They are compared as text with an entry's actualRoute, so they
// must be spelled as the log spells them.
constexpr std::array actualRoutes = {"direct", "vpn", "blocked"};

// Wall-clock time with its fraction of a second, the point from which a `--since` duration counts
// back.
platform::Date now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return platform::Date::fromUnixTime(std::chrono::duration<double>(sinceEpoch).count());
}

// The file's bytes; none when it does not exist.
platform::Expected<std::optional<std::string>> readOptionalFile(const std::string& path,
                                                                const char* what) {
  // The limit bounds how much is read into memory.
  platform::Expected<posix::OpenedFile> opened =
      posix::readFile(path, posix::FinalLink::refuse, maximumActivityLogBytes);
  if (!opened) {
    // Absence is a success with an empty optional, so callers test twice: first for an error, then
    // for a file. Errors other than ENOENT, such as a missing permission, end the command with
    // kExitBadFile.
    if (opened.error().code == ENOENT) return std::optional<std::string>();
    return ctlError(kExitBadFile,
                    std::string(what) + " " + path + ": " + opened.error().localizedDescription);
  }
  if (!opened->contents.info.isRegularFile) {
    return ctlError(kExitBadFile, std::string(what) + " " + path + ": not a regular file");
  }
  return std::optional<std::string>(std::move(opened->contents.bytes));
}

// Bundle identifiers and application names are case-insensitive, as on the file systems they
// come from: "com.apple.Safari" and "safari" name the one application.
bool sameIgnoringCase(std::string_view left, std::string_view right) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

// The display names of the entries' applications, each looked up once.
class DisplayNames {
 public:
  explicit DisplayNames(InstalledApplications& applications) : applications_(applications) {}
  const std::optional<std::string>& of(const std::string& bundleId) {
    const auto known = names_.find(bundleId);
    if (known != names_.end()) return known->second;
    return names_.emplace(bundleId, applications_.displayNameOf(bundleId)).first->second;
  }

 private:
  InstalledApplications& applications_;
  std::map<std::string, std::optional<std::string>> names_;
};

struct LogFilter {
  std::optional<std::string> app;
  // The identifier of the installed application --app names, when it names one.
  std::optional<std::string> appIdentifier;
  std::optional<std::string> route;
  std::optional<platform::Date> since;

  bool admits(const forkgate::ActivityLogEntryIPC& entry, DisplayNames& names) const {
    const std::optional<std::string>& name = names.of(entry.bundleId);
    if (app && !sameIgnoringCase(entry.bundleId, *app) && !sameIgnoringCase(entry.appName, *app) &&
        entry.bundleId != appIdentifier && !(name && sameIgnoringCase(*name, *app))) {
      return false;
    }
    if (route && entry.actualRoute != *route) return false;
    if (since &&
        entry.timestamp.timeIntervalSinceReferenceDate < since->timeIntervalSinceReferenceDate) {
      return false;
    }
    return true;
  }
};

platform::Expected<LogFilter> logFilterOf(const Invocation& invocation,
                                          InstalledApplications& applications) {
  LogFilter filter{invocation.app, std::nullopt, invocation.route, std::nullopt};
  if (filter.app) {
    // The log may show any identifier, an untrusted program's mark included; only what no entry
    // can hold is refused.
    if (identifierFormOf(*filter.app) == IdentifierForm::impossible) {
      return ctlError(kExitUsage, "--app \"" + *filter.app + "\" is no application");
    }
    if (identifierFormOf(*filter.app) == IdentifierForm::word) {
      platform::Expected<NamedApplication> named =
          applicationNamed(*filter.app, ApplicationUse::find, applications);
      if (named) filter.appIdentifier = named->identifier;
    }
  }
  if (filter.route &&
      std::find(actualRoutes.begin(), actualRoutes.end(), *filter.route) == actualRoutes.end()) {
    return ctlError(kExitUsage, "unknown route \"" + *filter.route + "\" (direct, vpn or blocked)");
  }
  if (invocation.since) {
    filter.since = parseSince(*invocation.since, now());
    if (!filter.since) {
      return ctlError(kExitUsage, "--since \"" + *invocation.since +
                                      "\" is neither a duration (90s, 15m, 2h, 7d) nor a time "
                                      "(2026-12-19 04:05[:06], a trailing Z for UTC)");
    }
  }
  return filter;
}

// "93.184.216.34:443", "[2001:db8::1]:443": an IPv6 address is bracketed before its port, so
// that the port cannot be read as the address's last group.
std::string destinationText(const forkgate::ActivityLogEntryIPC& entry) {
  if (!entry.destinationIp) return "-";
  const std::string& address = *entry.destinationIp;
  if (!entry.destinationPort) return address;
  const bool ipv6 = address.find(':') != std::string::npos;
  // Appended piece by piece: g++ 12 at -O3 takes ":" + std::to_string(...) for an overlapping
  // copy (a false -Wrestrict).
  std::string text;
  if (ipv6)
    text.append("[").append(address).append("]");
  else
    text.append(address);
  return text.append(":").append(std::to_string(*entry.destinationPort));
}

std::vector<std::string> rowOf(const forkgate::ActivityLogEntryIPC& entry, DisplayNames& names) {
  return {localTimeText(entry.timestamp),
          names.of(entry.bundleId).value_or(entry.appName),
          entry.bundleId,
          entry.routingDecision,
          entry.actualRoute.value_or("-"),
          destinationText(entry),
          entry.protocolType.value_or("-"),
          entry.isVpnConnected ? "up" : "down"};
}

// Goes column by column with rowOf and followedWidths: a column added or moved here must change in
// both of them too.
const std::vector<std::string> logHeaders = {"TIME",  "APP",         "BUNDLE ID", "DECISION",
                                             "ROUTE", "DESTINATION", "PROTO",     "VPN"};

// Widths that the rows of a followed log keep from one batch to the next.
const std::vector<std::size_t> followedWidths = {19, 10, 24, 8, 7, 21, 5, 4};

// The entry as the extension wrote it, with the display name of its application when one is
// known, an addition readers of the record ignore.
std::string jsonLineOf(const forkgate::ActivityLogEntryIPC& entry, DisplayNames& names) {
  const std::optional<std::string>& name = names.of(entry.bundleId);
  if (!name) return forkgate::encodeJson(entry);
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(forkgate::encodeJson(entry));
  object["displayName"] = *name;
  return object.dump();
}

void printEntries(CommandContext& context,
                  const std::vector<forkgate::ActivityLogEntryIPC>& entries, bool withHeader,
                  DisplayNames& names) {
  if (context.invocation.json) {
    for (const auto& entry : entries) context.out << jsonLineOf(entry, names) << "\n";
  } else {
    TextTable table(logHeaders,
                    context.invocation.follow ? followedWidths : std::vector<std::size_t>());
    for (const auto& entry : entries) table.addRow(rowOf(entry, names));
    if (withHeader) {
      table.print(context.out);
    } else {
      table.printRows(context.out);
    }
  }
  context.out.flush();
}

// The entries of the log file, oldest first; none when there is no file. The extension adds the
// entries of flows its filter killed when it next writes the file, after entries of later flows,
// so the file's order is not the order of time; entries of the same time keep the file's order.
platform::Expected<std::vector<forkgate::ActivityLogEntryIPC>> readActivityLog(
    const std::string& path) {
  platform::Expected<std::optional<std::string>> bytes = readOptionalFile(path, "activity log");
  if (!bytes) return bytes.error();
  if (!*bytes) return std::vector<forkgate::ActivityLogEntryIPC>();
  platform::Expected<forkgate::ActivityLogResponseIPC> log =
      forkgate::decodeActivityLogResponseIPC(**bytes);
  if (!log) {
    return ctlError(kExitBadFile, "activity log " + path + ": " + log.error().localizedDescription);
  }
  std::stable_sort(log->entries.begin(), log->entries.end(),
                   [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
  return std::move(log->entries);
}

std::vector<forkgate::ActivityLogEntryIPC> admitted(
    const std::vector<forkgate::ActivityLogEntryIPC>& entries, const LogFilter& filter,
    DisplayNames& names) {
  std::vector<forkgate::ActivityLogEntryIPC> kept;
  for (const auto& entry : entries) {
    if (filter.admits(entry, names)) kept.push_back(entry);
  }
  return kept;
}

// The ids of everything in one reading of the log, whatever the filter says, so that the next
// reading can be compared with it.
std::set<EntryId> idsOf(const std::vector<forkgate::ActivityLogEntryIPC>& entries) {
  std::set<EntryId> ids;
  for (const auto& entry : entries) ids.insert(entry.id.bytes);
  return ids;
}

// A watch of the log's folder: the extension replaces the file whole (a rename into its
// folder) and a clear removes it, so the folder is watched, not the file.
platform::Expected<posix::Descriptor> watchFolderOf(const std::string& path) {
  // The descriptor owns the inotify instance and its watch. The caller must keep it open for as
  // long as it follows the log.
  posix::Descriptor events(::inotify_init1(IN_CLOEXEC));
  if (!events.isOpen()) {
    return ctlError(kExitFailure, "cannot watch the activity log: " +
                                      platform::posixError(errno).localizedDescription);
  }
  const std::string folder = posix::directoryOf(path);
  // IN_MOVED_TO reports a file renamed into place and IN_CLOSE_WRITE one written directly.
  // IN_DELETE and IN_MOVED_FROM report that the log has gone, which follow needs to forget the old
  // ids.
  if (::inotify_add_watch(events.get(), folder.c_str(),
                          IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
    return ctlError(kExitFailure, "cannot watch the folder " + folder + ": " +
                                      platform::posixError(errno).localizedDescription);
  }
  return events;
}

// Prints the entries that each new file brings: those whose ids the file before did not hold.
platform::Expected<void> follow(CommandContext& context, const LogFilter& filter,
                                DisplayNames& names, std::set<EntryId> seen,
                                const posix::Descriptor& events) {
  const std::string& path = context.invocation.settings.activityLog;
  const std::string name = posix::baseNameOf(path);
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t length = ::read(events.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) {
      return ctlError(kExitFailure, "watching the folder of " + path + " failed");
    }
    bool touched = false;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (event->len > 0 && name == event->name) touched = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (!touched) continue;
    platform::Expected<std::vector<forkgate::ActivityLogEntryIPC>> entries = readActivityLog(path);
    if (!entries) {
      context.err << "forkgatectl: " << entries.error().localizedDescription << "\n";
      continue;
    }
    std::vector<forkgate::ActivityLogEntryIPC> fresh;
    for (const auto& entry : *entries) {
      if (!seen.contains(entry.id.bytes) && filter.admits(entry, names)) fresh.push_back(entry);
    }
    printEntries(context, fresh, false, names);
    seen = idsOf(*entries);
  }
}

}  // namespace

platform::Expected<void> runLog(CommandContext& context) {
  if (context.argumentCount(1) != 0) {
    return usageError(
        "forkgatectl log [--app APP] [--route ROUTE] [--since WHEN] [--json] [--follow]");
  }
  InstalledApplications applications;
  DisplayNames names(applications);
  platform::Expected<LogFilter> filter = logFilterOf(context.invocation, applications);
  if (!filter) return filter.error();
  // Watched before the first read, so that no file written after it goes unseen.
  std::optional<posix::Descriptor> events;
  if (context.invocation.follow) {
    platform::Expected<posix::Descriptor> watch =
        watchFolderOf(context.invocation.settings.activityLog);
    if (!watch) return watch.error();
    events.emplace(std::move(*watch));
  }
  platform::Expected<std::vector<forkgate::ActivityLogEntryIPC>> entries =
      readActivityLog(context.invocation.settings.activityLog);
  if (!entries) return entries.error();
  const std::vector<forkgate::ActivityLogEntryIPC> shown = admitted(*entries, *filter, names);
  if (shown.empty() && !context.invocation.json && !events) {
    context.out << "No activity-log entries" << (entries->empty() ? "" : " match") << ".\n";
    return {};
  }
  printEntries(context, shown, true, names);
  if (!events) return {};
  return follow(context, *filter, names, idsOf(*entries), *events);
}

// Lists the failed connections from their own file. Unlike the log, it is read once and has no
// filter.
platform::Expected<void> runFailures(CommandContext& context) {
  if (context.argumentCount(1) != 0) return usageError("forkgatectl failures [--json]");
  const std::string& path = context.invocation.settings.failuresFile;
  platform::Expected<std::optional<std::string>> bytes =
      readOptionalFile(path, "connection-failure file");
  if (!bytes) return bytes.error();
  // Stays an empty array when there is no file, so --json then prints "[]" and the text form its
  // sentence.
  nlohmann::json reports = nlohmann::json::array();
  if (*bytes) {
    platform::Expected<nlohmann::json> decoded = forkgate::decodeConnectionFailures(**bytes);
    if (!decoded) {
      return ctlError(kExitBadFile, "connection-failure file " + path + ": " +
                                        decoded.error().localizedDescription);
    }
    reports = std::move(*decoded);
  }
  // JSON output passes the decoded reports on as they are, with fields that the table does not
  // show and with timestamps in their stored form.
  if (context.invocation.json) {
    context.out << reports.dump() << "\n";
    return {};
  }
  if (reports.empty()) {
    context.out << "No failed direct connections.\n";
    return {};
  }
  TextTable table({"TIME", "APPLICATION", "HOST"});
  for (const nlohmann::json& report : reports) {
    const std::string timestamp = report.value("timestamp", "");
    const std::optional<platform::Date> date = parseUtcTimestamp(timestamp);
    // A timestamp that cannot be parsed is shown as written, so the row is not lost.
    table.addRow({date ? localTimeText(*date) : timestamp, report.value("bundleId", "-"),
                  report.value("host", "-")});
  }
  table.print(context.out);
  return {};
}

}  // namespace forkgatectl
