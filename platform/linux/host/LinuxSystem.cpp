#include "forkgate_linux/LinuxSystem.h"

#include <optional>
#include <string>
#include <utility>

#include "forkgate_linux/GroupContainer.h"
#include "platform/Log.h"

namespace linuxhost {

namespace {

LinuxFileSystemOptions filesFor(const LinuxSystemOptions& options,
                                RegistrationSource& registration) {
  LinuxFileSystemOptions files;
  files.groupContainersBase = options.groupContainersBase;
  files.hostUser = [&registration] { return registration.registration().hostUser; };
  files.sharedFilesDirectory = [&registration, fallback = options.groupContainersBase + "/" +
                                                          kSharedFilesDirectoryName] {
    const Registration& registered = registration.registration();
    std::string directory = registered.sharedFilesDirectory.value_or(fallback);
    // Named /tmp, the files stay where the design puts them; any other directory is made the
    // host user's at every use, so that no one else can put anything there.
    if (directory != kTemporaryDirectory) {
      const platform::Expected<void> prepared =
          prepareSharedFilesDirectory(directory, registered.hostUser);
      if (const platform::Error* error = prepared.errorIfPresent()) {
        const platform::Logger logger("io.veltrow.Forkgate.Platform", "Files");
        logger.error("Shared files directory %{public}s not available: %{public}s", directory,
                     error->localizedDescription);
      }
    }
    return std::optional<std::string>(std::move(directory));
  };
  return files;
}

}  // namespace

LinuxSystem::LinuxSystem(LinuxSystemOptions options)
    : logSink_(makeSystemLogSink(clock_)),
      registration_(options.registrationPath),
      files_(filesFor(options, registration_)),
      notifications_(*eventLoop_, options.systemBusAddress),
      vpnPreferences_(dispatcher_, registration_),
      network_(dispatcher_, eventLoop_),
      extensionHost_(dispatcher_, registration_, *eventLoop_, options.providerChannelPath) {}

LinuxSystem::~LinuxSystem() {
  dispatcher_.shutdown();
  notifications_.stop();
  eventLoop_->stop();
}

}  // namespace linuxhost
