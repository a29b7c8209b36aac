// The rules file: shown as a table, and changed one command at a time, each change followed by
// the rules-changed signal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "ApplicationNames.h"
#include "Command.h"
#include "ExitCodes.h"
#include "RulesFile.h"
#include "TextTable.h"
#include "forkgate_linux/DBusNotificationCenter.h"
#include "forkgate_linux/GroupContainer.h"
#include "forkgate_linux/LinuxFileSystem.h"
#include "platform_core/PosixFiles.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgatectl {

namespace {

using Edit = std::function<platform::Expected<void>(RulesDocument&)>;

std::string yesOrNo(bool flag) { return flag ? "yes" : "no"; }

// A rules file in the host's shared-files folder needs that folder, which the install and every
// start of the extension make. Root makes it here as the extension does, so that rules can be set
// before the first start; the host user, who cannot, is told who makes it.
platform::Expected<void> prepareRulesFolder(const Settings& settings,
                                            const linuxhost::Registration& registration) {
  // The folder is taken from the rules file path in force, which an option or a variable may have
  // moved away from the shared folder.
  const std::string folder = platform::posix::directoryOf(settings.rulesFile);
  // A rules file kept elsewhere is left alone: no folder is made for it, and a missing one is left
  // for the file update to report.
  if (folder !=
      linuxhost::sharedFilesDirectoryOf(registration, linuxhost::kDefaultGroupContainersBase)) {
    return {};
  }
  if (::geteuid() == 0) {
    const platform::Expected<std::string> prepared = linuxhost::prepareSharedFilesDirectoryOf(
        registration, linuxhost::kDefaultGroupContainersBase);
    if (!prepared) {
      return ctlError(kExitFailure, "cannot make the shared-files folder " + folder +
                                        " ready: " + prepared.error().localizedDescription);
    }
    return {};
  }
  struct stat facts {};
  // Only a folder that does not exist is explained here. Another lstat failure, such as a parent
  // that may not be searched, passes on to the file update. errno is read right after the call,
  // before anything can change it.
  if (::lstat(folder.c_str(), &facts) != 0 && errno == ENOENT) {
    return ctlError(kExitBadFile, "the shared-files folder " + folder +
                                      " does not exist yet: the install makes it, and so do the "
                                      "extension's first start and any change of the rules as "
                                      "root");
  }
  return {};
}

std::string upOrDown(bool connected) { return connected ? "up" : "down"; }

// The values come from table; file is asked only which keys it holds, so that a value the file
// does not set can be marked.
void printRulesTable(CommandContext& context, const std::string& path,
                     const nlohmann::ordered_json& file, const forkgate::RoutingTable& table) {
  // One row per application named in either place, in sorted order. With a vpn rule for A and a
  // blocked set of A and B there are two rows: A shows vpn and yes, B shows "-" and yes.
  std::set<std::string> applications;
  for (const auto& [bundleId, decision] : table.routingRules) applications.insert(bundleId);
  for (const std::string& bundleId : table.blockedApps) applications.insert(bundleId);
  if (applications.empty()) {
    context.out << "No application rules.\n";
  } else {
    TextTable rows({"APPLICATION", "DECISION", "BLOCKED", "ROUTE"});
    for (const std::string& bundleId : applications) {
      const std::string* decision = table.routingRules.find(bundleId);
      // The ROUTE column is asked of the table and not worked out from the two columns before it,
      // so it follows the table's own logic.
      rows.addRow({bundleId, decision ? *decision : "-",
                   yesOrNo(table.blockedApps.contains(bundleId)),
                   table.getRoutingDecision(bundleId)});
    }
    rows.print(context.out);
  }
  bool anyUnset = false;
  // Returns the value to print and also records in anyUnset that a key was absent. The closing
  // note depends on that, so its test has to stay after the settings are printed. A missing
  // vpnFallback with the table value block prints "block  (not in the file)".
  auto setting = [&](const char* key, const std::string& value) {
    if (file.contains(key)) return value;
    anyUnset = true;
    return value + "  (not in the file)";
  };
  context.out << "\n"
              << "default          " << setting("defaultAction", table.defaultDecision) << "\n"
              << "VPN fallback     " << setting("vpnFallback", table.vpnFallback) << "\n"
              << "direct fallback  " << setting("directFallback", table.directFallback) << "\n"
              << "VPN              " << setting("vpnConnected", upOrDown(table.isVpnConnected))
              << "\n"
              << "file             " << path << "\n";
  if (anyUnset) {
    context.out << "A setting not in the file keeps the extension's own value: its provider "
                   "configuration's, or the one shown.\n";
  }
}

// A null file means there is no rules file: "exists" is then false and "keysInFile" empty, while
// the other members still carry the table's values.
nlohmann::ordered_json rulesJson(const std::string& path, const nlohmann::ordered_json* file,
                                 const forkgate::RoutingTable& table) {
  nlohmann::ordered_json rules = nlohmann::ordered_json::object();
  for (const auto& [bundleId, decision] : table.routingRules) rules[bundleId] = decision;
  nlohmann::ordered_json blocked = nlohmann::ordered_json::array();
  // The copy into a set gives the blocked applications a sorted order, so that the output does not
  // depend on the order the table holds them in.
  for (const std::string& bundleId :
       std::set<std::string>(table.blockedApps.begin(), table.blockedApps.end())) {
    blocked.push_back(bundleId);
  }
  // Lists the top-level keys, by which a script can tell a value set in the file from one that the
  // table filled in.
  nlohmann::ordered_json inFile = nlohmann::ordered_json::array();
  if (file) {
    for (const auto& [key, value] : file->items()) inFile.push_back(key);
  }
  // The JSON library makes an object out of a list of pairs that each begin with a string. The
  // ordered type keeps the members in the order written here.
  return {{"file", path},
          {"exists", file != nullptr},
          {"rules", rules},
          {"blockedApps", blocked},
          {"defaultAction", table.defaultDecision},
          {"vpnFallback", table.vpnFallback},
          {"directFallback", table.directFallback},
          {"vpnConnected", table.isVpnConnected},
          {"keysInFile", inFile}};
}

// A change that is described but not yet made. runRuleChange runs edit twice, on an empty document
// and then on the file's, so an edit must own what it needs and give the same result when
// repeated.
struct RuleChange {
  Edit edit;
  std::string done;                 // what the change did, said after it
  std::optional<std::string> note;  // how an application's name was read, said before it
};

// The identifier an APP word stands for; `find` for words that name what the file may hold.
using Resolve =
    std::function<platform::Expected<NamedApplication>(const std::string&, ApplicationUse)>;

// Turns the words into a change in three steps: check a rule's decision, resolve the application
// name, then choose the edit. It writes nothing. words must hold at least the command; a shape
// that fits no command ends in a usage error.
platform::Expected<RuleChange> ruleChangeOf(const std::vector<std::string>& words,
                                            const Resolve& resolve) {
  const std::string& command = words[0];
  // Gives an empty string for a word that is not there, so the comparisons below need no length
  // check of their own.
  auto argument = [&](std::size_t index) { return index < words.size() ? words[index] : ""; };
  const std::size_t count = words.size();
  // A wrong decision is told before any application is looked up.
  if (command == "rule" && argument(1) == "set" && count == 4) {
    if (auto checked = checkRuleDecision(words[3]); !checked) return checked.error();
  }
  // Repeats the word counts of the branches below, so that a malformed line such as "rule set
  // curl" goes straight to its usage error without a search through the installed applications.
  const bool namesApp = (command == "rule" && ((argument(1) == "set" && count == 4) ||
                                               (argument(1) == "rm" && count == 3))) ||
                        ((command == "block" || command == "unblock") && count == 2);
  NamedApplication named;
  if (namesApp) {
    // Setting a rule and blocking may add a new key, so they resolve with create. Removing a rule
    // and unblocking name something the file may already hold, so they resolve with find.
    const bool creates = (command == "rule" && argument(1) == "set") || command == "block";
    platform::Expected<NamedApplication> found = resolve(
        words[command == "rule" ? 2 : 1], creates ? ApplicationUse::create : ApplicationUse::find);
    if (!found) return found.error();
    named = std::move(*found);
  }
  // Empty for commands that name no application; the branches that use it are those for which
  // namesApp was true.
  const std::string app = named.identifier;
  if (command == "rule" && argument(1) == "set" && count == 4) {
    const std::string decision = words[3];
    // The captures are by copy because the edit runs after this function has returned and its
    // locals are gone.
    return RuleChange{[=](RulesDocument& d) { return d.setRule(app, decision); },
                      "rule " + app + " -> " + decision, named.note};
  }
  if (command == "rule" && argument(1) == "rm" && count == 3) {
    return RuleChange{[=](RulesDocument& d) { return d.removeRule(app); },
                      "rule " + app + " removed", named.note};
  }
  if (command == "rule")
    return usageError("forkgatectl rule set APP vpn|direct|block | rule rm APP");
  // The decision is not checked here. A wrong one comes back as the error of setDefault when the
  // edit is tried on the empty document; the fallback words below are handled the same way.
  if (command == "default" && count == 2) {
    const std::string decision = words[1];
    return RuleChange{
        [=](RulesDocument& d) { return d.setDefault(decision); }, "default -> " + decision, {}};
  }
  if (command == "default") return usageError("forkgatectl default vpn|direct");
  if ((command == "block" || command == "unblock") && count == 2) {
    if (command == "block") {
      return RuleChange{[=](RulesDocument& d) { return d.block(app); }, app + " blocked",
                        named.note};
    }
    return RuleChange{[=](RulesDocument& d) { return d.unblock(app); }, app + " unblocked",
                      named.note};
  }
  if (command == "block" || command == "unblock") {
    return usageError("forkgatectl " + command + " APP");
  }
  if (command == "fallback" && count == 3) {
    const std::string route = words[1], fallback = words[2];
    return RuleChange{[=](RulesDocument& d) { return d.setFallback(route, fallback); },
                      route + " fallback -> " + fallback,
                      {}};
  }
  if (command == "fallback") {
    return usageError("forkgatectl fallback vpn block|allow | fallback direct block|vpn");
  }
  if (command == "vpn" && count == 2 && (words[1] == "up" || words[1] == "down")) {
    const bool connected = words[1] == "up";
    // setVpnConnected gives no result to pass on, so success is returned by hand to fit the Edit
    // type.
    return RuleChange{[=](RulesDocument& d) {
                        d.setVpnConnected(connected);
                        return platform::Expected<void>();
                      },
                      std::string("VPN ") + (connected ? "up" : "down"),
                      {}};
  }
  // Takes whatever is left, "vpn" with any word but up or down included, so a new command needs
  // its branch above this line.
  return usageError("forkgatectl vpn up|down | vpn watch IFACE");
}

}  // namespace

