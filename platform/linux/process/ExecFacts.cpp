/*
 * Gathers from /proc what could void a process's claim to its program. readExecFacts records the
 * executable's device and inode, then runs the namespace, environment and tracer checks, which add
 * their refusals to one shared ExecFacts. A failed read is itself a refusal, so the checks return
 * nothing and the others still run. The process's start time is compared before and after, because
 * a pid can be reused between reads.
 */
#include "process/ExecFacts.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform_core/PosixFiles.h"
#include "process/ProcessStat.h"

namespace linuxhost {

namespace {

// The "=" is part of each name, so a longer variable name that merely begins alike does not match.
constexpr std::array<std::string_view, 3> kLoaderVariables = {
    "LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="};
constexpr std::size_t kMaximumEnvironmentBytes = 1024 * 1024;

// Records why the process could not be read; `transient` when that may pass.
void unreadable(ExecFacts& facts, const std::string& path, int error) {
  // Once set, the flag stays set, whatever later failures are.
  facts.transient = facts.transient || isTransientError(error);
  facts.refusals.push_back({path, std::string("could not be read: ") + std::strerror(error)});
}

std::optional<std::string> readWhole(ExecFacts& facts, const std::string& path) {
  platform::Expected<platform::posix::OpenedFile> file =
      platform::posix::readFile(path, platform::posix::FinalLink::follow, kMaximumEnvironmentBytes);
  if (!file) {
    unreadable(facts, path, static_cast<int>(file.error().code));
    return std::nullopt;
  }
  return std::move(file->contents.bytes);
}

void checkUserNamespace(ExecFacts& facts, const std::string& process) {
  struct stat own {};
  struct stat theirs {};
  const std::string path = process + "/ns/user";
  if (::stat("/proc/self/ns/user", &own) != 0 || ::stat(path.c_str(), &theirs) != 0) {
    unreadable(facts, path, errno);
    return;
  }
  // A namespace is identified by the device and inode together; sharing this process's own needs
  // no further question.
  if (own.st_ino == theirs.st_ino && own.st_dev == theirs.st_dev) return;
  const platform::posix::Descriptor ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uid_t owner = 0;
  if (!ns.isOpen() || ::ioctl(ns.get(), NS_GET_OWNER_UID, &owner) != 0) {
    unreadable(facts, path, errno);
    return;
  }
  // A separate namespace made by root adds no refusal.
  if (owner != 0) {
    facts.refusals.push_back(
        {path, "is a user namespace made by uid " + std::to_string(owner) + ", not root"});
  }
}

void checkEnvironment(ExecFacts& facts, const std::string& process) {
  const std::string path = process + "/environ";
  const std::optional<std::string> environment = readWhole(facts, path);
  if (!environment) return;
  std::string_view rest(*environment);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // Variables are separated by NUL bytes. For "A=1", NUL, "LD_AUDIT=x", end is 3, four bytes are
    // dropped below, and the next round sees "LD_AUDIT=x".
    const std::string_view variable = rest.substr(0, end);
    for (std::string_view loader : kLoaderVariables) {
      // Compares the name alone, so a variable set to an empty value is refused as well.
      if (variable.substr(0, loader.size()) == loader) {
        facts.refusals.push_back(
            {path, "holds " + std::string(loader.substr(0, loader.size() - 1)) +
                       ": a library of the user's choosing runs in the program"});
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void checkTracer(ExecFacts& facts, const std::string& process) {
  const std::string path = process + "/status";
  const std::optional<std::string> status = readWhole(facts, path);
  if (!status) return;
  // The leading newline ties the match to the start of a line.
  const std::size_t line = status->find("\nTracerPid:");
  if (line == std::string::npos) {
    facts.refusals.push_back({path, "names no TracerPid"});
    return;
  }
  // 11 is the length of the searched text, newline and colon included; strtol skips the blanks
  // before the number. Zero means no tracer.
  const long tracer = std::strtol(status->c_str() + line + 11, nullptr, 10);
  if (tracer != 0) {
    facts.refusals.push_back({path, "is traced by pid " + std::to_string(tracer)});
  }
}

}  // namespace

ExecFacts readExecFacts(const std::string& procRoot, pid_t pid, std::uint64_t startTime) {
  ExecFacts facts;
  const std::string process = processDirectory(procRoot, pid);
  const auto sameProcess = [&] {
    const std::optional<ProcessStat> stat = readProcessStat(procRoot, pid);
    return stat && stat->startTime == startTime;
  };
  if (!sameProcess()) {
    facts.refusals.push_back({process, "is gone, or another process has its pid"});
    return facts;
  }
  struct stat executable {};
  const std::string exe = process + "/exe";
  // stat follows the link, so these are the numbers of the program file, not of the /proc entry.
  if (::stat(exe.c_str(), &executable) == 0) {
    facts.device = executable.st_dev;
    facts.inode = executable.st_ino;
  } else {
    unreadable(facts, exe, errno);
  }
  checkUserNamespace(facts, process);
  checkEnvironment(facts, process);
  checkTracer(facts, process);
  // What was read may be another process's, if this one ended meanwhile.
  if (!sameProcess()) {
    // Drops everything gathered, the transient flag included, so that nothing of another process
    // is left beside the one refusal.
    facts = ExecFacts{};
    facts.refusals.push_back({process, "is gone, or another process has its pid"});
  }
  return facts;
}

}  // namespace linuxhost
