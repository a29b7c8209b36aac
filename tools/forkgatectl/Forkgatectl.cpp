/*
 * Runs one forkgatectl command, from its argument words to its exit status. runForkgatectl parses
 * the words, answers requests for help, picks the runner, refuses options that belong to another
 * command and completes the settings before it calls the runner. Failures come back as error
 * values, which fail prints and turns into the status. The log sink is installed before parsing,
 * so that platform errors logged on the way reach the person as notes.
 */
#include "Forkgatectl.h"

#include <map>

#include "Command.h"
#include "ExitCodes.h"
#include "HelpText.h"
#include "Invocation.h"
#include "platform/Log.h"

namespace forkgatectl {

namespace {

// The platform's log lines (a registration that cannot be used, say) reach the person as
// notes on standard error; details below error level stay quiet.
class StandardErrorNotes : public platform::LogSink {
 public:
  explicit StandardErrorNotes(std::ostream& err) : err_(err) {}
  bool isEnabled(platform::LogLevel level) const override {
    return level == platform::LogLevel::error;
  }
  void write(const platform::LogRecord& record) override {
    err_ << "forkgatectl: note: " << record.message << "\n";
  }

 private:
  std::ostream& err_;
};

// Installs a sink for the length of a scope and puts the previous one back. Copying is ruled out
// because a copy would restore the old sink too early. It does not own the sink.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(platform::LogSink* sink) : previous_(platform::setLogSink(sink)) {}
  ~ScopedLogSink() { platform::setLogSink(previous_); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  platform::LogSink* previous_;
};

using Runner = platform::Expected<void> (*)(CommandContext&);

// Needs at least one word, which the caller ensures. The two commands that depend on more than
// their first word are decided before the map: `apps` with --installed, and `vpn`, where
// everything but `vpn watch` goes to runRuleChange, a bare `vpn` included.
Runner runnerFor(const Invocation& invocation) {
  const std::vector<std::string>& words = invocation.words;
  static const std::map<std::string, Runner> runners = {
      {"rules", runRules},
      {"rule", runRuleChange},
      {"default", runRuleChange},
      {"block", runRuleChange},
      {"unblock", runRuleChange},
      {"fallback", runRuleChange},
      {"status", runMessage},
      {"apps", runMessage},
      {"reload", runMessage},
      {"clear-log", runMessage},
      {"log", runLog},
      {"failures", runFailures},
      {"explain", runExplain},
      {"identify", runIdentify},
  };
  if (words[0] == "apps" && invocation.installed) return runInstalledApps;
  if (words[0] == "vpn")
    return words.size() > 1 && words[1] == "watch" ? runVpnWatch : runRuleChange;
  const auto found = runners.find(words[0]);
  return found == runners.end() ? nullptr : found->second;
}

int fail(std::ostream& err, const platform::Error& error) {
  err << "forkgatectl: " << error.localizedDescription << "\n";
  // Codes from other domains have meanings of their own and could pass for one of the exit codes a
  // script knows, so they all become kExitFailure.
  return error.domain == kCtlErrorDomain ? static_cast<int>(error.code) : kExitFailure;
}

}  // namespace

int runForkgatectl(const std::vector<std::string>& arguments,
                   const std::function<std::optional<std::string>(const char*)>& environment,
                   std::ostream& out, std::ostream& err) {
  StandardErrorNotes notes(err);
  // Declared after `notes`, so it is destroyed first and the platform does not keep a pointer to a
  // dead sink.
  const ScopedLogSink installed(&notes);
  platform::Expected<Invocation> invocation =
      parseInvocation(arguments, settingsFromEnvironment(environment));
  if (!invocation) return fail(err, invocation.error());
  std::vector<std::string>& words = invocation->words;
  // Makes `help rule` the same as `rule --help`: the words become just "rule" with help set. A
  // lone `help` leaves no words and gets the general text below.
  if (!words.empty() && words[0] == "help") {
    words.erase(words.begin());
    invocation->help = true;
  }
  // Help that was asked for is a result, on the output with success; a call without a command is a
  // usage error, so the same text goes to the error stream.
  if (words.empty()) {
    (invocation->help ? out : err) << *helpText("");
    return invocation->help ? kExitSuccess : kExitUsage;
  }
  // Looked up before the help is printed, so an unknown command with --help gets the error and not
  // a help text that may not exist.
  const Runner runner = runnerFor(*invocation);
  if (!runner) {
    return fail(err, ctlError(kExitUsage, "unknown command \"" + words[0] +
                                              "\" (forkgatectl --help lists the commands)"));
  }
  if (invocation->help) {
    out << *helpText(words[0]);
    return kExitSuccess;
  }
  if (invocation->hasLogOptions() && words[0] != "log") {
    return fail(err, ctlError(kExitUsage,
                              "--app, --route, --since and --follow are options of "
                              "forkgatectl log only"));
  }
  if (invocation->installed && words[0] != "apps") {
    return fail(err, ctlError(kExitUsage, "--installed is an option of forkgatectl apps only"));
  }
  // Placed after the help and option checks, so those answers need no registration, and before the
  // runner, which reads the settings through the context.
  if (needsSharedFilesDirectory(invocation->settings)) {
    locateSharedFiles(invocation->settings, registrationOf(*invocation));
  }
  CommandContext context{*invocation, out, err};
  const platform::Expected<void> done = runner(context);
  // Flushed before an error is printed, so that a command's partial output comes ahead of its
  // error message.
  out.flush();
  if (!done) return fail(err, done.error());
  return kExitSuccess;
}

}  // namespace forkgatectl