// Without a registration the result is a default-constructed one, whose host user then decides who
// may change the rules. lstat does not follow a link, so a dangling link counts as present and
// goes to readRegistration.
linuxhost::Registration registrationOf(const Invocation& invocation) {
  struct stat facts {};
  const std::string& path = invocation.settings.registration;
  // No file is the usual state of a machine without a host application: nothing to say.
  if (::lstat(path.c_str(), &facts) != 0 && errno == ENOENT) return {};
  return linuxhost::readRegistration(path);
}

platform::Expected<void> checkMayChangeRules(const linuxhost::HostUser& host) {
  // The effective user counts, so a command started through sudo is judged as root.
  const uid_t caller = ::geteuid();
  if (caller == 0 || caller == host.uid) return {};
  return ctlError(kExitNotPermitted,
                  "only root and the host user " + host.name + " (uid " + std::to_string(host.uid) +
                      ") may change the rules; you are uid " + std::to_string(caller));
}

// Returns a bare Error, which converts to whichever Expected type the calling function returns.
platform::Error usageError(const std::string& usage) {
  return ctlError(kExitUsage, "usage: " + usage);
}

// Makes a change in a fixed order: permission, folder, file, signal. True means changed and
// signalled, false that the file already said so and no signal was sent. An error may also come
// after the file was written, when the signal alone failed.
platform::Expected<bool> changeRules(const Settings& settings,
                                     const linuxhost::Registration& registration,
                                     const Edit& edit) {
  const linuxhost::HostUser& host = registration.hostUser;
  if (platform::Expected<void> allowed = checkMayChangeRules(host); !allowed) {
    return allowed.error();
  }
  if (platform::Expected<void> ready = prepareRulesFolder(settings, registration); !ready) {
    return ready.error();
  }
  platform::Expected<bool> changed = updateRulesFile(settings.rulesFile, host, edit);
  if (!changed || !*changed) return changed;
  // Sent after the write, so that an extension that reads the file on the signal finds the new
  // content.
  const platform::Expected<void> sent = linuxhost::sendNotificationSignal(
      settings.busAddress, forkgate::TransparentProxyProvider::rulesChangedNotification);
  // The new file stays in place when the signal fails. The separate exit status lets a script tell
  // this from a change that was not made.
  if (!sent) {
    return ctlError(kExitNotSignalled,
                    "the rules file " + settings.rulesFile +
                        " changed, but the rules-changed signal could not be sent on " +
                        settings.busAddress + " (" + sent.error().localizedDescription +
                        "); the extension reads the file at its next signal or start");
  }
  return true;
}

