/*
 * Passes arguments, an environment lookup and output streams to runForkgatectl, whose result
 * becomes the exit status.
 */
#include <cstdlib>
#include <iostream>

#include "Forkgatectl.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return forkgatectl::runForkgatectl(
      arguments,
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Unset variables give nullopt, while ones set but empty give an empty string.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      std::cout, std::cerr);
}
