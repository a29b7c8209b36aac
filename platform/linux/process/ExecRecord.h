#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace linuxhost {

// A file as the kernel knows it, by its filesystem's device and its inode number; stat() reports
// the same pair for it (st_dev, st_ino) on filesystems whose files all carry their superblock's
// device (ext4, xfs, tmpfs and most others; not btrfs subvolumes, whose files then match none).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The program a process runs, as the kernel executed it.
struct ExecImage {
  std::uint64_t execNs = 0;  // CLOCK_BOOTTIME of the exec: names the image within the process
  FileIdentity file;         // what runs: the executable, or a "#!" script's interpreter
  // The kernel ran another file than it was asked for (a "#!" line, or a registered binary
  // format), and which: by device and inode where the kernel let the capture see it; else only
  // the path the exec was asked for tells (scriptAskedAs).
  bool ranAnotherFile = false;
  std::optional<FileIdentity> script;
  bool ldPreload = false;
  bool ldAudit = false;
  bool ldLibraryPath = false;
  bool environmentUnread = false;  // too many variables, or one that could not be read
  bool userNamespace = false;      // not the initial user namespace
  friend bool operator==(const ExecImage&, const ExecImage&) = default;
};

// Who started a process: the process that forked it, and the image that process ran then.
struct ExecStarter {
  pid_t pid = 0;
  std::uint64_t startNs = 0;
  std::uint64_t execNs = 0;  // 0: an image the capture never saw
  friend bool operator==(const ExecStarter&, const ExecStarter&) = default;
};

// What the kernel capture recorded of one process.
struct ExecRecord {
  std::uint64_t startNs = 0;  // CLOCK_BOOTTIME of its fork
  // None: it runs what a process started before the capture executed.
  std::optional<ExecImage> image;
  std::optional<ExecStarter> starter;
  friend bool operator==(const ExecRecord&, const ExecRecord&) = default;
};

// Clock ticks since boot (as /proc/<pid>/stat counts a start time) of a CLOCK_BOOTTIME instant.
[[nodiscard]] constexpr std::uint64_t ticksOf(std::uint64_t bootNs) {
  constexpr std::uint64_t kNanosecondsPerTick = 10'000'000;
  return bootNs / kNanosecondsPerTick;
}

// The capture's records, as user space reads them.
class ExecRecords {
 public:
  virtual ~ExecRecords() = default;
  // The record of the live process at `pid` that started at `startTime` (clock ticks); none for
  // another process or one the capture does not know.
  [[nodiscard]] virtual std::optional<ExecRecord> recordOf(pid_t pid, std::uint64_t startTime) = 0;
  // The file's path within its filesystem, from the filesystem's root.
  [[nodiscard]] virtual std::optional<std::string> pathInFilesystem(const FileIdentity& file) = 0;
  // The path an exec of the process was asked for, when the kernel ran another file for it and
  // the capture could not see which (ExecImage::script absent).
  [[nodiscard]] virtual std::optional<std::string> askedPath(pid_t pid, std::uint64_t execNs) = 0;
  // Whether it saw processes start from this instant on (CLOCK_BOOTTIME): one started before
  // has no record, and what it runs is known from /proc only.
  [[nodiscard]] virtual std::uint64_t recordingSinceNs() const = 0;
};

}  // namespace linuxhost
