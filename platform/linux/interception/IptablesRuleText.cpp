#include "interception/IptablesRuleText.h"

#include <cstdio>
#include <sstream>

namespace linuxhost {

namespace {

constexpr const char* kMangleChain = "FORKGATE-OUTPUT";
constexpr const char* kNewFlowChain = "FORKGATE-NEW";
constexpr const char* kVerdictChain = "FORKGATE-VERDICT";
constexpr const char* kTakeOverChain = "FORKGATE-TAKEOVER";
constexpr const char* kRejectChain = "FORKGATE-REJECT";
constexpr const char* kProbeChain = "FORKGATE-PROBE";
constexpr std::string_view kChainPrefix = "FORKGATE-";

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string markIs(std::uint32_t value) { return "-m mark --mark " + hex(value); }

std::string connectionMarkHas(std::uint32_t bits, std::uint32_t value) {
  return "-m connmark --mark " + hex(value) + "/" + hex(bits);
}

const char* jumpTarget(InterceptionTable table) {
  switch (table) {
    case InterceptionTable::filter:
      return kRejectChain;
    case InterceptionTable::nat:
      return kTakeOverChain;
    case InterceptionTable::mangle:
      return kMangleChain;
  }
  return kMangleChain;
}

// The segments of a watched connection that carry no byte (the handshake's last ACK, later pure
// ACKs, the FIN) have nothing to judge and would pass the queue all the same, a round trip later:
// the handshake's ACK would hold up the server's accept. Those that provably carry none skip it:
// an IPv4 header without options, or an IPv6 header followed by no extension header, then a TCP
// header of 20 bytes, or of 32 (with timestamps, the common case), and nothing after it. Every
// other segment is queued as before. Each test checks its IP version, so both families' tests
// stand in both families' tables.
constexpr const char* kSegmentsWithoutBytes[] = {
    "0>>24=0x45&&0&0xffff=40&&32>>28=5",
    "0>>24=0x45&&0&0xffff=52&&32>>28=8",
    "0>>28=6&&4>>16=20&&6>>24=6&&52>>28=5",
    "0>>28=6&&4>>16=32&&6>>24=6&&52>>28=8",
};

// How each verdict mark changes the connection's bits: set `value` within `bits`.
struct VerdictEffect {
  std::uint32_t mark;
  std::uint32_t bits;
  std::uint32_t value;
};

void writeMangle(std::ostringstream& text, const InterceptionRuleSet& rules,
                 const InterceptionQueues& queues) {
  using namespace connection_mark;
  // Without a reader the kernel passes what the queue would hold (--queue-bypass), unless the
  // rules are to hold flows back then.
  const char* const withoutListener = rules.holdWithoutListener ? "\n" : " --queue-bypass\n";
  text << ":" << kMangleChain << " - [0:0]\n:" << kNewFlowChain << " - [0:0]\n:" << kVerdictChain
       << " - [0:0]\n";
  const std::string out = std::string("-A ") + kMangleChain + " ";
  // The extension's own connections, loopback and local destinations are never caught.
  text << out << markIs(kBypassMark) << " -j RETURN\n";
  // A packet coming back from a verdict carries a verdict mark; the verdict chain is its last
  // stop in this table, so it is neither queued again nor judged twice.
  text << out << "-m mark --mark " << hex(verdict_mark::kRangeBase) << "/"
       << hex(verdict_mark::kRangeMask) << " -g " << kVerdictChain << "\n";
  text << out << "-o lo -j RETURN\n";
  text << out << "-m addrtype --dst-type LOCAL -j RETURN\n";
  if (rules.filterFlows) {
    for (const char* test : kSegmentsWithoutBytes) {
      text << out << "-p tcp " << connectionMarkHas(kWatched, kWatched) << " -m u32 --u32 \""
           << test << "\" -j RETURN\n";
    }
    text << out << connectionMarkHas(kWatched, kWatched) << " -j NFQUEUE --queue-num "
         << queues.payload << withoutListener;
  }
  const std::string firstPacket = " -m conntrack --ctstate NEW " + connectionMarkHas(kJudged, 0) +
                                  " -j " + kNewFlowChain + "\n";
  if (rules.proxyTcp || rules.filterFlows) text << out << "-p tcp --syn" << firstPacket;
  if (rules.proxyUdp || rules.filterFlows) text << out << "-p udp" << firstPacket;
  // Marked judged before it is queued, so that the connection's later packets are not.
  text << "-A " << kNewFlowChain << " -j CONNMARK --set-xmark " << hex(kJudged) << "/"
       << hex(kJudged) << "\n";
  text << "-A " << kNewFlowChain << " -j NFQUEUE --queue-num " << queues.newFlows
       << withoutListener;
  const VerdictEffect effects[] = {
      {verdict_mark::kWatch, kWatched, kWatched},
      {verdict_mark::kTakeOver, kTakenOver, kTakenOver},
      {verdict_mark::kReject, kRejected | kWatched, kRejected},
      {verdict_mark::kUnwatch, kWatched, 0},
  };
  for (const VerdictEffect& effect : effects) {
    text << "-A " << kVerdictChain << " " << markIs(effect.mark) << " -j CONNMARK --set-xmark "
         << hex(effect.value) << "/" << hex(effect.bits) << "\n";
    text << "-A " << kVerdictChain << " " << markIs(effect.mark) << " -j MARK --set-mark 0\n";
  }
}

}  // namespace

const char* tableName(InterceptionTable table) {
  switch (table) {
    case InterceptionTable::filter:
      return "filter";
    case InterceptionTable::nat:
      return "nat";
    case InterceptionTable::mangle:
      return "mangle";
  }
  return "mangle";
}

std::string interceptionTableText(InterceptionTable table, const InterceptionRuleSet& rules,
                                  const InterceptionQueues& queues, bool addJump) {
  using namespace connection_mark;
  std::ostringstream text;
  text << "*" << tableName(table) << "\n";
  switch (table) {
    case InterceptionTable::filter:
      // A rejected TCP connection is answered with a reset, so connect() fails at once. The
      // reset itself belongs to the connection too, in the reply direction, and must go through.
      text << ":" << kRejectChain << " - [0:0]\n";
      text << "-A " << kRejectChain << " -p tcp -m conntrack --ctdir ORIGINAL "
           << connectionMarkHas(kRejected, kRejected) << " -j REJECT --reject-with tcp-reset\n";
      text << "-A " << kRejectChain << " -m conntrack --ctdir ORIGINAL "
           << connectionMarkHas(kRejected, kRejected) << " -j DROP\n";
      break;
    case InterceptionTable::nat:
      text << ":" << kTakeOverChain << " - [0:0]\n";
      if (rules.takeoverPort != 0) {
        text << "-A " << kTakeOverChain << " -p tcp " << connectionMarkHas(kTakenOver, kTakenOver)
             << " -j REDIRECT --to-ports " << rules.takeoverPort << "\n";
      }
      break;
    case InterceptionTable::mangle:
      writeMangle(text, rules, queues);
      break;
  }
  if (addJump) text << "-I OUTPUT 1 -j " << jumpTarget(table) << "\n";
  text << "COMMIT\n";
  return text.str();
}

bool hasInterceptionJump(const std::string& savedRules, InterceptionTable table) {
  std::istringstream lines(savedRules);
  const std::string header = std::string("*") + tableName(table);
  const std::string jump = std::string("-A OUTPUT -j ") + jumpTarget(table);
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("*")) inTable = line == header;
    if (inTable && line == jump) return true;
  }
  return false;
}

