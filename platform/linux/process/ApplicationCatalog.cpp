/*
 * Answers which application a file, a running process or an installed package is, and turns the
 * answers into the public types. One resolver, fed by one bundle reader and one desktop entry
 * index, judges files for the single lookups and for the listing alike, so both give a file the
 * same kind of identifier. The listing goes through desktop entries, then Flatpak deployments,
 * then snaps, and the first to claim an identifier keeps it. For a process, the facts of its exec
 * are read as well, because a path by itself does not prove which file runs.
 */
#include "forkgate_linux/ApplicationCatalog.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "forkgate_linux/LinuxBundleReader.h"
#include "platform_core/PosixFiles.h"
#include "process/ApplicationResolver.h"
#include "process/DesktopEntryIndex.h"
#include "process/ExecFacts.h"
#include "process/FlowSourceIdentity.h"
#include "process/ProcessStat.h"

namespace linuxhost {

namespace {

// The desktop entries Flatpak and snapd export start their applications through a launcher
// (flatpak run, /snap/bin/NAME): the application is the one those sources name, not the launcher.
constexpr std::string_view kExportedEntryFolders[] = {"/var/lib/flatpak/exports/",
                                                      "/var/lib/snapd/desktop/"};
constexpr std::size_t kMaximumMetadataBytes = 64 * 1024;

// Device and inode are left behind: they serve the comparison in ApplicationResolver::identifyRun,
// which is over by now. The checks keep their order, since the last one is the one that decided.
ProgramIdentity publicIdentity(const ApplicationIdentity& identity) {
  ProgramIdentity program;
  program.source = nameOf(identity.source);
  program.identifier = identity.identifier;
  program.holderIdentifier = identity.holderIdentifier;
  program.displayName = identity.displayName;
  program.file = identity.file;
  program.transient = identity.transient;
  for (const TrustCheck& check : identity.checks) {
    program.checks.push_back({check.path, check.failure});
  }
  return program;
}

// A plain prefix match. The folders end in "/", so a sibling such as /var/lib/snapd/desktop-old/
// does not match.
bool isExportedEntry(const std::string& file) {
  return std::any_of(std::begin(kExportedEntryFolders), std::end(kExportedEntryFolders),
                     [&](std::string_view folder) { return file.rfind(folder, 0) == 0; });
}

// The folders right below `folder`, by name; none when it cannot be listed.
std::vector<std::string> subfolderNames(const std::string& folder) {
  std::vector<std::string> names;
  // One error code serves the whole walk. A successful increment clears it, so an entry whose type
  // cannot be told is skipped, while a failed increment ends the walk and keeps the names gathered
  // so far.
  std::error_code error;
  for (std::filesystem::directory_iterator walk(folder, error), end; !error && walk != end;
       walk.increment(error)) {
    // is_directory follows links, so a link to a folder has to be ruled out separately.
    if (walk->is_directory(error) && !walk->is_symlink(error)) {
      names.push_back(walk->path().filename().string());
    }
  }
  // The order a folder is listed in is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The program a Flatpak application's metadata names ("[Application]" "command="), inside its
// deployed files; the metadata file itself when it names none.
std::string flatpakProgramOf(const std::string& deployment) {
  const std::string metadata = deployment + "/metadata";
  platform::Expected<platform::posix::OpenedFile> read = platform::posix::readFile(
      metadata, platform::posix::FinalLink::refuse, kMaximumMetadataBytes);
  // The metadata file lies inside the deployment as well, so its path still leads the resolver to
  // the application's ID when no program can be named.
  if (!read) return metadata;
  const std::string& text = read->contents.bytes;
  bool inApplication = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      // Each header switches the flag on or off, so a "command=" in another section is passed
      // over.
      inApplication = line == "[Application]";
      continue;
    }
    if (!inApplication || line.rfind("command=", 0) != 0) continue;
    // Eight is the length of "command=". The first such line in the section decides:
    // "/app/bin/demo" gives DEPLOYMENT/files/bin/demo, and a bare "demo" gives the same file.
    const std::string command = line.substr(8);
    // The application sees its files at /app.
    if (command.rfind("/app/", 0) == 0) return deployment + "/files/" + command.substr(5);
    if (!command.empty() && command.find('/') == std::string::npos) {
      return deployment + "/files/bin/" + command;
    }
    // An empty command, or one with a slash that does not start with /app/, names no file inside
    // the deployment.
    return metadata;
  }
  return metadata;
}

}  // namespace

ApplicationCatalog::ApplicationCatalog() : ApplicationCatalog(Options{}) {}

// The resolver keeps references to the bundle reader and the desktop index, so both must be built
// before it and outlive it. Members are built in the order the class declares them, not in the
// order written here.
ApplicationCatalog::ApplicationCatalog(Options options)
    : options_(std::move(options)),
      bundles_(std::make_unique<LinuxBundleReader>()),
      desktopEntries_(std::make_unique<DesktopEntryIndex>()),
      resolver_(std::make_unique<ApplicationResolver>(*bundles_, *desktopEntries_)) {}

// Defined here, where the types the unique_ptr members delete are complete.
ApplicationCatalog::~ApplicationCatalog() = default;

