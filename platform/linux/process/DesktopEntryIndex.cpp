/*
 * Keeps an in-memory index of desktop entries, looked up by resolved program path or by ID. Each
 * lookup takes the mutex and calls refreshIfChanged, which has build walk the folders again when
 * inotify reports a change or the index is too old. build puts each file through the ID, trust,
 * read and parse steps in turn, and the two maps hold positions in entries_, so all three are
 * cleared and filled together.
 */
#include "process/DesktopEntryIndex.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <utility>

#include "process/FileTrust.h"
#include "process/LauncherPrograms.h"

namespace linuxhost {

namespace {

// IN_ATTRIB is included because a change of owner or mode can change whether an entry is trusted.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Files directly in an applications folder have depth 0.
constexpr int kMaximumDepth = 8;

}  // namespace

DesktopEntryIndex::DesktopEntryIndex(Options options) : options_(std::move(options)) {
  const platform::MutexLock lock(mutex_);
  build();
}

std::string DesktopEntryIndex::resolvedProgram(const std::string& program) const {
  if (program.empty()) return {};
  if (program.front() == '/') return realPathOf(program).value_or(std::string());
  // A relative path with a folder in it has no base to start from, so it names nothing.
  if (program.find('/') != std::string::npos) return {};
  for (const std::string& folder : options_.searchPath) {
    const std::string candidate = folder + "/" + program;
    // The first executable match ends the search, even if its links then fail to resolve.
    if (::access(candidate.c_str(), X_OK) == 0) {
      return realPathOf(candidate).value_or(std::string());
    }
  }
  return {};
}

std::string DesktopEntryIndex::namedProgram(const std::string& program) const {
  // A launcher or interpreter is not the application it starts, by the name written or by the
  // file it resolves to (/bin/sh to dash).
  if (isLauncherProgram(program)) return {};
  std::string path = resolvedProgram(program);
  if (isLauncherProgram(path)) return {};
  return path;
}

void DesktopEntryIndex::watch(const std::string& folder) {
  // A watch that cannot be added is ignored; the maximum age still brings a rebuild.
  if (changes_ && changes_->isOpen()) {
    (void)::inotify_add_watch(changes_->get(), folder.c_str(), kChanges | IN_ONLYDIR);
  }
}

void DesktopEntryIndex::build() {
  ++builds_;
  builtAt_ = options_.now();
  entries_.clear();
  byProgram_.clear();
  byId_.clear();
  // Watched anew, so that folders made since are seen too.
  changes_.emplace(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (const std::string& folder : options_.folders) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) continue;
    watch(folder);
    std::filesystem::recursive_directory_iterator walk(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && walk != std::filesystem::recursive_directory_iterator();
         walk.increment(error)) {
      // Once either limit is reached the walk goes on without descending, and what it meets is
      // skipped.
      if (walk.depth() > kMaximumDepth || entries_.size() >= kMaximumEntries) {
        walk.disable_recursion_pending();
        continue;
      }
      const std::filesystem::directory_entry& found = *walk;
      if (found.is_symlink(error)) continue;
      if (found.is_directory(error)) {
        watch(found.path().string());
        continue;
      }
      const std::string file = found.path().string();
      const std::optional<std::string> id =
          desktopFileIdOf(std::filesystem::relative(found.path(), folder, error).string());
      // Folders are walked in order of precedence, so an ID already present belongs to an earlier
      // one. The ID is taken further down, after the trust check and the read, so a file refused
      // there does not block a later folder's.
      if (!id || byId_.contains(*id)) continue;
      if (!onlyRootCouldChange("/", file).trusted) continue;
      platform::Expected<platform::posix::OpenedFile> read =
          platform::posix::readFile(file, platform::posix::FinalLink::refuse, kMaximumFileBytes);
      if (!read || !read->contents.info.isRegularFile) continue;
      std::optional<DesktopEntry> entry = parseDesktopEntry(read->contents.bytes, *id, file);
      if (!entry) continue;
      // The position the entry will have; nothing may be added to entries_ before the push_back
      // below.
      const std::size_t index = entries_.size();
      byId_.emplace(*id, index);
      std::string programPath = namedProgram(entry->program);
      const std::string tryPath = namedProgram(entry->tryProgram);
      // TryExec's program stands in when Exec's is a launcher or cannot be found.
      if (programPath.empty()) programPath = tryPath;
      if (!programPath.empty()) byProgram_[programPath].push_back(index);
      // The comparison keeps one entry from being listed twice under the same path, which
      // entryForProgram would take for two entries and answer with none.
      if (!tryPath.empty() && tryPath != programPath) byProgram_[tryPath].push_back(index);
      entries_.push_back({std::move(*entry), std::move(programPath)});
    }
  }
}

void DesktopEntryIndex::refreshIfChanged() {
  // Without an open inotify descriptor changes cannot be noticed, so every lookup rebuilds. With
  // the default age, an index 60 seconds old is kept and one of 61 is not.
  bool changed =
      !changes_ || !changes_->isOpen() || options_.now() - builtAt_ > options_.maximumAge;
  alignas(inotify_event) std::array<char, 4096> events;
  while (!changed) {
    const ssize_t length = ::read(changes_->get(), events.data(), events.size());
    if (length <= 0) break;
    // That something arrived is enough: the events are not examined, and those still queued go
    // when build replaces the descriptor.
    changed = true;
  }
  if (changed) build();
}

std::optional<DesktopEntry> DesktopEntryIndex::entryForProgram(const std::string& programPath) {
  const platform::MutexLock lock(mutex_);
  refreshIfChanged();
  const auto found = byProgram_.find(programPath);
  if (found == byProgram_.end() || found->second.size() != 1) return std::nullopt;
  // Returns a copy, since a later rebuild clears entries_ once the lock is released.
  return entries_[found->second.front()].entry;
}

std::optional<DesktopEntry> DesktopEntryIndex::entryWithId(const std::string& id) {
  const platform::MutexLock lock(mutex_);
  refreshIfChanged();
  const auto found = byId_.find(id);
  if (found == byId_.end()) return std::nullopt;
  return entries_[found->second].entry;
}

std::vector<IndexedDesktopEntry> DesktopEntryIndex::entries() {
  const platform::MutexLock lock(mutex_);
  refreshIfChanged();
  return entries_;
}

std::size_t DesktopEntryIndex::builds() const {
  const platform::MutexLock lock(mutex_);
  return builds_;
}

std::size_t DesktopEntryIndex::currentBuild() {
  const platform::MutexLock lock(mutex_);
  // Refreshing first lets a caller store the number beside its own results and drop them when it
  // differs.
  refreshIfChanged();
  return builds_;
}

}  // namespace linuxhost
