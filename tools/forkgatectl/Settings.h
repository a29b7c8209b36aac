#pragma once

#include <functional>
#include <optional>
#include <string>

namespace forkgatectl {

// Where forkgatectl finds the extension's files, channel and bus. Each has a default (the
// extension's own path), an environment variable and an option; the option wins.
struct Settings {
  std::string rulesFile;
  std::string activityLog;
  std::string failuresFile;
  std::string providerSocket;
  std::string registration;
  std::string busAddress;
};

// One setting as the command line, the environment and the help text know it.
struct SettingSource {
  const char* option;               // "--rules-file"
  const char* environmentVariable;  // "FORKGATE_RULES_FILE"
  const char* defaultValue;
  std::string Settings::*field;
};

// Every setting, in the order the help text lists them.
const SettingSource* settingSources(std::size_t& count);

// The settings from the environment (a variable's value, or none) and the defaults.
Settings settingsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& environment);

}  // namespace forkgatectl
