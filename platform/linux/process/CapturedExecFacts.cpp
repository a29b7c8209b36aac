/*
 * Turns what the kernel-side capture recorded of an exec into facts that
 * ApplicationResolver::identifyRun can weigh: the device and inode of the program, the paths where
 * that file is found, and reasons to refuse it. The recorded file identity leads, and a path
 * counts only when lstat finds that very file there. What is looked for depends on the exec: the
 * script if it was seen, else the path asked for if the kernel ran another file, else the
 * executable. Refusals are collected, while failures that may pass only mark the facts transient.
 */
#include "process/CapturedExecFacts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform_core/PosixFiles.h"
#include "process/ProcessStat.h"

namespace linuxhost {

namespace {

// Absolute, with no empty, "." or ".." component: the text names one place.
bool isPlainAbsolutePath(const std::string& path) {
  // Refuses "/" and a trailing slash up front, so each round below starts inside the text. For
  // "/a//b" the second component starts and ends at 3, is empty, and the path is refused.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component(path.data() + start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// Holds either the file or the errno of the call that failed; error is 0 exactly when the file is
// set.
struct Found {
  std::optional<FileIdentity> file;
  int error = 0;
};

Found identityAt(const std::string& path) {
  struct stat status {};
  // lstat does not follow a final link, so a link at this place has its own inode and does not
  // pass for the file it points to.
  if (::lstat(path.c_str(), &status) != 0) return {std::nullopt, errno};
  return {FileIdentity{status.st_dev, status.st_ino}, 0};
}

// The file `path` leads to in the process's own view, no link followed on the way.
Found identityInProcessView(const std::string& procRoot, pid_t pid, const std::string& path) {
  const std::string root = processDirectory(procRoot, pid) + "/root";
  const platform::posix::Descriptor rootDirectory(
      ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootDirectory.isOpen()) return {std::nullopt, errno};
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  // Resolution stays below the process's root and fails on a link along the way. A link as the
  // last component is opened as itself, because of O_PATH with O_NOFOLLOW.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Skips the leading slash to make the path relative to the root descriptor; isPlainAbsolutePath
  // has ensured that something follows it.
  const platform::posix::Descriptor file(static_cast<int>(
      ::syscall(SYS_openat2, rootDirectory.get(), path.c_str() + 1, &how, sizeof how)));
  if (!file.isOpen()) return {std::nullopt, errno};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return {std::nullopt, errno};
  return {FileIdentity{status.st_dev, status.st_ino}, 0};
}

void refuse(ExecFacts& facts, std::string what, std::string why) {
  facts.refusals.push_back({std::move(what), std::move(why)});
}

// Keeps the places that hold `file`; a failure that may pass makes the facts transient.
void locate(ExecFacts& facts, const FileIdentity& file, const std::vector<std::string>& places,
            const std::string& what) {
  // Set even when no place matches, since they describe what the kernel ran and not what was
  // found.
  facts.device = file.device;
  facts.inode = file.inode;
  for (const std::string& place : places) {
    const Found found = identityAt(place);
    // One such failure is enough, even if another place matches: identifyRun then gives no
    // identity for now.
    if (found.error != 0 && isTransientError(found.error)) facts.transient = true;
    if (found.file == file) facts.programs.push_back(place);
  }
  if (facts.programs.empty()) {
    refuse(facts, what, "is not found in this view by the device and inode the kernel ran");
  }
}

}  // namespace

ExecFacts capturedExecFacts(const ExecImage& image, pid_t pid, std::uint64_t startTime,
                            const std::string& executablePath, ExecRecords& records,
                            MountTable& mounts, const std::string& procRoot) {
  ExecFacts facts;
  const std::string process = processDirectory(procRoot, pid);
  // Every variable held adds its own refusal and the work goes on, so the checks name all of them.
  const auto loaderVariable = [&](bool held, const char* name) {
    if (held) {
      refuse(facts, process,
             std::string("held ") + name +
                 " at exec: a library of the user's choosing runs in the program");
    }
  };
  loaderVariable(image.ldPreload, "LD_PRELOAD");
  loaderVariable(image.ldAudit, "LD_AUDIT");
  loaderVariable(image.ldLibraryPath, "LD_LIBRARY_PATH");
  if (image.environmentUnread) {
    refuse(facts, process, "had an exec the capture could not read whole");
  }
  // Not a refusal here: identifyRun makes an exception for Flatpak applications, and the source is
  // not known yet.
  facts.inUserNamespace = image.userNamespace;
  // Goes from the file to its path within its filesystem, then to the places where that filesystem
  // is mounted in this view. A file without a recorded path has no places.
  const auto placesOf = [&](const FileIdentity& file) {
    std::vector<std::string> places;
    if (std::optional<std::string> inside = records.pathInFilesystem(file)) {
      places = mounts.pathsOf(file.device, *inside);
    }
    return places;
  };
  if (image.script) {
    locate(facts, *image.script, placesOf(*image.script), "the script the kernel ran");
  } else if (image.ranAnotherFile) {
    // The exec time is part of the key, so a path asked for by another exec of the same pid is not
    // taken for this one.
    const std::optional<std::string> asked = records.askedPath(pid, image.execNs);
    if (!asked || !isPlainAbsolutePath(*asked)) {
      refuse(facts, asked.value_or(process),
             "is the script the kernel ran, named by no plain absolute path");
      return facts;
    }
    const Found theirs = identityInProcessView(procRoot, pid, *asked);
    // Read after the lookup on purpose: an unchanged start time shows that the pid still belonged
    // to the same process while its root was being opened.
    const std::optional<ProcessStat> still = readProcessStat(procRoot, pid);
    if (!still || still->startTime != startTime) {
      refuse(facts, process, "is gone: the script it was asked to run cannot be told");
      return facts;
    }
    if (!theirs.file) {
      facts.transient = isTransientError(theirs.error);
      refuse(facts, *asked,
             std::string("is not the process's own to see now: ") + std::strerror(theirs.error));
      return facts;
    }
    // The file comes from the process's view, the place is checked in this one. If the process has
    // another file mounted at that path, the two differ and locate refuses it.
    locate(facts, *theirs.file, {*asked}, *asked);
  } else {
    std::vector<std::string> places = placesOf(image.file);
    // The path from the caller goes last, so identifyRun tries the places known from the capture
    // first. It too counts only if it holds the recorded file.
    if (!executablePath.empty()) places.push_back(executablePath);
    locate(facts, image.file, places, executablePath.empty() ? process : executablePath);
  }
  return facts;
}

}  // namespace linuxhost
