/*
 * Installs, replaces and removes the interception's iptables rules for IPv4 and IPv6 by feeding
 * generated text to the restore programs. Applying a rule set first probes, once per object, for
 * the programs and kernel features, then sends the tables whose text changed, both families side
 * by side. The text of each committed table is remembered, and a refusal in either family puts the
 * changed tables of both back. Removal works from what the save programs print, not from that
 * memory. One mutex is held throughout a probe, an apply or a removal, including while the family
 * threads run.
 */
#include "interception/IptablesInterceptionRules.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "interception/InterceptionLog.h"
#include "interception/KernelFeatures.h"

namespace linuxhost {

namespace {

// The tables that act on the conntrack bits are in place before mangle starts to set them.
constexpr InterceptionTable kInstallOrder[] = {InterceptionTable::filter, InterceptionTable::nat,
                                               InterceptionTable::mangle};
// The producer of the verdict bits goes first, the tables acting on them after it.
constexpr InterceptionTable kRemovalOrder[] = {InterceptionTable::mangle, InterceptionTable::nat,
                                               InterceptionTable::filter};

// The first line of a tool's complaint: the one that names the refused rule.
std::string firstLine(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) return line;
  }
  return "exit status without a message";
}

// The line of the input a tool's complaint names ("Error occurred at line: 12", "line 5:
// CHAIN_DEL failed ..."), counted from 1; 0 when it names none.
std::size_t complainedLine(const std::string& output) {
  for (std::size_t at = output.find("line"); at != std::string::npos;
       at = output.find("line", at + 1)) {
    std::size_t digit = at + 4;
    if (digit < output.size() && output[digit] == ':') ++digit;
    while (digit < output.size() && output[digit] == ' ') ++digit;
    if (digit < output.size() && output[digit] >= '1' && output[digit] <= '9') {
      return std::strtoul(output.c_str() + digit, nullptr, 10);
    }
  }
  return 0;
}

// Counts newlines, so the result is the 1-based number of the last line only while the text ends
// with a newline. The match between a complaint and its table depends on that.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct ProbedFeature {
  const char* name;
  const char* table;
  const char* rule;
};

// Each rule is tried in both families, and the name goes into the error with the family added,
// such as "u32 match (IPv6)".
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

const char* IptablesInterceptionRules::familyName(Family family) {
  return family == Family::ipv4 ? "IPv4" : "IPv6";
}

// IPv4 runs on a thread of its own and IPv6 on the caller's, so `work` must touch only the state
// of the family it is given. Both are done on return, and work may therefore capture the caller's
// locals by reference; if the IPv6 run throws, the destructor of the async future still waits for
// the other.
template <class Work>
void IptablesInterceptionRules::forBothFamilies(const Work& work) {
  std::future<void> ipv4;
  try {
    ipv4 = std::async(std::launch::async, work, Family::ipv4);
  } catch (const std::system_error&) {
    work(Family::ipv4);  // no thread to be had: one after the other
  }
  work(Family::ipv6);
  if (ipv4.valid()) ipv4.get();
}

// With --noflush the restore program leaves alone what the text does not mention, so rules of
// other software stay.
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

