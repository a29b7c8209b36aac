#include "process/PackagedApplications.h"

#include <vector>

namespace linuxhost {

namespace {

constexpr std::string_view kFlatpakApps = "/var/lib/flatpak/app/";
constexpr std::string_view kSnaps = "/snap/";

// The first `count` components after `prefix`, when the path has at least `count` + 1 more.
std::optional<std::vector<std::string_view>> componentsAfter(std::string_view path,
                                                             std::string_view prefix,
                                                             std::size_t count) {
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::vector<std::string_view> components;
  std::string_view rest = path.substr(prefix.size());
  while (components.size() <= count) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    components.push_back(component);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (components.size() <= count) return std::nullopt;
  components.resize(count);
  return components;
}

bool isIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> flatpakApplicationIdOf(std::string_view path) {
  // ID, arch, branch, commit, then the deployed files.
  const auto components = componentsAfter(path, kFlatpakApps, 4);
  if (!components) return std::nullopt;
  const std::string_view id = (*components)[0];
  if (id.front() == '.' || id.back() == '.' || id.find("..") != std::string_view::npos ||
      id.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : id) {
    if (!isIdCharacter(c)) return std::nullopt;
  }
  return std::string(id);
}

std::optional<std::string> snapIdentifierOf(std::string_view path) {
  const auto components = componentsAfter(path, kSnaps, 2);
  if (!components) return std::nullopt;
  const std::string_view name = (*components)[0];
  std::string_view revision = (*components)[1];
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  // A local install's revisions are x1, x2, ...
  if (revision.front() == 'x') revision.remove_prefix(1);
  if (revision.empty()) return std::nullopt;
  for (char c : revision) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return "snap." + std::string(name);
}

}  // namespace linuxhost
