/*
 * Reads a process's parent, start time, effective user id and executable path from its directory
 * under a given proc root. Each reader refuses pids of 0 or less, and turns a failed read or
 * unexpected text into an empty result, so callers can't tell a vanished process from an
 * unreadable one. Nothing is cached or shared: two calls for one pid may describe different
 * processes, which callers detect by comparing start times.
 */
#include "process/ProcessStat.h"

#include <unistd.h>

#include <charconv>
#include <climits>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

// /proc/<pid>/stat and status are a few hundred bytes to a few kilobytes; the limit only guards
// against a strange procfs.
constexpr std::size_t kProcFileReadLimit = 16384;

// Field 22 is the start time; after the ')' come field 3 (the state) onwards.
constexpr int kStartTimeFieldAfterState = 22 - 3;

// Takes the digits at the very start and ignores what follows: "12 34" gives 12. Leading blanks
// aren't skipped, so " 12" gives none, as does a number too large for the type.
template <class Number>
std::optional<Number> leadingNumber(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::optional<std::string> readProcFile(const std::string& path) {
  platform::Expected<platform::posix::OpenedFile> file =
      platform::posix::readFile(path, platform::posix::FinalLink::follow, kProcFileReadLimit);
  if (!file) return std::nullopt;
  return std::move(file->contents.bytes);
}

}  // namespace

std::string processDirectory(const std::string& procRoot, pid_t pid) {
  return procRoot + "/" + std::to_string(pid);
}

std::optional<ProcessStat> parseProcessStat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // For "7 (a) b) S 1 7 ..." the last ')' leaves " S 1 7 ..."; dropping three characters then
  // leaves the space before the parent's id.
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ..." : a space, the one-letter state, a space, then the parent's id.
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  ProcessStat result;
  const std::optional<std::uint32_t> parent = leadingNumber<std::uint32_t>(rest);
  if (!parent) return std::nullopt;
  result.parent = *parent;
  // Each pass drops one field and its space. The text begins at field 4, so the 18 passes (1 to
  // 18) end at field 22.
  for (int field = 1; field < kStartTimeFieldAfterState; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  const std::optional<std::uint64_t> start = leadingNumber<std::uint64_t>(rest);
  if (!start) return std::nullopt;
  result.startTime = *start;
  return result;
}

std::optional<ProcessStat> readProcessStat(const std::string& procRoot, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> stat = readProcFile(processDirectory(procRoot, pid) + "/stat");
  if (!stat) return std::nullopt;
  return parseProcessStat(*stat);
}

std::optional<uid_t> readEffectiveUid(const std::string& procRoot, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> status =
      readProcFile(processDirectory(procRoot, pid) + "/status");
  if (!status) return std::nullopt;
  const std::string_view text(*status);
  // The newline ties the match to the start of a line, and 5 is the length of the searched text.
  const std::size_t line = text.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(line + 5);
  // Real, then effective, separated by tabs.
  for (int field = 0; field < 2; ++field) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // Only the first pass drops a number: "\t1000\t0\t0\t0" loses 1000, and the second pass stops
    // at the effective id, 0. The min keeps the cut within the text when no separator follows.
    if (field == 0) rest.remove_prefix(std::min(rest.find_first_of(" \t\n"), rest.size()));
  }
  return leadingNumber<uid_t>(rest);
}

std::optional<std::string> readExecutablePath(const std::string& procRoot, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char target[PATH_MAX + 1];
  const ssize_t length =
      ::readlink((processDirectory(procRoot, pid) + "/exe").c_str(), target, sizeof target);
  // readlink adds no terminator and cuts silently, so a target that fills the buffer may be
  // incomplete and is refused.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace linuxhost