// Shows the file without the permission check that changes go through; whether the caller can read
// it is left to readRulesFile.
platform::Expected<void> runRules(CommandContext& context) {
  if (context.argumentCount(1) != 0) return usageError("forkgatectl rules [--json]");
  const Invocation& invocation = context.invocation;
  const linuxhost::Registration registration = registrationOf(invocation);
  platform::Expected<std::optional<RulesDocument>> file =
      readRulesFile(invocation.settings.rulesFile, registration.hostUser);
  if (!file) return file.error();
  const forkgate::RoutingTable table =
      *file ? (*file)->routingTableOver(forkgate::RoutingTable{}) : forkgate::RoutingTable{};
  // Comes before the test for a missing file, so that a script gets a full JSON object with
  // "exists" false instead of a sentence.
  if (invocation.json) {
    context.out << rulesJson(invocation.settings.rulesFile, *file ? &(*file)->json() : nullptr,
                             table)
                       .dump()
                << "\n";
    return {};
  }
  if (!*file) {
    context.out << "No rules file at " << invocation.settings.rulesFile
                << ": the extension routes by its provider configuration.\n";
    return {};
  }
  printRulesTable(context, invocation.settings.rulesFile, (*file)->json(), table);
  return {};
}

// Resolves the words into a change, tries it on an empty document, then applies it to the file
// through changeRules. An error in the words or the name is thus reported before the permission
// check and before anything is written.
platform::Expected<void> runRuleChange(CommandContext& context) {
  const Invocation& invocation = context.invocation;
  const linuxhost::Registration registration = registrationOf(invocation);
  InstalledApplications applications;
  const Resolve resolve = [&](const std::string& word,
                              ApplicationUse use) -> platform::Expected<NamedApplication> {
    // Whatever the file holds can be taken out again, in whatever form it was written.
    if (use == ApplicationUse::find) {
      platform::Expected<std::optional<RulesDocument>> file =
          readRulesFile(invocation.settings.rulesFile, registration.hostUser);
      // A failed read is not reported at this point; the word then goes through the ordinary name
      // lookup. A word the file does hold is used as it stands, without a note.
      if (file && *file && (*file)->namesApplication(word)) return NamedApplication{word, {}, {}};
    }
    return applicationNamed(word, use, applications);
  };
  platform::Expected<RuleChange> change = ruleChangeOf(invocation.words, resolve);
  if (!change) return change.error();
  // A wrong argument is told before the file is looked at.
  RulesDocument scratch;
  // The scratch document is thrown away. It serves to bring out the edit's own errors, such as a
  // bad decision or fallback.
  if (platform::Expected<void> checked = change->edit(scratch); !checked) return checked;
  // Printed before the change, so that the user learns how the name was read even if the change
  // then fails.
  if (change->note) context.out << *change->note << "\n";
  platform::Expected<bool> changed = changeRules(invocation.settings, registration, change->edit);
  if (!changed) return changed.error();
  // An unchanged file is a success too: "default vpn" on a file that already has it prints
  // "default -> vpn (unchanged)".
  context.out << change->done << (*changed ? "" : " (unchanged)") << "\n";
  return {};
}

}  // namespace forkgatectl
