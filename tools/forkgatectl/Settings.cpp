/*
 * Fills a Settings from one table that ties each field to its option, environment variable and
 * default. settingsFromEnvironment runs first and leaves a shared file's path empty when its
 * variable gives none. That empty string is the mark needsSharedFilesDirectory looks for and
 * locateSharedFiles replaces, once a registration is at hand.
 */
#include "Settings.h"

#include <iterator>

#include "control/ActivityLogStore.h"
#include "direct/DirectFailureReporter.h"
#include "forkgate_linux/DBusNotificationCenter.h"
#include "forkgate_linux/GroupContainer.h"
#include "forkgate_linux/LinuxFileSystem.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/Registration.h"
#include "proxy/SharedRulesFile.h"

namespace forkgatectl {

namespace {

// Must stay above sources, which keeps a pointer to its characters: objects in one source file are
// initialized in order of definition.
const std::string defaultFailuresFile = std::string(linuxhost::kDefaultGroupContainersBase) + "/" +
                                        forkgate::DirectFailureReporter::applicationGroup + "/" +
                                        forkgate::DirectFailureReporter::failureFileName;

// Entries that leave out the fifth value are not shared. The bus entry spells out false only to
// reach the value name after it.
const SettingSource sources[] = {
    {"--rules-file", "FORKGATE_RULES_FILE", forkgate::sharedRulesFilePath, &Settings::rulesFile,
     true},
    {"--activity-log", "FORKGATE_ACTIVITY_LOG", forkgate::ActivityLogStore::filePath,
     &Settings::activityLog, true},
    {"--failures-file", "FORKGATE_FAILURES_FILE", defaultFailuresFile.c_str(),
     &Settings::failuresFile},
    {"--socket", "FORKGATE_PROVIDER_SOCKET", linuxhost::kDefaultProviderChannelPath,
     &Settings::providerSocket},
    {"--registration", "FORKGATE_REGISTRATION", linuxhost::kDefaultRegistrationPath,
     &Settings::registration},
    {"--bus", "FORKGATE_BUS_ADDRESS", linuxhost::kSystemBusAddress, &Settings::busAddress, false,
     "ADDRESS"},
};

}  // namespace

const SettingSource* settingSources(std::size_t& count) {
  count = std::size(sources);
  return sources;
}

Settings settingsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& environment) {
  Settings settings;
  for (const SettingSource& source : sources) {
    const std::optional<std::string> value = environment(source.environmentVariable);
    // A variable set to an empty string counts as unset: an empty FORKGATE_BUS_ADDRESS gives the
    // system bus address, an empty FORKGATE_RULES_FILE leaves rulesFile empty.
    if (value && !value->empty()) {
      settings.*source.field = *value;
    } else if (!source.shared) {
      settings.*source.field = source.defaultValue;
    }
  }
  return settings;
}

bool needsSharedFilesDirectory(const Settings& settings) {
  for (const SettingSource& source : sources) {
    if (source.shared && (settings.*source.field).empty()) return true;
  }
  return false;
}

void locateSharedFiles(Settings& settings, const linuxhost::Registration& registration) {
  const std::string directory =
      linuxhost::sharedFilesDirectoryOf(registration, linuxhost::kDefaultGroupContainersBase);
  for (const SettingSource& source : sources) {
    std::string& path = settings.*source.field;
    // A path already set is kept, so this has to run after the options and variables have been
    // applied.
    if (source.shared && path.empty()) {
      path = linuxhost::sharedFileLocation(source.defaultValue, directory);
    }
  }
}

}  // namespace forkgatectl