std::vector<std::string> removalTexts(const std::string& savedRules) {
  std::vector<std::string> texts;
  std::istringstream lines(savedRules);
  std::string table;
  std::vector<std::string> jumps;
  std::vector<std::string> chains;
  const auto finishTable = [&] {
    if (!chains.empty() || !jumps.empty()) {
      std::string text = table + "\n";
      for (const std::string& jump : jumps) text += "-D" + jump.substr(2) + "\n";
      for (const std::string& chain : chains) text += "-F " + chain + "\n";
      for (const std::string& chain : chains) text += "-X " + chain + "\n";
      texts.push_back(text + "COMMIT\n");
    }
    jumps.clear();
    chains.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("*")) {
      finishTable();
      table = line;
    } else if (line.starts_with(":") && line.compare(1, kChainPrefix.size(), kChainPrefix) == 0) {
      chains.push_back(line.substr(1, line.find(' ') - 1));
    } else if (line.starts_with("-A ") && line.compare(3, kChainPrefix.size(), kChainPrefix) != 0 &&
               (line.find(" -j FORKGATE-") != std::string::npos ||
                line.find(" -g FORKGATE-") != std::string::npos)) {
      jumps.push_back(line);
    }
  }
  finishTable();
  return texts;
}

std::string probeText(const std::string& table, const std::vector<std::string>& rules,
                      bool keepChain) {
  std::string text = "*" + table + "\n:" + kProbeChain + " - [0:0]\n";
  for (const std::string& rule : rules)
    text += std::string("-A ") + kProbeChain + " " + rule + "\n";
  if (!keepChain) text += std::string("-F ") + kProbeChain + "\n-X " + kProbeChain + "\n";
  return text + "COMMIT\n";
}

}  // namespace linuxhost
