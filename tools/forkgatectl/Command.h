#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "Invocation.h"
#include "forkgate_linux/Registration.h"
#include "platform/Error.h"

namespace forkgatectl {

class RulesDocument;

// What a command works with: its command line and the streams it writes to.
struct CommandContext {
  const Invocation& invocation;
  std::ostream& out;
  std::ostream& err;

  // The command's words after the first `skip` ones.
  [[nodiscard]] std::size_t argumentCount(std::size_t skip) const {
    return invocation.words.size() > skip ? invocation.words.size() - skip : 0;
  }
};

// The registration at the configured path; the default one (host user root, no provider
// configuration) when there is no file. A file that is there but not usable says so on standard
// error through the platform log.
linuxhost::Registration registrationOf(const Invocation& invocation);

// Fails unless the caller is root or the registered host user.
platform::Expected<void> checkMayChangeRules(const linuxhost::HostUser& host);

// One change of the rules file by a permitted caller (root or the registration's host user),
// then the rules-changed signal when the file changed; true when it did. A rules file in the
// registration's shared-files folder gets that folder made first, as the extension makes it,
// when the caller is root. A signal that cannot be sent is kExitNotSignalled.
platform::Expected<bool> changeRules(
    const Settings& settings, const linuxhost::Registration& registration,
    const std::function<platform::Expected<void>(RulesDocument&)>& edit);

// A usage error for a command called with the wrong words.
platform::Error usageError(const std::string& usage);

platform::Expected<void> runRules(CommandContext& context);
// rule set|rm, default, block, unblock, fallback, vpn up|down.
platform::Expected<void> runRuleChange(CommandContext& context);
// status, apps, reload, clear-log.
platform::Expected<void> runMessage(CommandContext& context);
platform::Expected<void> runLog(CommandContext& context);
platform::Expected<void> runFailures(CommandContext& context);
platform::Expected<void> runExplain(CommandContext& context);
platform::Expected<void> runVpnWatch(CommandContext& context);
// apps --installed.
platform::Expected<void> runInstalledApps(CommandContext& context);
platform::Expected<void> runIdentify(CommandContext& context);

}  // namespace forkgatectl
