#pragma once

#include <sched.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace forkgate_bench {

// The cores a benchmark runs on come from the environment, as the sandbox's path bench takes
// them, so that a run on a shared machine can keep off the cores its neighbours use.

// The core named by the variable, or `fallback` when it is unset or not a whole number.
inline int coreFromEnvironment(const char* variable, int fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long core = std::strtol(value, &end, 10);
  return *end == '\0' && core >= 0 && core < CPU_SETSIZE ? static_cast<int>(core) : fallback;
}

// The cores of a list such as "0,1" or "2-3,6"; empty when it does not read as one.
inline std::vector<int> coreList(const std::string& text) {
  std::vector<int> cores;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const std::size_t dash = item.find('-');
    char* end = nullptr;
    const long first = std::strtol(item.c_str(), &end, 10);
    long last = first;
    if (dash != std::string::npos) last = std::strtol(item.c_str() + dash + 1, &end, 10);
    if (item.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return {};
    for (long core = first; core <= last; ++core) cores.push_back(static_cast<int>(core));
  }
  return cores;
}

// Pins the calling thread (and what it starts later) to the cores the variable lists, or to
// `fallback`'s when it is unset or unreadable; false when the kernel refused.
inline bool pinToCores(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  std::vector<int> cores = value != nullptr ? coreList(value) : std::vector<int>{};
  if (cores.empty()) cores = coreList(fallback);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

inline bool pinToCore(int core) { return pinToCores("", std::to_string(core)); }

}  // namespace forkgate_bench
