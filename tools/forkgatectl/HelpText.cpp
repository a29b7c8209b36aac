/*
 * Answers a help request with text held in the program itself. helpText is the way in: an empty
 * command gives the general page, which joins the overview, the exit statuses and a list of
 * settings, while a command word gives its entry from a map plus a line pointing back to the
 * general page. The settings list is built from the table behind settingSources, the same table
 * the command-line parser matches options against, so an option added there shows up here without
 * an edit. The other texts are typed by hand and have to be kept in step with the commands.
 */
#include "HelpText.h"

#include <map>

#include "Settings.h"
#include "platform_core/PosixFiles.h"

namespace forkgatectl {

namespace {

// Builds the last section of the general page, one line per entry of the settings table. It
// describes the built-in defaults and not the values in force: neither the environment nor a
// registration is read, so the text is the same on every machine.
std::string settingsHelp() {
  std::size_t count = 0;
  // settingSources hands back a pointer to the first entry and sets count through its argument, so
  // count has no meaning before this call and the loop has to come after it.
  const SettingSource* sources = settingSources(count);
  // The heading names the columns in the order the loop prints them; reorder both together.
  std::string text = "Where the extension's files are (option, environment variable, default):\n";
  for (std::size_t index = 0; index < count; ++index) {
    const SettingSource& source = sources[index];
    // A shared default is cut to its file name behind the word SHARED, because its folder depends
    // on the registration. A shared default ending in /rules.json would read SHARED/rules.json; a
    // default that is not shared is printed whole.
    const std::string defaultValue =
        source.shared ? "SHARED/" + platform::posix::baseNameOf(source.defaultValue)
                      : source.defaultValue;
    // Two spaces of indent, then option and value name with a space between them, then the
    // variable and the default after commas. Making the option a std::string first turns each
    // following + into an append.
    text += "  " + std::string(source.option) + " " + source.valueName + ", " +
            source.environmentVariable + ", " + defaultValue + "\n";
  }
  // The closing note explains the word SHARED used in the lines above it. The folder named here is
  // a typed literal, so a change of the real default has to be repeated in this text.
  return text +
         "SHARED is where the extension keeps the rules file and the activity log: the\n"
         "registration's \"sharedFilesDirectory\", /var/lib/forkgate/shared without one.\n";
}

// The raw literal prints exactly as laid out here, line breaks and column spacing included. It
// starts right after the opening bracket so that the page has no blank first line. A closing
// bracket directly followed by a double quote would end the literal early, so the text must not
// contain that pair.
const char* const overview =
    R"(forkgatectl: steer the Forkgate extension and read what it did.

Usage: forkgatectl COMMAND [ARGUMENTS] [OPTIONS]

APP is an identifier (com.example.app, firefox-esr, org.mozilla.firefox, snap.NAME,
/usr/bin/curl) or the name of an installed application (firefox, "Firefox ESR", curl).

Rules (the rules file; root and the host user only, each change signalled to the extension):
  rules                               the rules file as a table
  rule set APP vpn|direct|block       route APP's new flows (block also blocks its UDP)
  rule rm APP                         APP follows the default again
  default vpn|direct                  the route of applications without a rule
  block APP | unblock APP             add APP to or remove it from the blocked set
  fallback vpn block|allow            VPN-routed flows while the VPN is down
  fallback direct block|vpn           direct flows while there is no physical interface
  vpn up|down                         tell the extension the VPN state
  vpn watch IFACE                     follow a VPN interface and write the VPN state

The running extension (the provider message channel):
  status                              whether the proxy runs, and its rule count
  apps                                recently active applications
  reload                              send the rules file's rules and default as a reload
  clear-log                           empty the activity log

What happened:
  log [--app APP] [--route direct|vpn|blocked] [--since WHEN] [--follow]
                                      the activity log, newest last
  failures                            direct connections that went through the VPN instead
  explain APP [HOST PORT]             which route a new flow of APP takes now, and why

Applications:
  apps --installed                    the applications this machine can identify
  identify PID                        what the extension calls a process, and why

Options: --json (for scripts), --help (also after a command: forkgatectl rule --help).
)";

// The numbers are typed out, not taken from the constants in ExitCodes.h, so a new or changed
// status needs an edit here too. The literal begins with a line break, which leaves one blank line
// after the overview, itself ending in a line break.
const char* const exitCodes = R"(
Exit status: 0 done; 1 the extension answered with an error; 2 wrong command line; 3 a file
that cannot be used (unreadable, malformed, untrusted); 4 not root or the host user; 5 rules
written but not signalled; 6 refused by the channel; 7 extension not reachable; 8 rules file
locked too long by another change; 9 another failure.
)";

