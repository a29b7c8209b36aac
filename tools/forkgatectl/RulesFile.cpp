/*
 * Reads the rules file and replaces it in one step under a lock. updateRulesFile locks a file
 * beside it, reads the current document, runs the caller's edit on it in memory and, if there is
 * something to write, renames a finished temporary file over the path. The lock has to be taken
 * before the read and kept until after the rename, or two changes could start from the same
 * contents and one would be lost. readRulesFile by itself takes no lock: the rename means a reader
 * finds either the old file or the new one, whole.
 */
#include "RulesFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "ExitCodes.h"
#include "platform_core/PosixFiles.h"
#include "proxy/SharedRulesFile.h"

namespace forkgatectl {

namespace {

namespace posix = platform::posix;

// Far above any rules file a person writes; a larger file is refused before it is read.
constexpr std::size_t maximumRulesFileBytes = 4 * 1024 * 1024;
// Readable by everyone, writable by the owner alone.
constexpr std::uint32_t rulesFileMode = 0644;
constexpr std::uint32_t lockFileMode = 0600;
// A change holds the lock for milliseconds; this long means a stuck holder.
constexpr auto lockWait = std::chrono::seconds(10);
// With a wait of 10 seconds this allows at most about 5000 tries.
constexpr auto lockRetryInterval = std::chrono::milliseconds(2);
// Bounds the retries of both the lock file and the temporary file.
constexpr int temporaryNameAttempts = 16;

std::string describe(const std::string& path, const std::string& problem) {
  return "rules file " + path + ": " + problem;
}

platform::Error fileError(const std::string& path, const std::string& problem) {
  return ctlError(kExitBadFile, describe(path, problem));
}

std::string errnoText(int error) { return platform::posixError(error).localizedDescription; }

std::string temporaryNameFor(const std::string& baseName) {
  // Seeded once per process, at first use. The name "rules" could give ".rules.48213.tmp"; a clash
  // is possible, so callers create the file with O_EXCL and try another name.
  static std::mt19937_64 generator{std::random_device{}()};
  return "." + baseName + "." + std::to_string(generator() % 1000000000u) + ".tmp";
}

// The lock file beside the rules file, opened without following a link. It is created when
// missing; an existing one is opened without O_CREAT, which a sticky folder such as /tmp refuses
// for files of other users.
platform::Expected<posix::Descriptor> openLockFile(const std::string& lockPath,
                                                   const linuxhost::HostUser& host) {
  // A further round is needed only when a temporary name was taken or another process put its lock
  // file in place first; the next round then opens that one.
  for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
    // Read access is enough for flock. A symbolic link at this path fails with ELOOP, not ENOENT,
    // and so ends in the error below instead of a new file.
    posix::Descriptor existing(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!existing.isOpen() && errno == ENOENT) {
      // Made whole under a name of its own and only then put in place, so that a change of the
      // host user never meets root's lock file before it was handed over.
      const std::string temporary =
          posix::directoryOf(lockPath) + "/" + temporaryNameFor(posix::baseNameOf(lockPath));
      posix::Descriptor created(::open(
          temporary.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, lockFileMode));
      if (!created.isOpen() && errno == EEXIST) continue;
      if (!created.isOpen()) {
        return ctlError(kExitFailure,
                        "cannot create the lock file " + lockPath + ": " + errnoText(errno));
      }
      // Ours as root: handed to the host user, who must be able to take it too.
      if (::geteuid() == 0 && ::fchown(created.get(), host.uid, host.gid) != 0) {
        // Saved at once, since unlink may overwrite errno.
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return ctlError(kExitFailure, "cannot give the lock file " + lockPath + " to " + host.name +
                                          ": " + errnoText(error));
      }
      (void)::fchmod(created.get(), lockFileMode);
      // RENAME_NOREPLACE matters: replacing a lock file that another process had just placed would
      // leave each of them holding a lock on a different file, and both would go ahead.
      const bool placed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, lockPath.c_str(),
                                      RENAME_NOREPLACE) == 0;
      const int error = errno;
      if (!placed) (void)::unlink(temporary.c_str());
      if (!placed && error == EEXIST) continue;  // made by another change meanwhile
      if (!placed) {
        return ctlError(kExitFailure,
                        "cannot create the lock file " + lockPath + ": " + errnoText(error));
      }
      // The rename changed the name and not the file, so this descriptor already refers to what
      // lockPath now names.
      return created;
    }
    if (!existing.isOpen()) {
      return ctlError(kExitFailure,
                      "cannot open the lock file " + lockPath + ": " + errnoText(errno));
    }
    // Inspects the opened file itself, whatever the path may name later. The mask 077 picks the
    // group and other bits: 0600 gives 0 and passes, 0644 gives 044 and is refused.
    struct stat facts {};
    if (::fstat(existing.get(), &facts) != 0) {
      return ctlError(kExitFailure, "cannot inspect the lock file " + lockPath);
    }
    // Whoever may open the lock may hold it: only root and the host user may.
    if (!S_ISREG(facts.st_mode) || (facts.st_uid != 0 && facts.st_uid != host.uid) ||
        (facts.st_mode & 077) != 0) {
      return ctlError(kExitBadFile, "lock file " + lockPath + " is not a private file of root or " +
                                        host.name + "; remove it");
    }
    return existing;
  }
  // Reached only when every attempt ended in a retry.
  return ctlError(kExitFailure, "cannot open the lock file " + lockPath);
}

