/*
 * Turns the command line into one of three outcomes: an error exit, a one-shot answer (help text
 * or bus policy), or the long-running extension, which installs a system, declares the provider
 * classes and then hands the main thread to the dispatcher.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ProviderClasses.h"
#include "forkgate_linux/ExtensionArguments.h"
#include "forkgate_linux/HostSystem.h"
#include "forkgate_linux/HostUserBusPolicy.h"
#include "forkgate_linux/Registration.h"
#include "platform/Dispatch.h"
#include "platform/NEProvider.h"
#include "platform/System.h"

int main(int argc, char** argv) {
  // Skips the program name, so the parser sees the options alone.
  const platform::Expected<linuxhost::ExtensionArguments> arguments =
      linuxhost::parseExtensionArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!arguments) {
    std::fprintf(stderr, "forkgate-extension: %s (forkgate-extension --help lists the options)\n",
                 arguments.error().localizedDescription.c_str());
    return 64;
  }
  // Tested before the policy option, so help wins when both are set; neither path builds a system.
  if (arguments->help) {
    std::fputs(linuxhost::extensionHelpText(), stdout);
    return 0;
  }
  if (arguments->writeBusPolicy) {
    return linuxhost::writeRegisteredBusPolicy(linuxhost::kDefaultRegistrationPath,
                                               linuxhost::kHostUserBusPolicyPath, stdout, stderr);
  }
  // The system lives for the whole process: dispatchMain() never returns.
  const std::unique_ptr<platform::System> system =
      linuxhost::makeExtensionProcessSystem(*arguments);
  // Holds a reference to the system, so it is declared after its owner and would be destroyed
  // before it.
  const platform::ScopedSystem installed(*system);
  platform::declareProviderClasses(forkgate::providerClasses());
  platform::NEProvider::startSystemExtensionMode();
  platform::dispatchMain();
}