// The caller holds mutex_. The outcome is kept for the life of the object, failure included: a
// feature that turns up later is not noticed.
std::optional<platform::Error> IptablesInterceptionRules::probeLocked() {
  if (probed_) return *probed_;
  std::vector<std::string> missing;
  for (const std::string* program :
       {&programs_.ipv4Restore, &programs_.ipv6Restore, &programs_.ipv4Save, &programs_.ipv6Save}) {
    if (::access(program->c_str(), X_OK) != 0) missing.push_back(*program);
  }
  // Rules are tried only when all four programs can be run; otherwise every one of them would be
  // reported as missing too.
  if (missing.empty()) {
    std::array<std::vector<std::string>, 2> byFamily;
    forBothFamilies([&](Family family) { byFamily[slot(family)] = missingRuleFeatures(family); });
    for (std::vector<std::string>& features : byFamily) {
      for (std::string& feature : features) missing.push_back(std::move(feature));
    }
  }
  for (std::string& feature : missingSocketFeatures()) missing.push_back(std::move(feature));
  if (missing.empty()) {
    // An outer value holding an empty inner one means "probed, nothing missing"; an outer one
    // without a value means "not probed yet".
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

std::vector<std::string> IptablesInterceptionRules::missingRuleFeatures(Family family) {
  std::string everyTable;
  for (const char* table : {"mangle", "nat", "filter"}) {
    std::vector<std::string> rules;
    for (const ProbedFeature& feature : kProbedFeatures) {
      if (std::string_view(feature.table) == table) rules.emplace_back(feature.rule);
    }
    everyTable += probeText(table, rules, true);
  }
  // Every table in one run that only adds, the common case; one feature at a time only to name
  // what is missing, with nothing of the probe left behind.
  if (restore(family, everyTable).exitStatus == 0) return {};
  (void)removeFamily(family);
  std::vector<std::string> missing;
  for (const ProbedFeature& feature : kProbedFeatures) {
    if (restore(family, probeText(feature.table, {feature.rule}, false)).exitStatus != 0) {
      missing.push_back(std::string(feature.name) + " (" + familyName(family) + ")");
    }
  }
  return missing;
}

std::optional<platform::Error> IptablesInterceptionRules::apply(const InterceptionRuleSet& rules) {
  platform::MutexLock lock(mutex_);
  if (std::optional<platform::Error> missing = probeLocked()) return missing;
  return applyLocked(rules);
}

std::optional<platform::Error> IptablesInterceptionRules::applyLocked(
    const InterceptionRuleSet& rules) {
  std::array<FamilyChange, 2> changes;
  // The position must agree with slot(), since each family's thread picks its entry by
  // changes[slot(family)].
  changes[1].family = Family::ipv6;
  for (FamilyChange& change : changes) {
    // The knowledge left by removeAll is good for one apply only, because this one may add the
    // jumps; later ones have to read the saved rules.
    change.knownWithoutJumps = std::exchange(withoutJumps_[slot(change.family)], false);
    for (const InterceptionTable table : kInstallOrder) {
      // The remembered form is the one without the jump, whichever form is sent, so the comparison
      // does not depend on whether the jump had to be added.
      std::string text = interceptionTableText(table, rules, queues_, false);
      const auto installed = installed_.find({change.family, table});
      if (installed != installed_.end() && installed->second == text) continue;
      change.tables.push_back(table);
      change.texts.push_back(std::move(text));
    }
  }
  forBothFamilies([&](Family family) { install(changes[slot(family)], rules); });

  // Copied before the loop below records the new texts; putBack needs the state from before this
  // apply.
  const std::map<TableKey, std::string> previous = installed_;
  std::vector<TableKey> changed;
  std::optional<platform::Error> refused;
  for (const FamilyChange& change : changes) {
    for (std::size_t index = 0; index < change.committed; ++index) {
      installed_[{change.family, change.tables[index]}] = change.texts[index];
      changed.emplace_back(change.family, change.tables[index]);
    }
    if (!change.refusal) continue;
    const char* table = tableName(change.tables[change.refused]);
    interceptionLog().error(
        "Interception rules refused in the %{public}s %{public}s table: %{public}s",
        familyName(change.family), table, *change.refusal);
    // Each family's refusal is logged, but only the first is returned, IPv4 before IPv6.
    if (!refused) {
      refused = platform::Error{kInterceptionErrorDomain, 2,
                                std::string("interception rules refused in the ") +
                                    familyName(change.family) + " " + table +
                                    " table: " + *change.refusal};
    }
  }
  // One refusal undoes both families: if IPv6 refuses nat, the IPv4 tables that went in are put
  // back as well, so the two do not run different rule sets.
  if (refused) putBack(changed, previous);
  return refused;
}

// Runs on the family's thread and writes only `change`; applyLocked records the result in
// installed_ once both families are done.
void IptablesInterceptionRules::install(FamilyChange& change, const InterceptionRuleSet& rules) {
  if (change.tables.empty()) return;
  const std::string savedRules = change.knownWithoutJumps ? std::string() : saved(change.family);
  // Every changed table in one run: the tool commits them one after the other, in this order,
  // and stops at the first the kernel refuses.
  std::string input;
  std::vector<std::size_t> lastLines;
  for (std::size_t index = 0; index < change.tables.size(); ++index) {
    const InterceptionTable table = change.tables[index];
    // A jump already there survives the restore, so sending it again would add a second one.
    input += hasInterceptionJump(savedRules, table)
                 ? change.texts[index]
                 : interceptionTableText(table, rules, queues_, true);
    // The last input line of each table, in ascending order, for the search below.
    lastLines.push_back(lineCount(input));
  }
  const CommandResult result = restore(change.family, input);
  if (result.exitStatus == 0) {
    change.committed = change.tables.size();
    return;
  }
  change.refusal = firstLine(result.output);
  const std::size_t complained = complainedLine(result.output);
  const auto refused = std::lower_bound(lastLines.begin(), lastLines.end(), complained);
  if (complained == 0 || refused == lastLines.end()) {
    // Where it stopped is not known: the first table is named, and every one is put back.
    change.refused = 0;
    change.committed = change.tables.size();
    return;
  }
  change.refused = static_cast<std::size_t>(refused - lastLines.begin());
  change.committed = change.refused;
}

void IptablesInterceptionRules::putBack(const std::vector<TableKey>& changed,
                                        const std::map<TableKey, std::string>& previous) {
  // Backwards through the order of installation, so within a family mangle is undone before nat,
  // and nat before filter.
  for (auto key = changed.rbegin(); key != changed.rend(); ++key) {
    const auto [family, table] = *key;
    const auto before = previous.find(*key);
    installed_.erase(*key);
    // Without an earlier text the table was new with this apply, so going back means removing it.
    if (before == previous.end()) {
      removeTable(family, table, saved(family));
      continue;
    }
    // The earlier text carries no jump and needs none: the apply that recorded it made sure the
    // jump was there.
    const CommandResult result = restore(family, before->second);
    if (result.exitStatus != 0) {
      interceptionLog().error(
          "Interception rules could not be put back in the %{public}s %{public}s table: "
          "%{public}s",
          familyName(family), tableName(table), firstLine(result.output));
      // The entry stays erased, so the next apply finds no matching text and sends this table
      // again.
      continue;
    }
    installed_[*key] = before->second;
  }
}

void IptablesInterceptionRules::removeTable(Family family, InterceptionTable table,
                                            const std::string& savedRules) {
  const std::string header = std::string("*") + tableName(table) + "\n";
  for (const std::string& text : removalTexts(savedRules)) {
    // The texts cover every table of the family; only those that open with this table's header are
    // run.
    if (!text.starts_with(header)) continue;
    const CommandResult result = restore(family, text);
    if (result.exitStatus != 0) {
      interceptionLog().error("Interception rules could not be removed from %{public}s: %{public}s",
                              familyName(family), firstLine(result.output));
    }
  }
}

// True means no jump of ours is left, either because nothing was found or because the single run
// succeeded. False is returned even if the table-by-table retry then succeeds, which merely makes
// the next install read the saved rules.
bool IptablesInterceptionRules::removeFamily(Family family) {
  const std::vector<std::string> texts = removalTexts(saved(family));
  // Regrouped by kRemovalOrder, since the tool commits the tables in the order of its input.
  std::string everyTable;
  for (const InterceptionTable table : kRemovalOrder) {
    const std::string header = std::string("*") + tableName(table) + "\n";
    for (const std::string& text : texts) {
      if (text.starts_with(header)) everyTable += text;
    }
  }
  if (everyTable.empty() || restore(family, everyTable).exitStatus == 0) return true;
  // A table refused its removal: the rest table by table, from what is there now, so that the
  // other tables still go and each refusal is named.
  const std::string savedRules = saved(family);
  for (const InterceptionTable table : kRemovalOrder) removeTable(family, table, savedRules);
  return false;
}

void IptablesInterceptionRules::removeAll() {
  platform::MutexLock lock(mutex_);
  // Each family's thread writes its own element; the member is set once both have finished.
  std::array<bool, 2> withoutJumps = {false, false};
  forBothFamilies([&](Family family) { withoutJumps[slot(family)] = removeFamily(family); });
  withoutJumps_ = withoutJumps;
  // Cleared even when a removal was refused, so the next apply sends every table again.
  installed_.clear();
}

}  // namespace linuxhost
