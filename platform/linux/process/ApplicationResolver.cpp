/*
 * Decides which application a program file is, and whether a given run of it may carry that
 * identity. A file is tried as part of a bundle first; only when that gives no identifier is the
 * whole chain from / checked and the other sources asked in turn. Each trust walk adds its checks
 * to the identity, so the result tells how it came about. Answers that rest on the chain and the
 * desktop index alone are remembered under the mutex, which is not held while judging. For a run,
 * the facts of the exec can only take an identity away, never add one.
 */
#include "process/ApplicationResolver.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform_core/PosixFiles.h"
#include "process/PackagedApplications.h"

namespace linuxhost {

namespace {

// The closing slash makes this match the end of a whole folder name: "/x.app/" matches,
// "/x.apple/" does not.
constexpr std::string_view kBundleSuffix = ".app/";

// Without identifiers the answer can neither be used as one nor be remembered, since identifyFile
// stores only identities that have an identifier. The checks stay to tell what failed.
ApplicationIdentity transientIdentity(ApplicationIdentity identity) {
  identity.transient = true;
  identity.identifier.reset();
  identity.holderIdentifier.reset();
  return identity;
}

}  // namespace

// The switch has no default, so that compilers can warn about an enumerator without a word; the
// last return covers a value outside the enumeration.
const char* nameOf(IdentitySource source) {
  switch (source) {
    case IdentitySource::bundle:
      return "bundle";
    case IdentitySource::flatpak:
      return "flatpak";
    case IdentitySource::snap:
      return "snap";
    case IdentitySource::desktopEntry:
      return "desktop-entry";
    case IdentitySource::path:
      return "path";
    case IdentitySource::untrusted:
      return "untrusted";
  }
  return "untrusted";
}

// Adds to the checks already there: a file may be walked from an inner bundle, from an outer one
// and then from /.
ApplicationResolver::Trusted ApplicationResolver::checkChain(ApplicationIdentity& identity,
                                                             const std::string& top) {
  ChainTrust chain = onlyRootCouldChange(top, identity.file);
  for (TrustCheck& check : chain.checks) identity.checks.push_back(std::move(check));
  return {chain.trusted, chain.transient, chain.device, chain.inode};
}

// The innermost bundle with an identifier names the program; its holder, as the flow filter
// looks it up, is the outermost such bundle whose chain holds too.
bool ApplicationResolver::identifyBundle(ApplicationIdentity& identity, Trusted& file) {
  const std::string& path = identity.file;
  std::size_t end = path.size();
  while (end > 0) {
    // Searches from the end of the path towards its start. For /opt/A.app/Contents/B.app/run the
    // first match is at 21 and gives /opt/A.app/Contents/B.app; the next search starts at 20,
    // matches at 6 and gives /opt/A.app.
    const std::size_t at = path.rfind(kBundleSuffix, end - 1);
    if (at == std::string::npos) break;
    end = at;
    const std::string directory = path.substr(0, at + kBundleSuffix.size() - 1);
    const LinuxBundleReader::BundleRead read = bundles_.readBundle(directory);
    // Stops the search: going on could name an outer bundle, or another source, only because the
    // inner one could not be read at this moment.
    if (read.transient) {
      identity.transient = true;
      identity.checks.push_back({directory + "/Contents/Info.plist", "could not be read now"});
      return false;
    }
    if (!read.bundle || !read.bundle->bundleIdentifier) continue;
    const Trusted chain = checkChain(identity, directory);
    if (chain.transient) {
      identity.transient = true;
      return false;
    }
    // A bundle whose chain fails is passed over, not final; an outer bundle or a later source may
    // still name the program.
    if (!chain.trusted) continue;
    identity.identifier = read.bundle->bundleIdentifier;
    file = chain;
    break;
  }
  ChainTrust holderChain;
  identity.holderIdentifier = holderOf(path, holderChain);
  // A holder without an identifier happens, for example, in an .xpc bundle, which the loop above
  // does not look for. The file's device and inode are kept from the holder's walk, so that
  // identifyRun has something to compare.
  if (identity.holderIdentifier && !identity.identifier) {
    identity.device = holderChain.device;
    identity.inode = holderChain.inode;
  }
  if (!identity.identifier) return false;
  identity.source = IdentitySource::bundle;
  return true;
}

// As the flow filter looks an executable's application up: the first ".app", else ".xpc", else
// ".appex" in the path (followed by "/", else bare) that opens as a bundle with an identifier,
// here also with the chain from it down to the program root's alone.
std::optional<std::string> ApplicationResolver::holderOf(const std::string& path,
                                                         ChainTrust& chain) {
  // The order of the suffixes outweighs their place in the path, and only the first match of each
  // is tried. For /p/E.appex/run, ".app" matches bare and gives /p/E.app; unless that opens as a
  // bundle, the turn passes to ".appex" and /p/E.appex.
  for (std::string_view suffix : {".app", ".xpc", ".appex"}) {
    std::size_t at = path.find(std::string(suffix) + "/");
    if (at == std::string::npos) at = path.find(suffix);
    if (at == std::string::npos) continue;
    const std::string directory = path.substr(0, at + suffix.size());
    const LinuxBundleReader::BundleRead read = bundles_.readBundle(directory);
    if (!read.bundle || !read.bundle->bundleIdentifier) continue;
    chain = onlyRootCouldChange(directory, path);
    if (!chain.trusted) continue;
    return read.bundle->bundleIdentifier;
  }
  return std::nullopt;
}

ApplicationIdentity ApplicationResolver::identifyFile(const std::string& file) {
  // Taken before the judgement: a change during it makes the next call judge again.
  std::optional<std::vector<EntryStamp>> chain = stampsOf(file);
  // Any rebuild of the desktop index changes this number and so voids every remembered answer, as
  // a new entry may name a program that had only its path before.
  const std::size_t desktopBuild = desktopEntries_.currentBuild();
  if (chain) {
    const platform::MutexLock lock(mutex_);
    const auto known = known_.find(file);
    if (known != known_.end() && known->second.chain == *chain &&
        known->second.desktopBuild == desktopBuild) {
      return known->second.identity;
    }
  }
  ApplicationIdentity identity = judgeFile(file);
  // A bundle's identifier or a holder other than the identifier rests on an Info.plist, which the
  // stamps of the chain do not cover. Untrusted and transient answers have no identifier and are
  // judged anew each time.
  if (chain && identity.identifier && identity.source != IdentitySource::bundle &&
      identity.holderIdentifier == identity.identifier) {
    const platform::MutexLock lock(mutex_);
    if (known_.size() >= kMaximumKnown) known_.clear();
    known_.insert_or_assign(file, Known{std::move(*chain), desktopBuild, identity});
  }
  return identity;
}

ApplicationIdentity ApplicationResolver::judgeFile(const std::string& file) {
  ApplicationIdentity identity;
  identity.file = file;
  if (file.empty() || file.front() != '/') {
    identity.checks.push_back({file, "is not an absolute path"});
    return identity;
  }
  Trusted program;
  if (identifyBundle(identity, program)) {
    identity.device = program.device;
    identity.inode = program.inode;
    return identity;
  }
  // Has to come before the other sources: otherwise a bundled program would be known by its path
  // for as long as the bundle cannot be read.
  if (identity.transient) return transientIdentity(std::move(identity));
  // A bundle is checked only from its own folder down; the sources below need every folder from /
  // down.
  program = checkChain(identity, "/");
  if (program.transient) return transientIdentity(std::move(identity));
  // The source is still untrusted here, but a holder found by identifyBundle stays in the
  // identity.
  if (!program.trusted) return identity;
  if (std::optional<std::string> id = flatpakApplicationIdOf(file)) {
    identity.source = IdentitySource::flatpak;
    identity.identifier = std::move(id);
  } else if (std::optional<std::string> snap = snapIdentifierOf(file)) {
    identity.source = IdentitySource::snap;
    identity.identifier = std::move(snap);
  } else if (std::optional<DesktopEntry> entry = desktopEntries_.entryForProgram(file)) {
    identity.source = IdentitySource::desktopEntry;
    identity.identifier = entry->id;
    identity.displayName = entry->name;
  } else {
    identity.source = IdentitySource::path;
    identity.identifier = file;
  }
  // (A path is no desktop file ID.)
  if (!identity.displayName && identity.source != IdentitySource::path) {
    if (std::optional<DesktopEntry> entry = desktopEntries_.entryWithId(*identity.identifier)) {
      identity.displayName = entry->name;
    }
  }
  // Outside a bundle the application is its own holder; a holder found by identifyBundle is kept.
  if (!identity.holderIdentifier) identity.holderIdentifier = identity.identifier;
  identity.device = program.device;
  identity.inode = program.inode;
  return identity;
}

ApplicationIdentity ApplicationResolver::identifyRun(const std::string& file,
                                                     const ExecFacts& facts) {
  std::string judged = file;
  ApplicationIdentity identity;
  // Without programs in the facts, the loop runs once with `file`. Otherwise the first place that
  // decides wins, and when none does, the first place's answer is kept so that its checks can be
  // shown.
  for (std::size_t place = 0; place < std::max<std::size_t>(facts.programs.size(), 1); ++place) {
    std::string candidate = facts.programs.empty() ? file : facts.programs[place];
    ApplicationIdentity found = identifyFile(candidate);
    const bool decides = found.transient || found.identifier || found.holderIdentifier;
    if (place == 0 || decides) {
      judged = std::move(candidate);
      identity = std::move(found);
    }
    if (decides) break;
  }
  // Comes before the refusals: facts that may read differently next time must not end in a firm
  // refusal.
  if (facts.transient) return transientIdentity(std::move(identity));
  if (identity.transient || (!identity.identifier && !identity.holderIdentifier)) return identity;
  const auto refuse = [&identity](TrustCheck check) {
    identity.checks.push_back(std::move(check));
    identity.source = IdentitySource::untrusted;
    identity.identifier.reset();
    identity.holderIdentifier.reset();
    identity.displayName.reset();
  };
  for (const TrustCheck& refusal : facts.refusals) refuse(refusal);
  // After a refusal nothing is left to compare, and the refusal stays the last check.
  if (!identity.identifier && !identity.holderIdentifier) return identity;
  // A missing device or inode counts as a difference: a run that cannot be tied to the judged file
  // gets no identity.
  if (!facts.device || !facts.inode || *facts.device != identity.device ||
      *facts.inode != identity.inode) {
    refuse({judged, "is not the file the process runs (device and inode differ)"});
  } else if (facts.inUserNamespace && identity.source != IdentitySource::flatpak) {
    refuse({judged,
            "ran in a user namespace a user made, where only a Flatpak application is trusted"});
  }
  return identity;
}

}  // namespace linuxhost
