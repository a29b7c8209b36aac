#include "interception/IptablesInterceptionRules.h"

#include <unistd.h>

#include <sstream>
#include <string_view>

#include "interception/InterceptionLog.h"
#include "interception/KernelFeatures.h"

namespace linuxhost {

namespace {

constexpr InterceptionTable kInstallOrder[] = {InterceptionTable::filter, InterceptionTable::nat,
                                               InterceptionTable::mangle};

// The first line of a tool's complaint: the one that names the refused rule.
std::string firstLine(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) return line;
  }
  return "exit status without a message";
}

struct ProbedFeature {
  const char* name;
  const char* table;
  const char* rule;
};

constexpr ProbedFeature kProbedFeatures[] = {
    {"NFQUEUE target", "mangle", "-j NFQUEUE --queue-num 18247 --queue-bypass"},
    {"conntrack match", "mangle", "-m conntrack --ctstate NEW -j RETURN"},
    {"connmark match and CONNMARK target", "mangle",
     "-m connmark --mark 0x1/0x1 -j CONNMARK --set-xmark 0x1/0x1"},
    {"MARK target", "mangle", "-m mark --mark 0x1 -j MARK --set-mark 0"},
    {"addrtype match", "mangle", "-m addrtype --dst-type LOCAL -j RETURN"},
    {"u32 match", "mangle", "-m u32 --u32 \"0>>24=0x45\" -j RETURN"},
    {"REDIRECT target", "nat", "-p tcp -j REDIRECT --to-ports 9"},
    {"REJECT target", "filter", "-p tcp -j REJECT --reject-with tcp-reset"},
};

}  // namespace

IptablesInterceptionRules::IptablesInterceptionRules(CommandRunner& runner,
                                                     IptablesPrograms programs,
                                                     InterceptionQueues queues)
    : runner_(runner), programs_(std::move(programs)), queues_(queues) {}

CommandResult IptablesInterceptionRules::restore(Family family, const std::string& text) {
  return runner_.run(family == Family::ipv4 ? programs_.ipv4Restore : programs_.ipv6Restore,
                     {"--noflush"}, text);
}

std::string IptablesInterceptionRules::saved(Family family) {
  return runner_.run(family == Family::ipv4 ? programs_.ipv4Save : programs_.ipv6Save, {}, "")
      .output;
}

std::optional<platform::Error> IptablesInterceptionRules::probe() {
  platform::MutexLock lock(mutex_);
  return probeLocked();
}

std::optional<platform::Error> IptablesInterceptionRules::probeLocked() {
  if (probed_) return *probed_;
  std::vector<std::string> missing;
  for (const std::string* program :
       {&programs_.ipv4Restore, &programs_.ipv6Restore, &programs_.ipv4Save, &programs_.ipv6Save}) {
    if (::access(program->c_str(), X_OK) != 0) missing.push_back(*program);
  }
  if (missing.empty()) {
    for (const Family family : {Family::ipv4, Family::ipv6}) {
      for (const char* table : {"mangle", "nat", "filter"}) {
        std::vector<const ProbedFeature*> features;
        std::vector<std::string> rules;
        for (const ProbedFeature& feature : kProbedFeatures) {
          if (std::string_view(feature.table) != table) continue;
          features.push_back(&feature);
          rules.emplace_back(feature.rule);
        }
        // All of a table at once, the common case; one by one only to name what is missing.
        if (restore(family, probeText(table, rules)).exitStatus == 0) continue;
        for (const ProbedFeature* feature : features) {
          if (restore(family, probeText(table, {feature->rule})).exitStatus != 0) {
            missing.push_back(std::string(feature->name) +
                              (family == Family::ipv4 ? " (IPv4)" : " (IPv6)"));
          }
        }
      }
    }
  }
  for (std::string& feature : missingSocketFeatures()) missing.push_back(std::move(feature));
  if (missing.empty()) {
    probed_.emplace();
    return std::nullopt;
  }
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  interceptionLog().error("Interception unavailable, missing: %{public}s", names);
  probed_.emplace(
      platform::Error{kInterceptionErrorDomain, 1, "interception unavailable, missing: " + names});
  return *probed_;
}

std::optional<platform::Error> IptablesInterceptionRules::apply(const InterceptionRuleSet& rules) {
  platform::MutexLock lock(mutex_);
  if (std::optional<platform::Error> missing = probeLocked()) return missing;
  return applyLocked(rules);
}

std::optional<platform::Error> IptablesInterceptionRules::applyLocked(
    const InterceptionRuleSet& rules) {
  const std::map<TableKey, std::string> previous = installed_;
  std::vector<TableKey> changed;
  for (const Family family : {Family::ipv4, Family::ipv6}) {
    const char* familyName = family == Family::ipv4 ? "IPv4" : "IPv6";
    std::optional<std::string> savedRules;
    for (const InterceptionTable table : kInstallOrder) {
      const TableKey key{family, table};
      const std::string text = interceptionTableText(table, rules, queues_, false);
      const auto installed = installed_.find(key);
      if (installed != installed_.end() && installed->second == text) continue;
      if (!savedRules) savedRules = saved(family);
      const bool addJump = !hasInterceptionJump(*savedRules, table);
      const CommandResult result =
          restore(family, addJump ? interceptionTableText(table, rules, queues_, true) : text);
      if (result.exitStatus != 0) {
        const std::string reason = firstLine(result.output);
        interceptionLog().error(
            "Interception rules refused in the %{public}s %{public}s table: %{public}s", familyName,
            tableName(table), reason);
        putBack(changed, previous);
        return platform::Error{kInterceptionErrorDomain, 2,
                               std::string("interception rules refused in the ") + familyName +
                                   " " + tableName(table) + " table: " + reason};
      }
      installed_[key] = text;
      changed.push_back(key);
    }
  }
  return std::nullopt;
}

void IptablesInterceptionRules::putBack(const std::vector<TableKey>& changed,
                                        const std::map<TableKey, std::string>& previous) {
  for (auto key = changed.rbegin(); key != changed.rend(); ++key) {
    const auto [family, table] = *key;
    const auto before = previous.find(*key);
    installed_.erase(*key);
    if (before == previous.end()) {
      removeTable(family, table, saved(family));
      continue;
    }
    const CommandResult result = restore(family, before->second);
    if (result.exitStatus != 0) {
      interceptionLog().error(
          "Interception rules could not be put back in the %{public}s %{public}s table: "
          "%{public}s",
          family == Family::ipv4 ? "IPv4" : "IPv6", tableName(table), firstLine(result.output));
      continue;
    }
    installed_[*key] = before->second;
  }
}

void IptablesInterceptionRules::removeTable(Family family, InterceptionTable table,
                                            const std::string& savedRules) {
  const std::string header = std::string("*") + tableName(table) + "\n";
  for (const std::string& text : removalTexts(savedRules)) {
    if (!text.starts_with(header)) continue;
    const CommandResult result = restore(family, text);
    if (result.exitStatus != 0) {
      interceptionLog().error("Interception rules could not be removed from %{public}s: %{public}s",
                              family == Family::ipv4 ? "IPv4" : "IPv6", firstLine(result.output));
    }
  }
}

void IptablesInterceptionRules::removeAll() {
  platform::MutexLock lock(mutex_);
  // The producer of the verdict bits goes first, the tables acting on them after it.
  for (const Family family : {Family::ipv4, Family::ipv6}) {
    const std::string savedRules = saved(family);
    for (auto table = std::rbegin(kInstallOrder); table != std::rend(kInstallOrder); ++table) {
      removeTable(family, *table, savedRules);
    }
  }
  installed_.clear();
}

}  // namespace linuxhost