// Maps the first word of a command to its help. Forms that share a first word share an entry:
// "rule" covers set and rm, "vpn" covers up, down and watch, and "apps" covers --installed.
// "rules" and "rule" are separate keys. Each command listed in the overview has an entry here, and
// a new one needs both.
const std::map<std::string, const char*>& commandHelp() {
  // Built on the first call and kept until the program ends, which is what makes it valid to
  // return a reference and to use an iterator into it after the call.
  static const std::map<std::string, const char*> help = {
      {"rules", R"(Usage: forkgatectl rules [--json]

Shows the rules file as a table: each application with its rule, whether it is blocked and the
route the extension gives its new flows, then the default, the fallbacks and the VPN state.
Settings the file does not carry are marked: the extension keeps its own value for them.
)"},
      {"rule", R"(Usage: forkgatectl rule set APP vpn|direct|block
       forkgatectl rule rm APP

APP is an identifier of any form (com.example.app, org.mozilla.firefox, firefox-esr, snap.NAME,
/usr/bin/curl); dotted helpers (com.example.app.helper) follow it. Any other word is looked up
among the installed applications by name, desktop file ID or program name (case does not
matter): one match is used and said, several or none are an error. A path must be what the
extension calls the program there. rule rm takes out any key the file holds, as written.
"block" also puts APP in the blocked set, which kills its UDP too; "vpn" and "direct" and
"rule rm" take it out. The file is changed atomically and the extension is signalled.
)"},
      {"default",
       "Usage: forkgatectl default vpn|direct\n\nThe route of every application "
       "without a rule.\n"},
      {"block",
       "Usage: forkgatectl block APP\n\nKills every flow of APP, UDP included, "
       "whatever its rule says.\n"},
      {"unblock",
       "Usage: forkgatectl unblock APP\n\nTakes APP out of the blocked set and drops "
       "a \"block\" rule for it: APP then follows the default or its parent's rule.\n"},
      {"fallback", R"(Usage: forkgatectl fallback vpn block|allow
       forkgatectl fallback direct block|vpn

vpn: while the VPN is down, "block" kills the new flows of VPN-routed applications: their TCP,
and of their UDP only QUIC (UDP to port 443); name lookups and other datagrams go on. "allow"
lets everything out.
direct: without a physical interface, "block" refuses direct flows; "vpn" sends them through
the VPN (and the failure is reported, see forkgatectl failures).
)"},
      {"vpn", R"(Usage: forkgatectl vpn up|down
       forkgatectl vpn watch IFACE

up|down writes the VPN state ("vpnConnected") the extension acts on.
watch follows the link IFACE through rtnetlink and writes the state whenever the link goes down
or comes up (up: administratively up and running), until stopped. A link that goes away
counts as down; an IFACE no link has when the watch starts is refused (exit 2), nothing written.
As a service: systemctl enable --now forkgatectl-vpn-watch@wg0
)"},
      {"status",
       "Usage: forkgatectl status [--json]\n\nAsks the running extension for its state "
       "and rule count.\n"},
      {"apps", R"(Usage: forkgatectl apps [--json]
       forkgatectl apps --installed [--json]

The applications among the newest 100 activity-log entries, one per line, with their names
where known. --installed: the applications this machine can identify (desktop entries,
Flatpak, snaps), under the identifier the extension gives their processes.
)"},
      {"identify", R"(Usage: forkgatectl identify PID [--json]

The identifier the extension gives the process's flows and why: the source, the file judged and
every check on the way (run as root to read another user's process whole).
)"},
      {"reload",
       "Usage: forkgatectl reload [--json]\n\nSends the rules file's rules and default "
       "to the running extension as a reload message. That replaces only its rules and "
       "default; for the rest, change the file (every rule command signals it).\n"},
      {"clear-log",
       "Usage: forkgatectl clear-log [--json]\n\nEmpties the extension's activity "
       "log and removes its file.\n"},
      {"log", R"(Usage: forkgatectl log [--app APP] [--route direct|vpn|blocked] [--since WHEN]
                       [--json] [--follow]

The activity log, newest last: local time, application, bundle identifier, the rules' decision,
the route the flow took, destination, protocol and the VPN state then.
  --app APP      entries of this bundle identifier or application name
  --route ROUTE  entries whose flow went this way
  --since WHEN   entries since a duration ago (90s, 15m, 2h, 7d) or a local time
                 (2026-12-19 04:05[:06]; a trailing Z for UTC)
  --json         one JSON object per line, as the extension writes an entry
  --follow       keep printing new entries as the extension writes them (Ctrl-C ends)
)"},
      {"failures",
       "Usage: forkgatectl failures [--json]\n\nDirect flows that found no physical "
       "interface and went through the VPN (reported once per application every 30 "
       "seconds, the newest 50 kept).\n"},
      {"explain", R"(Usage: forkgatectl explain APP [HOST PORT] [--json]

Which route a new TCP flow of APP takes now, and why: blocked set, its own rule, its parent's
rule or the default, then what the VPN state and the fallbacks do with it. Reads the
registration's provider configuration and the rules file as the extension does; rules sent with
reload since are not seen. The destination does not change the route.
)"},
  };
  return help;
}

}  // namespace

// The caller passes one command word, not the whole command line: "rule" is found, "rule set" is
// not. The match is exact, case included.
std::optional<std::string> helpText(const std::string& command) {
  // overview and exitCodes are both plain character pointers, which cannot be added to each other,
  // so one of them is made a std::string first. The extra line break puts a blank line between the
  // exit statuses and the settings.
  if (command.empty()) return overview + std::string(exitCodes) + "\n" + settingsHelp();
  const auto found = commandHelp().find(command);
  // No value, rather than an empty text, tells the caller that the word is no command, so that it
  // can treat this as an error.
  if (found == commandHelp().end()) return std::nullopt;
  // The exit statuses and the paths are the same for every command: the overview has them.
  return std::string(found->second) +
         "\nforkgatectl --help lists the exit statuses and the options every command takes.\n";
}

}  // namespace forkgatectl