// A path that does not resolve is judged as it was given, so the caller still gets an answer with
// the checks that failed.
ProgramIdentity ApplicationCatalog::identifyProgram(const std::string& path) {
  const std::optional<std::string> real = realPathOf(path);
  return publicIdentity(resolver_->identifyFile(real.value_or(path)));
}

std::optional<std::string> ApplicationCatalog::programOnSearchPath(const std::string& name) {
  // A name with a slash is a path already and is not looked up on the search path.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string program = desktopEntries_->resolvedProgram(name);
  if (program.empty()) return std::nullopt;
  return program;
}

std::vector<InstalledApplication> ApplicationCatalog::installed() {
  std::map<std::string, InstalledApplication> found;
  const auto add = [&found](InstalledApplication application) {
    // try_emplace leaves an identifier that is already there alone, so the order of the three
    // loops below is their precedence.
    found.try_emplace(application.identifier, std::move(application));
  };
  const std::vector<IndexedDesktopEntry> entries = desktopEntries_->entries();
  for (const IndexedDesktopEntry& indexed : entries) {
    if (indexed.programPath.empty() || isExportedEntry(indexed.entry.file)) continue;
    // A launcher several entries start names none of them.
    const std::optional<DesktopEntry> owner = desktopEntries_->entryForProgram(indexed.programPath);
    // Only the entry that the index gives back for this program may list it; with several entries
    // for one launcher the others would claim its identity too.
    if (!owner || owner->id != indexed.entry.id) continue;
    const ApplicationIdentity identity = resolver_->identifyFile(indexed.programPath);
    if (!identity.identifier) continue;
    // The name from the identity wins; the entry's own name fills in where the resolver found
    // none, as for a bundle.
    add({*identity.identifier, nameOf(identity.source),
         identity.displayName ? identity.displayName : indexed.entry.name, indexed.programPath,
         indexed.entry.id, indexed.entry.file});
  }
  for (const std::string& id : subfolderNames(options_.flatpakApplications)) {
    // "current" and "active" are links. Resolving them gives the path of the deployment itself,
    // which the trust walk then checks folder by folder.
    const std::optional<std::string> deployment =
        realPathOf(options_.flatpakApplications + "/" + id + "/current/active");
    if (!deployment) continue;
    const std::string program = flatpakProgramOf(*deployment);
    const ApplicationIdentity identity = resolver_->identifyFile(program);
    // An identifier from another source would mean that the folder does not hold a system Flatpak
    // application; a deployment that fails the trust walk has no identifier at all.
    if (!identity.identifier || identity.source != IdentitySource::flatpak) continue;
    const std::optional<DesktopEntry> entry = desktopEntries_->entryWithId(*identity.identifier);
    add({*identity.identifier, nameOf(identity.source), identity.displayName, program,
         entry ? std::optional(entry->id) : std::nullopt,
         entry ? std::optional(entry->file) : std::nullopt});
  }
  for (const std::string& name : subfolderNames(options_.snaps)) {
    const std::optional<std::string> revision =
        realPathOf(options_.snaps + "/" + name + "/current");
    if (!revision) continue;
    // A snap is identified by where it lies, so its meta/snap.yaml is judged in place of any one
    // program. The entry built below names the revision folder for the same reason.
    const ApplicationIdentity identity = resolver_->identifyFile(*revision + "/meta/snap.yaml");
    if (!identity.identifier || identity.source != IdentitySource::snap) continue;
    InstalledApplication application{
        *identity.identifier, nameOf(identity.source), {}, *revision, {}, {}};
    // snapd names a snap's desktop files NAME_APP.desktop.
    for (const IndexedDesktopEntry& indexed : entries) {
      // The underscore ends the snap's name: for the snap "demo", demo_main.desktop matches and
      // demo-tools_main.desktop does not. The first match in index order supplies the name and the
      // entry.
      if (indexed.entry.id.rfind(name + "_", 0) != 0) continue;
      application.displayName = indexed.entry.name;
      application.desktopId = indexed.entry.id;
      application.desktopFile = indexed.entry.file;
      break;
    }
    add(std::move(application));
  }
  std::vector<InstalledApplication> applications;
  // The map is ordered by identifier, and so is the list.
  for (auto& [identifier, application] : found) applications.push_back(std::move(application));
  return applications;
}

std::optional<ProcessIdentification> ApplicationCatalog::identifyProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // The stat comes first because its start time goes along with the pid to readExecFacts: a pid
  // alone may be reused by another process.
  const std::optional<ProcessStat> stat = readProcessStat(options_.procRoot, pid);
  if (!stat) return std::nullopt;
  ProcessIdentification process;
  process.pid = pid;
  process.parent = static_cast<pid_t>(stat->parent);
  // An executable path that cannot be read becomes empty. If the facts name no program either, the
  // resolver refuses the empty path as not absolute and the process comes out untrusted, not
  // missing.
  process.executable = readExecutablePath(options_.procRoot, pid).value_or(std::string());
  const ApplicationIdentity identity = resolver_->identifyRun(
      process.executable, readExecFacts(options_.procRoot, pid, stat->startTime));
  process.identity = publicIdentity(identity);
  // Empty means that there is no identifier to sign with.
  process.signingIdentifier = identity.identifier.value_or(std::string());
  return process;
}

}  // namespace linuxhost
