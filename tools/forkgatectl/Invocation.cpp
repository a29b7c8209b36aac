/*
 * Turns the raw argument list into an Invocation in one pass from left to right. Plain words are
 * collected in order, flags set a bool, and options with a value are looked up first in the
 * settings table and then in a small table for the log. The settings passed in are the starting
 * values, and an option on the command line overwrites them. Parsing stops at the first bad
 * option; whether an option suits the command is not checked here.
 */
#include "Invocation.h"

#include <string_view>

#include "ExitCodes.h"

namespace forkgatectl {

namespace {

// Pairs an option with the member it fills through a pointer to member, so a further option of
// this kind needs a row in the table and no new branch.
struct ValueOption {
  const char* name;
  std::optional<std::string> Invocation::*field;
};

const ValueOption logValueOptions[] = {
    {"--app", &Invocation::app},
    {"--route", &Invocation::route},
    {"--since", &Invocation::since},
};

// The value of the option at `index`: after "=" in the same argument, or the next argument.
std::optional<std::string> takeValue(const std::vector<std::string>& arguments, std::size_t& index,
                                     std::string_view inlineValue, bool hasInlineValue) {
  // "--app=" counts as a value, the empty string; it is not reported as missing.
  if (hasInlineValue) return std::string(inlineValue);
  if (index + 1 >= arguments.size()) return std::nullopt;
  // Advancing the caller's index makes the loop skip the value. The next argument is taken
  // whatever it looks like, even with a leading dash.
  return arguments[++index];
}

}  // namespace

platform::Expected<Invocation> parseInvocation(const std::vector<std::string>& arguments,
                                               Settings settings) {
  Invocation invocation;
  invocation.settings = std::move(settings);
  std::size_t sourceCount = 0;
  const SettingSource* sources = settingSources(sourceCount);
  bool optionsEnded = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    // A lone "-" and the empty string are words, and so is everything after "--": in "-- --json"
    // the second argument is a word.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-' || argument == "-") {
      invocation.words.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      invocation.help = true;
      continue;
    }
    if (argument == "--json") {
      invocation.json = true;
      continue;
    }
    if (argument == "--installed") {
      invocation.installed = true;
      continue;
    }
    if (argument == "--follow" || argument == "-f") {
      invocation.follow = true;
      continue;
    }
    // The split is at the first "=", so "--since=a=b" has the value "a=b". Flags were compared
    // whole above, so "--json=1" gets this far and ends as an unknown option.
    const std::size_t equals = argument.find('=');
    const std::string_view name = std::string_view(argument).substr(0, equals);
    const bool hasInlineValue = equals != std::string::npos;
    const std::string_view inlineValue =
        hasInlineValue ? std::string_view(argument).substr(equals + 1) : std::string_view();
    bool known = false;
    auto assign = [&](auto setter) -> std::optional<platform::Error> {
      // Set before the value is taken, so that a missing value is reported as such and not as an
      // unknown option.
      known = true;
      std::optional<std::string> value = takeValue(arguments, index, inlineValue, hasInlineValue);
      if (!value) return ctlError(kExitUsage, "option " + std::string(name) + " needs a value");
      setter(std::move(*value));
      return std::nullopt;
    };
    std::optional<platform::Error> failure;
    for (std::size_t source = 0; source < sourceCount && !known; ++source) {
      if (name != sources[source].option) continue;
      failure = assign([&](std::string value) {
        invocation.settings.*sources[source].field = std::move(value);
      });
    }
    for (const ValueOption& option : logValueOptions) {
      if (known || name != option.name) continue;
      failure = assign([&](std::string value) { invocation.*option.field = std::move(value); });
    }
    if (failure) return *failure;
    if (!known) {
      return ctlError(kExitUsage, "unknown option " + std::string(name) +
                                      " (forkgatectl --help lists the options)");
    }
  }
  return invocation;
}

}  // namespace forkgatectl
