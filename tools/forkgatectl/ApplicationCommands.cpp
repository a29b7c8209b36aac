// What the extension calls the machine's applications and its processes, with the extension's
// own sources: `apps --installed` and `identify PID`.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ApplicationNames.h"
#include "Command.h"
#include "ExitCodes.h"
#include "TextTable.h"

namespace forkgatectl {

namespace {

nlohmann::ordered_json installedJson(const linuxhost::InstalledApplication& application) {
  nlohmann::ordered_json entry = {{"identifier", application.identifier}};
  if (application.displayName) entry["name"] = *application.displayName;
  entry["source"] = application.source;
  entry["executable"] = application.executable;
  if (application.desktopId) entry["desktopId"] = *application.desktopId;
  if (application.desktopFile) entry["desktopFile"] = *application.desktopFile;
  return entry;
}

// Builds the `--json` answer of identify. The three optional fields are left out when unset, while
// signingIdentifier is written even when it is empty, which means that the process's flows are
// signed by no source. A reader must therefore test the first three for presence and the last one
// for emptiness.
nlohmann::ordered_json identificationJson(const linuxhost::ProcessIdentification& process) {
  const linuxhost::ProgramIdentity& identity = process.identity;
  nlohmann::ordered_json answer = {
      {"pid", process.pid}, {"parent", process.parent}, {"executable", process.executable}};
  if (identity.identifier) answer["identifier"] = *identity.identifier;
  if (identity.holderIdentifier) answer["holderIdentifier"] = *identity.holderIdentifier;
  if (identity.displayName) answer["displayName"] = *identity.displayName;
  answer["source"] = identity.source;
  answer["file"] = identity.file;
  answer["signingIdentifier"] = process.signingIdentifier;
  // Made an array explicitly, so an identification without checks gives [] and not null.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const linuxhost::IdentityCheck& check : identity.checks) {
    nlohmann::ordered_json entry = {{"path", check.path}};
    // A check that passed has no "failure" key; the missing key is how a reader tells it from a
    // failed one.
    if (!check.failure.empty()) entry["failure"] = check.failure;
    checks.push_back(std::move(entry));
  }
  answer["checks"] = std::move(checks);
  return answer;
}

// The same facts as identificationJson for a person. Missing values that matter are spelled out
// here instead of being left out, as with an executable that could not be read.
void printIdentification(std::ostream& out, const linuxhost::ProcessIdentification& process) {
  const linuxhost::ProgramIdentity& identity = process.identity;
  out << "pid " << process.pid << " (parent " << process.parent
      << "): " << (process.executable.empty() ? "(executable unreadable)" : process.executable)
      << "\n";
  if (identity.identifier) {
    out << "  identifier  " << *identity.identifier << "\n";
  } else {
    out << "  identifier  none: no trusted source vouches for it, and no rule matches it\n";
  }
  if (identity.displayName) out << "  name        " << *identity.displayName << "\n";
  out << "  source      " << identity.source << "\n"
      << "  file        " << identity.file << "\n";
  // Both sides are optionals: a holder that is set also differs from an identifier that is not, so
  // the line appears for a process without an identifier of its own. It is dropped when it would
  // repeat the identifier.
  if (identity.holderIdentifier && identity.holderIdentifier != identity.identifier) {
    out << "  holder      " << *identity.holderIdentifier
        << " (the application the flow filter counts it under)\n";
  }
  if (process.signingIdentifier.empty()) {
    out << "  flows       signed by no source: they follow the process that started it while that "
           "runs the program that did, else they take the system's route\n";
  } else {
    out << "  flows       signed " << process.signingIdentifier << "\n";
  }
  if (!identity.checks.empty()) out << "Checks, in order (the deciding one last):\n";
  for (const linuxhost::IdentityCheck& check : identity.checks) {
    out << (check.failure.empty() ? "  ok      " + check.path
                                  : "  failed  " + check.path + "  " + check.failure)
        << "\n";
  }
}

}  // namespace

platform::Expected<void> runInstalledApps(CommandContext& context) {
  // The count skips the command word itself, so `apps --installed firefox` is refused rather than
  // taken as a filter.
  if (context.argumentCount(1) != 0) return usageError("forkgatectl apps --installed [--json]");
  InstalledApplications applications;
  // The list belongs to `applications`, which has to stay alive as long as this reference is used.
  const std::vector<linuxhost::InstalledApplication>& list = applications.list();
  // Handled before the empty case, so that a script gets [] from a machine without applications
  // and not a sentence.
  if (context.invocation.json) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const linuxhost::InstalledApplication& application : list) {
      answer.push_back(installedJson(application));
    }
    context.out << answer.dump() << "\n";
    return {};
  }
  if (list.empty()) {
    context.out << "No installed application found (desktop entries, Flatpak, snaps).\n";
    return {};
  }
  TextTable table({"NAME", "IDENTIFIER", "SOURCE", "EXECUTABLE"});
  for (const linuxhost::InstalledApplication& application : list) {
    table.addRow({application.displayName.value_or("-"), application.identifier, application.source,
                  application.executable});
  }
  table.print(context.out);
  return {};
}

platform::Expected<void> runIdentify(CommandContext& context) {
  if (context.argumentCount(1) != 1) return usageError("forkgatectl identify PID [--json]");
  const std::string& text = context.invocation.words[1];
  // The order of the tests matters: std::stol throws on text without digits and on overflow, and
  // it is reached only with one to nine digits. The largest value, 999999999, fits a 32-bit pid_t,
  // so the cast below loses nothing. "0", "-5" and "12a" are refused; "0042" is read as 42.
  const bool isPid = !text.empty() && text.size() <= 9 &&
                     text.find_first_not_of("0123456789") == std::string::npos &&
                     std::stol(text) > 0;
  if (!isPid) return ctlError(kExitUsage, "\"" + text + "\" is not a process id");
  InstalledApplications applications;
  const std::optional<linuxhost::ProcessIdentification> process =
      applications.catalog().identifyProcess(static_cast<pid_t>(std::stol(text)));
  if (!process) return ctlError(kExitUsage, "there is no process " + text);
  // Tested before anything is printed, because a half-read process would otherwise be shown as one
  // that no source vouches for. The exit code differs from that of a missing process, so a script
  // can tell a case worth retrying.
  if (process->identity.transient) {
    return ctlError(kExitFailure, "process " + text +
                                      " cannot be read whole now (the extension asks again at "
                                      "its next flow); try again");
  }
  if (context.invocation.json) {
    context.out << identificationJson(*process).dump() << "\n";
  } else {
    printIdentification(context.out, *process);
    // Explains a missing identifier to a caller without root's rights. The note is text only; the
    // JSON answer does not carry it.
    if (::geteuid() != 0 && !process->identity.identifier) {
      context.out << "(Not run as root: another user's process cannot be read whole.)\n";
    }
  }
  return {};
}

}  // namespace forkgatectl
