#pragma once

#include <string>
#include <vector>

#include "interception/InterceptionMarks.h"
#include "interception/PacketInterception.h"

namespace linuxhost {

// The iptables-restore input of the interception, one table at a time. Every chain of ours is
// named FORKGATE-*, so that a run that finds the chains of a crashed one knows them; a chain
// declaration in the input empties the chain before its rules are added.
enum class InterceptionTable { filter, nat, mangle };

const char* tableName(InterceptionTable table);

// The chains of `table` for `rules`, with the jump from OUTPUT when `addJump` (the jump is not
// ours to flush, so it is added once and found again in the saved rules).
[[nodiscard]] std::string interceptionTableText(InterceptionTable table,
                                                const InterceptionRuleSet& rules,
                                                const InterceptionQueues& queues, bool addJump);

// Whether the saved rules (iptables-save output) jump from OUTPUT of `table` to our chain.
[[nodiscard]] bool hasInterceptionJump(const std::string& savedRules, InterceptionTable table);

// One transaction per table of the saved rules that holds anything of ours: every rule that jumps
// to one of our chains deleted, every chain of ours emptied and deleted. Empty when nothing of
// ours is there.
[[nodiscard]] std::vector<std::string> removalTexts(const std::string& savedRules);

// A transaction that adds `rules` to a chain of ours in `table` (FORKGATE-PROBE, which nothing
// jumps to): it passes only when the kernel and iptables know every match and target the rules
// use. The chain is deleted again in the same transaction unless `keepChain`: a transaction that
// deletes anything waits for the kernel's readers of the old rules, tens of milliseconds, so the
// probe of a start leaves it for the removal of the rules to take.
[[nodiscard]] std::string probeText(const std::string& table, const std::vector<std::string>& rules,
                                    bool keepChain);

}  // namespace linuxhost
