#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interception/CommandRunner.h"
#include "interception/InterceptionMarks.h"
#include "interception/IptablesRuleText.h"
#include "interception/PacketInterception.h"
#include "platform/Mutex.h"

namespace linuxhost {

// The interception rules through iptables-nft-restore (the xtables NFQUEUE target is what this
// kernel offers for queueing: nft's own queue statement is not built in, and libnftnl would mean
// writing xtables targets by hand into nft expressions).
//
// Transactions. iptables-nft-restore commits each table of its input as one kernel transaction
// of its own, one after the other in the order of the input, and stops at the first table the
// kernel refuses (measured: a refused filter table after a committed mangle table leaves the
// mangle table changed, and a table after the refused one is not touched), so one transaction
// for a whole address family is not to be had. The rules are therefore split so that every state
// between two tables is a consistent one:
//   - filter: refuses connections whose conntrack mark says rejected (a reset for TCP). It never
//     changes with the rule set.
//   - nat: redirects connections marked taken over to the takeover port. It changes with the port.
//   - mangle: everything the rule set says (what is queued), and the turning of verdict marks
//     into conntrack bits.
// The bits that nat and filter act on are only ever set by a verdict, through the mangle table,
// so filter and nat are installed before mangle and removed after it, and a packet meets either
// the old or the new mangle table whole. When a table is refused, the tables of the same apply
// that were already committed are put back as they were, so a refusal leaves what was installed.
//
// Runs. Every run costs a process and, for a table that loses rules or chains, the kernel's wait
// for the readers of the old ones (tens of milliseconds), so each step is one run per family that
// carries all its tables in the safe order: the probe, an apply's changed tables, a removal. The
// line the tool's complaint names tells which table was refused and so which were committed.
// IPv4 and IPv6 are independent and run at the same time; a refusal in either puts back both.
//
// Failure when the extension dies: the NFQUEUE rules carry --queue-bypass, so once the queue's
// socket is gone (SIGKILL included) new flows pass untouched instead of the whole machine losing
// its network until the next start; the next start's removeAll clears the chains left behind.
// Held packets at the moment of death are dropped by the kernel and come back as retransmissions.
//
// Outcomes:
//   | event                                 | outcome                                  | log line
//   | a tool or kernel feature missing      | apply fails, nothing installed           |
//   "Interception unavailable, missing: %{public}s" | a table refused by the kernel         | apply
//   fails, earlier tables put back     | "Interception rules refused in the %{public}s %{public}s
//   table: %{public}s" | putting back a table fails too        | apply fails, what remains is
//   logged      | "Interception rules could not be put back in the %{public}s %{public}s table:
//   %{public}s" | removal refused                       | removeAll goes on with the other tables
//   | "Interception rules could not be removed from %{public}s: %{public}s"
// The programs of Debian 12's iptables package, nft-based, at their fixed paths.
struct IptablesPrograms {
  std::string ipv4Restore = "/usr/sbin/iptables-nft-restore";
  std::string ipv6Restore = "/usr/sbin/ip6tables-nft-restore";
  std::string ipv4Save = "/usr/sbin/iptables-nft-save";
  std::string ipv6Save = "/usr/sbin/ip6tables-nft-save";
};

class IptablesInterceptionRules final : public InterceptionRules {
 public:
  IptablesInterceptionRules(CommandRunner& runner, IptablesPrograms programs = {},
                            InterceptionQueues queues = {});

  std::optional<platform::Error> apply(const InterceptionRuleSet& rules) override EXCLUDES(mutex_);
  void removeAll() override EXCLUDES(mutex_);

  // Checks once that the tools and the kernel offer every match and target of the rules, the
  // original destination of redirected sockets and socket destruction; apply runs it first. When
  // it passes, its chain FORKGATE-PROBE stays in each table until removeAll.
  [[nodiscard]] std::optional<platform::Error> probe() EXCLUDES(mutex_);

 private:
  enum class Family { ipv4, ipv6 };
  using TableKey = std::pair<Family, InterceptionTable>;

  // One family's part of an apply: the tables whose text changes, and how far its run got.
  struct FamilyChange {
    Family family = Family::ipv4;
    std::vector<InterceptionTable> tables;  // in the install order
    std::vector<std::string> texts;         // each table's text, without the jump
    std::size_t committed = 0;              // how many of the tables, from the first, may be in
    std::size_t refused = 0;                // the table the kernel refused, when refusal is set
    std::optional<std::string> refusal;
    // Our own removal left no jump of ours: none to look for, so no save to read.
    bool knownWithoutJumps = false;
  };

  static const char* familyName(Family family);
  // The family's place in arrays of both.
  static std::size_t slot(Family family) { return family == Family::ipv4 ? 0 : 1; }
  // Runs `work` for each family, IPv4 on a thread of its own: the families' tables have nothing
  // to do with each other, and a run mostly waits for the kernel.
  template <class Work>
  static void forBothFamilies(const Work& work);

  std::optional<platform::Error> probeLocked() REQUIRES(mutex_);
  std::vector<std::string> missingRuleFeatures(Family family);
  std::optional<platform::Error> applyLocked(const InterceptionRuleSet& rules) REQUIRES(mutex_);
  // Runs the change's tables; fills in how far it got. Touches nothing of the object's state.
  void install(FamilyChange& change, const InterceptionRuleSet& rules);
  // Puts the tables of `changed`, already committed by a failing apply, back as they were.
  void putBack(const std::vector<TableKey>& changed,
               const std::map<TableKey, std::string>& previous) REQUIRES(mutex_);
  void removeTable(Family family, InterceptionTable table, const std::string& savedRules);
  // True when nothing of ours is left in the family.
  bool removeFamily(Family family);
  CommandResult restore(Family family, const std::string& text);
  std::string saved(Family family);

  CommandRunner& runner_;
  const IptablesPrograms programs_;
  const InterceptionQueues queues_;
  platform::Mutex mutex_;
  std::optional<std::optional<platform::Error>> probed_ GUARDED_BY(mutex_);
  // The text each table was last given, so an apply changes only the tables whose text changes.
  // The jump from OUTPUT is not part of it: it is added once, when the saved rules lack it.
  std::map<TableKey, std::string> installed_ GUARDED_BY(mutex_);
  // By family: removeAll left nothing of ours and no apply has run since. Nothing else adds jumps
  // to our chains (one instance runs at a time), so the next apply adds them without a save.
  std::array<bool, 2> withoutJumps_ GUARDED_BY(mutex_) = {false, false};
};

}  // namespace linuxhost