platform::Expected<posix::Descriptor> lockRulesFile(const std::string& path,
                                                    const linuxhost::HostUser& host) {
  // A separate file, because each write replaces the rules file: a lock on that one would stay
  // with the old file while the next process locked the new one.
  const std::string lockPath = path + ".lock";
  platform::Expected<posix::Descriptor> lock = openLockFile(lockPath, host);
  if (!lock) return lock;
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  // Tries without blocking so that the wait can end at the deadline. A free lock is taken at the
  // first try, and a signal (EINTR) counts as one more try.
  while (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return ctlError(kExitFailure, "cannot lock " + lockPath + ": " + errnoText(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return ctlError(kExitBusy, "another change holds the lock " + lockPath + " for too long");
    }
    std::this_thread::sleep_for(lockRetryInterval);
  }
  // flock belongs to the open file, so the lock lasts while the caller keeps this descriptor open.
  return lock;
}

platform::Expected<void> writeRulesFileAtomically(const std::string& path, const std::string& text,
                                                  const linuxhost::HostUser& host) {
  const std::string directory = posix::directoryOf(path);
  const std::string baseName = posix::baseNameOf(path);
  // Creating, renaming and removing all go through this descriptor, so they act on the same folder
  // even if its path changes meanwhile. The rename also stays within one file system, as it must
  // to be atomic.
  posix::Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.isOpen()) {
    return ctlError(kExitFailure, "cannot open the folder " + directory + ": " + errnoText(errno));
  }
  for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
    const std::string temporary = temporaryNameFor(baseName);
    posix::Descriptor file(::openat(folder.get(), temporary.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen() && errno == EEXIST) continue;
    if (!file.isOpen()) {
      return ctlError(kExitFailure,
                      "cannot create a file in " + directory + ": " + errnoText(errno));
    }
    auto discard = [&](const std::string& step) {
      // Taken first, because unlinkat may change errno before the message is built.
      const int error = errno;
      (void)::unlinkat(folder.get(), temporary.c_str(), 0);
      return ctlError(kExitFailure, describe(path, step + ": " + errnoText(error)));
    };
    // A file created by root belongs to root, so it is handed over while it still has its
    // temporary name.
    if (::geteuid() == 0 && ::fchown(file.get(), host.uid, host.gid) != 0) {
      return discard("cannot give it to " + host.name);
    }
    // Created as 0600 and opened to readers only here; unlike the mode given to openat, fchmod is
    // not cut down by the umask.
    if (::fchmod(file.get(), rulesFileMode) != 0) return discard("cannot set its mode");
    // fsync comes before the rename so that, after a crash, the path does not name a file whose
    // contents never reached the disk.
    if (!posix::writeAll(file.get(), text) || ::fsync(file.get()) != 0) {
      return discard("cannot write it");
    }
    // Closing can report a late write error, so it is checked while the old file is still in
    // place.
    if (!file.close()) return discard("cannot write it");
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), baseName.c_str()) != 0) {
      if (errno == EPERM) {
        return discard(
            "cannot replace it (in a sticky folder such as /tmp only the file's owner and root "
            "may; one change as root gives the file to " +
            host.name + ")");
      }
      return discard("cannot replace it");
    }
    return {};
  }
  return ctlError(kExitFailure, describe(path, "cannot create a temporary file beside it"));
}

}  // namespace

platform::Expected<std::optional<RulesDocument>> readRulesFile(const std::string& path,
                                                               const linuxhost::HostUser& host) {
  platform::Expected<posix::OpenedFile> opened =
      posix::readFile(path, posix::FinalLink::refuse, maximumRulesFileBytes);
  if (!opened) {
    const long error = opened.error().code;
    // No file is an ordinary state: success with an empty optional, which updateRulesFile turns
    // into a new document.
    if (error == ENOENT) return std::optional<RulesDocument>();
    if (error == ELOOP) {
      return fileError(path, "is a symbolic link, which the extension does not follow");
    }
    // The figure repeats maximumRulesFileBytes (4 * 1024 * 1024 = 4194304 bytes) and has to change
    // with it.
    if (error == EFBIG) return fileError(path, "is larger than 4 MiB");
    return fileError(path, opened.error().localizedDescription);
  }
  // Ownership and mode are judged before the contents are parsed.
  if (std::optional<std::string> refusal =
          forkgate::sharedRulesFileRefusal(opened->contents.info, host.uid)) {
    return fileError(path, "the extension does not trust it: " + *refusal);
  }
  platform::Expected<RulesDocument> document = RulesDocument::parse(opened->contents.bytes);
  if (!document) return fileError(path, document.error().localizedDescription);
  return std::optional<RulesDocument>(std::move(*document));
}

platform::Expected<bool> updateRulesFile(
    const std::string& path, const linuxhost::HostUser& host,
    const std::function<platform::Expected<void>(RulesDocument&)>& edit) {
  // Held in a local so that the lock covers the read, the edit and the write below.
  platform::Expected<posix::Descriptor> lock = lockRulesFile(path, host);
  if (!lock) return lock.error();
  platform::Expected<std::optional<RulesDocument>> current = readRulesFile(path, host);
  if (!current) return current.error();
  const bool existed = current->has_value();
  RulesDocument document = existed ? std::move(**current) : RulesDocument();
  // A copy to compare with after the edit, which works on document directly.
  const RulesDocument before = document;
  if (platform::Expected<void> edited = edit(document); !edited) {
    // What the edit found wrong with the file is said with the file's name.
    if (edited.error().code == kExitBadFile) {
      return fileError(path, edited.error().localizedDescription);
    }
    return edited.error();
  }
  // Compares parsed values, so setting a rule that is already there leaves the file untouched,
  // whatever its layout. With no file yet, even an edit that changes nothing goes on to write one,
  // and the result is true.
  if (existed && document == before) return false;
  if (platform::Expected<void> written = writeRulesFileAtomically(path, document.text(), host);
      !written) {
    return written.error();
  }
  return true;
}

}  // namespace forkgatectl
