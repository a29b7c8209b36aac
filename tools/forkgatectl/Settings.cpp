#include "Settings.h"

#include <iterator>

#include "control/ActivityLogStore.h"
#include "direct/DirectFailureReporter.h"
#include "forkgate_linux/DBusNotificationCenter.h"
#include "forkgate_linux/LinuxFileSystem.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/Registration.h"
#include "proxy/SharedRulesFile.h"

namespace forkgatectl {

namespace {

const std::string defaultFailuresFile = std::string(linuxhost::kDefaultGroupContainersBase) + "/" +
                                        forkgate::DirectFailureReporter::applicationGroup + "/" +
                                        forkgate::DirectFailureReporter::failureFileName;

const SettingSource sources[] = {
    {"--rules-file", "FORKGATE_RULES_FILE", forkgate::sharedRulesFilePath, &Settings::rulesFile},
    {"--activity-log", "FORKGATE_ACTIVITY_LOG", forkgate::ActivityLogStore::filePath,
     &Settings::activityLog},
    {"--failures-file", "FORKGATE_FAILURES_FILE", defaultFailuresFile.c_str(),
     &Settings::failuresFile},
    {"--socket", "FORKGATE_PROVIDER_SOCKET", linuxhost::kDefaultProviderChannelPath,
     &Settings::providerSocket},
    {"--registration", "FORKGATE_REGISTRATION", linuxhost::kDefaultRegistrationPath,
     &Settings::registration},
    {"--bus", "FORKGATE_BUS_ADDRESS", linuxhost::kSystemBusAddress, &Settings::busAddress},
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
    settings.*source.field = value && !value->empty() ? *value : source.defaultValue;
  }
  return settings;
}

}  // namespace forkgatectl
